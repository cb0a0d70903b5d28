// The end-to-end tests' side of the unchanged muro_test program: runs it on
// the simulated board (scripts/board_sim.sh) with a card image as its card,
// matches its output line by line, and reads the card it leaves with the
// independent reader scripts/fat_inspect.py, mtools and fsck.fat. Nothing
// here asks the program or its library.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/card_geometry.h"
#include "test_support/card_image.h"

namespace e2e {

using lines = std::vector<std::string>;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// What the program prepares: test0.avi ... test114.avi of 32 MiB.
constexpr uint32_t FILE_SIZE = 0x2000000;
constexpr int FILE_COUNT = 115;

std::string test_name(int n);
// Clusters of one prepared file on the volume.
uint32_t file_clusters(const testlib::card_geometry& v);

// A card image of mkfs.fat's making; a whole disk's partition starts at
// sector 8192.
testlib::card_layout card_of(int fat_bits, uint64_t volume_bytes, int sectors_per_cluster,
                             bool whole_disk = false);

// ---- Text ---------------------------------------------------------------

// printf into a string (at most 255 characters).
[[gnu::format(printf, 1, 2)]] std::string text(const char* format, ...);
// Byte offsets appear in the output as their low 32 bits, signed.
int low32(uint64_t offset);
std::string tail(const std::string& s, size_t n);
std::string first_lines(const std::string& s, size_t n);
// Every line followed by a line end.
std::string joined(const lines& all);
void append(lines& to, const lines& more);
lines split_lines(const std::string& text);

// In an expected line: any decimal number, with a minus sign or not (a
// value the library may choose).
constexpr std::string_view ANY_NUMBER = "<n>";
// Whether a line matches an expected one, where ANY_NUMBER stands for any
// decimal number.
bool line_matches(const std::string& actual, const std::string& pattern);
// Compares output with expected lines; reports the first line that differs,
// and output that does not end with a line end.
testing::AssertionResult output_matches(const std::string& out, const lines& expected);

// ---- Running the program on the simulated board -------------------------

struct muro_run {
    int status;
    std::string out;
    std::string err;
};

// Where the card image goes: the partition /dev/mmcblk0p1, the whole card
// /dev/mmcblk0, or no card at all.
enum class slot { partition, whole_card, none };

struct program {
    std::string binary;
    std::string emulator;  // empty: run directly
};

// The program of this build (under qemu-arm in the ARM build).
program this_build();
bool host_has(const char* path);

// Runs muro_test on a board whose card is the image (null: no card), with
// these arguments; checks that the sandbox left the host's /dev alone.
muro_run run_muro(const testlib::card_image* card, slot where, const program& p = this_build(),
                  const std::vector<std::string>& args = {});

// ---- The card as scripts/fat_inspect.py finds it -------------------------

struct inspected_file {
    bool dir;
    uint32_t size;
    uint32_t first_cluster;
    uint32_t clusters;
    bool contiguous;
    bool chain_matches_size;
};

struct inspection {
    int fat_bits = 0;
    bool copies_equal = false;
    int cross_linked = -1;                        // paths that share clusters
    std::map<std::string, inspected_file> files;  // by path, e.g. "/test0.avi"
};

inspection inspect(const testlib::card_image& card);

// The prepared file on the card: full size, on one contiguous run.
void expect_prepared(const inspection& card, const std::string& path);
// FAT copies equal, no cross-linked files, fsck.fat clean.
void expect_sound_volume(const testlib::card_image& card, const inspection& seen);
// mdir lists every prepared file with its long name and full size.
void expect_listed_by_mdir(const testlib::card_image& card);

}  // namespace e2e
