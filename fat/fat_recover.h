// Internal to the FAT library: the recovery's walk of the directory tree
// and what it finds, for the sweep over the FAT that follows.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_status.h"
#include "fat/fat_table.h"

// What the walk of the tree found: one bit per cluster reached from an
// entry, and the clusters that end their file's chain from now on.
class findings {
public:
    bool init(uint32_t entries)
    {
        bits_.reset(new (std::nothrow) uint64_t[(size_t{entries} + 63) / 64]());
        return bits_ != nullptr;
    }
    bool referenced(uint32_t c) const { return (bits_[c / 64] >> (c % 64)) & 1; }
    void reference(uint32_t c) { bits_[c / 64] |= uint64_t{1} << (c % 64); }
    void cut_after(uint32_t c) { cuts_.push_back(c); }
    void sort_cuts() { std::sort(cuts_.begin(), cuts_.end()); }
    bool is_cut(uint32_t c) const { return std::binary_search(cuts_.begin(), cuts_.end(), c); }
    size_t cut_count() const { return cuts_.size(); }

    std::vector<uint32_t> directories;  // first clusters still to walk
    std::vector<uint64_t> orphans;      // long-name slots to mark deleted

private:
    std::unique_ptr<uint64_t[]> bits_;
    std::vector<uint32_t> cuts_;
};

// Walks every directory from the root: every cluster an entry reaches is
// referenced, chains longer than their file are cut, orphan long-name slots
// found. corrupt for damage a cut does not leave (a cross-link, a loop, a
// link into a free cluster, a chain shorter than its file); io_error for a
// failed read.
fat_status fat_recover_walk_tree(fat_volume* vol, findings& f);
