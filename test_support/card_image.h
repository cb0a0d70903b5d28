// Card images for tests, made at test time with mkfs.fat, sfdisk and mtools.
// Images are sparse files in a private temporary directory that is removed
// when the card_image goes away.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace testlib {

struct run_result {
    int status;          // exit status, or -1 when the command could not run
    std::string output;  // standard output and standard error together
};

// Runs a shell command line; output of both streams is collected.
run_result run(const std::string& command);
std::string shell_quote(const std::string& s);

struct card_layout {
    int fat_bits = 32;  // 16 or 32
    uint64_t volume_bytes = 64ull << 20;
    int sectors_per_cluster = 1;   // cluster size = 512 * this
    bool mbr = false;              // whole disk with a partition table
    uint32_t start_sector = 8192;  // partition start when mbr is set
    int fat_copies = 2;
    int root_entries = 0;  // FAT16 only; 0 = mkfs.fat's choice
    std::string extra_mkfs_args;
};

class card_image {
public:
    explicit card_image(const card_layout& layout);
    card_image(const card_image&) = delete;
    card_image& operator=(const card_image&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_.path(); }
    uint64_t volume_offset() const { return volume_offset_; }
    const card_layout& layout() const { return layout_; }

    // "-i IMAGE@@OFFSET" for mtools.
    std::string mtools_target() const;
    // Runs an mtools command ("mcopy", "mdir", "mmd", ...) against the volume;
    // args use "::/" for paths on the card.
    run_result mtools(const std::string& command, const std::string& args) const;
    // Writes a host file with the given bytes and copies it to the card path.
    void put_file(const std::string& card_path, const std::vector<uint8_t>& data) const;
    // Copies files of the given names and sizes, of pattern bytes seeded by
    // their place in the list (1, 2, ...), into a card directory ("" for the
    // root) with one mcopy call.
    void put_files(const std::string& card_dir,
                   const std::vector<std::pair<std::string, size_t>>& files) const;
    std::vector<uint8_t> get_file(const std::string& card_path) const;
    void make_dir(const std::string& card_path) const;
    // fsck.fat -n on the volume (copied out of a whole-disk image first).
    run_result fsck(const std::string& flags = "-n") const;

    std::vector<uint8_t> read_bytes(uint64_t offset, size_t length) const;
    void write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) const;
    // Digest of the image's contents, for byte-identity checks; reads only
    // the image's data, never its holes.
    std::string digest() const;

private:
    card_layout layout_;
    temp_dir dir_;
    std::string path_;
    uint64_t volume_offset_ = 0;
};

// Digest of a file's contents without reading its holes (see digest()).
std::string content_digest(const std::string& path);
// Copies bytes [offset, offset + length) of a sparse file into a new sparse
// file, reading only its data.
void copy_sparse(const std::string& from, uint64_t offset, uint64_t length, const std::string& to);

// Bytes of a pattern that differs per position and per seed.
std::vector<uint8_t> pattern_bytes(size_t length, uint32_t seed);
// The bytes of a FAT run, written out plainly for comparison: count values
// of width bytes (2 or 4), little-endian, first, first + step, ...
std::vector<uint8_t> run_bytes(int width, uint32_t first, uint32_t step, uint32_t count);

}  // namespace testlib
