// The volume on the in-memory device read without the FAT library: its
// geometry, FAT, chains and directory entries, and whether there is room
// for what an operation asks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fat/fat.h"
#include "test_support/card_geometry.h"

namespace fat_model {

// One entry set of a directory as its slots hold it.
struct raw_entry {
    std::string name;      // as the library lists it
    std::string display;   // as mtools shows it (UTF-8)
    std::string long_key;  // the long name's UTF-16 units, ASCII upper-cased; "" without one
    // The 8.3 name as the library lists it: each field to its first space.
    std::string short_decoded;
    std::string short_name;  // the 8.3 name: each field to its trailing spaces
    std::array<uint8_t, 11> short11{};
    uint8_t attributes = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint64_t offset = 0;  // first slot of the set
    bool directory() const { return attributes & FAT_ATTR_DIRECTORY; }
    bool dot() const { return short_decoded == "." || short_decoded == ".."; }
};

// A directory is named by its first cluster; 0 is the root.
class raw_volume {
public:
    raw_volume();
    testlib::card_geometry g;
    uint32_t fsinfo_sector = 0;  // FAT32's, 0 on FAT16

    uint32_t value(uint32_t c) const;  // the FAT entry of cluster c
    bool is_link(uint32_t v) const { return v >= 2 && v < g.entries(); }
    bool is_end(uint32_t v) const { return v >= (g.fat32() ? 0x0FFFFFF8u : 0xFFF8u); }
    bool fixed_root(uint32_t dir_cluster) const { return dir_cluster == 0 && !g.fat32(); }
    // The chain from `first`; empty error when it ends properly.
    std::vector<uint32_t> chain(uint32_t first, std::string& error) const;
    // A directory's slot regions (offset, bytes): the FAT16 root, or one per
    // cluster.
    std::vector<std::pair<uint64_t, uint32_t>> regions(uint32_t dir_cluster,
                                                       std::string& error) const;
    // The entries in directory order, deleted and volume label ones left out.
    std::vector<raw_entry> list(uint32_t dir_cluster, std::string& error) const;

    uint32_t free_count() const;
    // A run of `count` free clusters at or above `from`.
    bool free_run(uint32_t from, uint32_t count) const;
    uint32_t first_free(uint32_t from) const;  // 0: none
    // Whether `needed` consecutive free slots lie in one region.
    bool slot_run(uint32_t dir_cluster, unsigned needed) const;
    // Room for an entry set of `needed` slots, the directory growing by a
    // cluster found at or above `cursor` when none is left.
    bool room_for(uint32_t dir_cluster, unsigned needed, uint32_t cursor) const;

private:
    std::vector<uint8_t> fat_;
};

// The slots an entry set of this name takes: its long name's and the 8.3's.
unsigned slots_for(const std::string& name);

// The first entry whose long or 8.3 name is `name` as the library compares
// them; the entry at `skip` (an offset) never matches.
const raw_entry* find_name(const std::vector<raw_entry>& entries, const std::string& name,
                           uint64_t skip = 0);

}  // namespace fat_model
