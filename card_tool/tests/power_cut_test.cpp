// A power cut during the commit costs nothing that was on the card: the
// commit of a real run (the preparation up to its commit, in this process)
// is recorded write by write with its flushes, and replayed onto the card as
// it was before by scripts/power_cut_replay.py: every prefix, random subsets
// of each phase, and torn cuts of each phase (the page cache holding its
// writes up to a random point, each 512-byte sector landing or not), the
// phases before it complete. Each result is
// checked with the independent reader scripts/fat_inspect.py and with
// fsck.fat. Cards are made with mkfs.fat and mtools; their free clusters hold
// stale bytes that look like directory entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "card_tool/blockdev.h"
#include "card_tool/card.h"
#include "card_tool/commit.h"
#include "card_tool/pending_write.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "fat/le.h"
#include "test_support/board_sim.h"
#include "test_support/card_geometry.h"
#include "test_support/card_image.h"
#include "test_support/e2e_run.h"
#include "test_support/output.h"
#include "test_support/test_seed.h"

namespace {

using testlib::card_image;
using testlib::card_layout;
using testlib::shell_quote;

constexpr uint64_t MiB = 1ull << 20;

// Emulated and sanitized builds run the same replay on fewer cuts: every
// eighth prefix (and every phase's end), fewer subsets and torn cuts.
struct replay_effort {
    int subsets;
    int torn;
    int prefix_step;
};

replay_effort effort()
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    const char* emulator = std::getenv("MURO_EMULATOR");
    if (sanitized || (emulator && *emulator))
        return {4, 4, 8};
    return {12, 20, 1};
}

// Fills bytes of the data region from cluster `first` on with slots that
// read as entries ("STALExxxTXT", first cluster 7): what a card holds where
// files were deleted.
void fill_stale(const card_image& card, uint32_t first, uint64_t bytes)
{
    std::vector<uint8_t> stale(bytes);
    for (size_t at = 0; at + 32 <= stale.size(); at += 32) {
        uint8_t* slot = &stale[at];
        std::string name = "STALE" + std::to_string(100 + (at / 32) % 900) + "TXT";
        std::copy(name.begin(), name.end(), slot);
        slot[11] = 0x20;
        put_le16(slot + 26, 7);
        put_le32(slot + 28, 4096);
    }
    card.write_bytes(testlib::geometry_of(card).cluster_offset(first), stale);
}

struct card_case {
    const char* name;
    card_layout layout;
    int root_fillers;  // short-named files that fill the root's first cluster
};

void PrintTo(const card_case& c, std::ostream* os)
{
    *os << c.name;
}

// User files, a short test7.avi the run grows in place, stale bytes in the
// free clusters the run takes for directories.
void prepare_card(const card_image& card, const card_case& c)
{
    fill_stale(card, card.layout().fat_bits == 32 ? 3 : 2, 2 * MiB);
    card.make_dir("/photos");
    card.put_file("/notes.txt", testlib::pattern_bytes(5000, 1));
    card.put_file("/photos/holiday_picture_number_one.jpg", testlib::pattern_bytes(70000, 2));
    card.put_file("/test7.avi", testlib::pattern_bytes(10000, 3));
    for (int n = 0; n < c.root_fillers; ++n)
        card.put_file("/F" + std::to_string(n) + ".TXT", testlib::pattern_bytes(100, 10 + n));
    ASSERT_EQ(card.fsck().status, 0) << card.fsck().output;
}

// The commit's calls as the replay reads them: "W", offset (u64), length
// (u32), bytes; "F" for a flush. Returns the number of flushes.
int record_commit(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    int flushes = 0;
    for (const commit_call& c : blockdev_commit_calls(blockdev_queue())) {
        if (c.flush) {
            out.put('F');
            ++flushes;
            continue;
        }
        uint8_t head[12];
        put_le32(head, static_cast<uint32_t>(c.offset));
        put_le32(head + 4, static_cast<uint32_t>(static_cast<uint64_t>(c.offset) >> 32));
        put_le32(head + 8, static_cast<uint32_t>(c.length));
        out.put('W');
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(c.bytes.data()), c.length);
    }
    return flushes;
}

class PowerCut : public testing::TestWithParam<card_case> {};

TEST_P(PowerCut, DuringTheCommitCostsNothingThatWasOnTheCard)
{
    const card_case& c = GetParam();
    card_image card(c.layout);
    prepare_card(card, c);
    const std::string before = card.dir() + "/before.img";
    const std::string record = card.dir() + "/commit.rec";
    testlib::copy_sparse(card.path(), 0, c.layout.volume_bytes, before);

    alloc_cursor = 3;
    bool reached = false;
    testlib::stdout_of([&] { reached = prepare_until_commit(card.path().c_str()); });
    ASSERT_TRUE(reached);
    const int flushes = record_commit(record);
    EXPECT_GE(flushes, 1);
    EXPECT_LE(flushes, 6) << "the whole run flushes the card at most 6 times: the mark, 4 "
                             "phases, the mark cleared";
    ASSERT_EQ(card_close(), 1);
    EXPECT_EQ(card.get_file("/test7.avi").size(), PREPARED_FILE_SIZE) << "test7.avi grown in place";

    const unsigned seed = testlib::test_seed((std::string(c.name) + ": replay").c_str());
    const replay_effort e = effort();
    std::cout << c.name << ": " << e.subsets << " subsets and " << e.torn
              << " torn cuts a phase, every " << e.prefix_step << ". prefix\n";
    testlib::run_result replay = testlib::run(
        "python3 " + shell_quote(board_sim::source_dir() + "/scripts/power_cut_replay.py") + " " +
        shell_quote(before) + " " + shell_quote(record) + " " + shell_quote(card.path()) +
        " --seed " + std::to_string(seed) + " --subsets " + std::to_string(e.subsets) + " --torn " +
        std::to_string(e.torn) + " --prefix-step " + std::to_string(e.prefix_step));
    std::cout << replay.output;
    EXPECT_EQ(replay.status, 0) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Cards, PowerCut,
                         testing::Values(
                             // FAT16: the fixed root; room for test7.avi and a few more.
                             card_case{"fat16", e2e::card_of(16, 300 * MiB, 16), 0},
                             // FAT32: the root's one cluster full but for a slot, so it grows
                             // at the first new entry, into a cluster of stale bytes.
                             card_case{"fat32", e2e::card_of(32, 300 * MiB, 8), 124}),
                         [](const testing::TestParamInfo<card_case>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
