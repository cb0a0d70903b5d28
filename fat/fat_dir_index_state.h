// Internal to the directory index (fat_dir_index.cpp and
// fat_dir_index_find.cpp): what it holds.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "fat/fat.h"
#include "fat/fat_entry.h"

// An array that keeps its elements when it grows, new ones zero; a failed
// allocation leaves it as it was.
template <class T>
struct index_buffer {
    std::unique_ptr<T[]> data;
    uint32_t size = 0;
    bool resize(uint32_t n)
    {
        std::unique_ptr<T[]> grown(new (std::nothrow) T[n]());
        if (!grown)
            return false;
        for (uint32_t i = 0; i < size && i < n; ++i)
            grown[i] = data[i];
        data = std::move(grown);
        size = n;
        return true;
    }
    T& operator[](uint32_t i) { return data[i]; }
    const T& operator[](uint32_t i) const { return data[i]; }
};

struct dir_index {
    const fat_volume* mounted = nullptr;  // kept when the index is dropped
    const fat_volume* vol = nullptr;
    bool valid = false;
    uint32_t key = 0;  // the indexed handle's first cluster
    bool fixed_root = false;
    uint32_t slots_per_cluster = 0;  // the whole region for a fixed root
    index_buffer<uint32_t> chain;    // the directory's clusters in order
    index_buffer<uint64_t> sorted;   // cluster << 32 | its place in chain
    uint32_t clusters = 0;
    mutable uint32_t last_cluster = 0;  // slot_of's last lookup (0: none)
    mutable int64_t last_position = -1;
    // One bit a slot: free; free and holding an end marker (0x00).
    index_buffer<uint64_t> free_bits;
    index_buffer<uint64_t> end_bits;
    uint32_t slot_count = 0;
    uint32_t first_free_word = 0;  // no free slot below it
    // Per cluster, once measured: its longest run of free slots and the
    // free slots that end it; known is cleared by every change to its bits.
    index_buffer<uint16_t> run_longest;
    index_buffer<uint16_t> run_trailing;
    index_buffer<uint8_t> run_known;
    // Open addressing, linear probing; 0 is empty.
    index_buffer<uint32_t> table;
    uint32_t records = 0;
    uint32_t records_dropped = 0;  // kept across drops: a full table was dropped
    uint32_t expected_link = 0;    // the link that grows the directory
    // The tails of this form (its ~1 form) below tail_next are taken; 0
    // knows nothing.
    fat_short_name tail_form{};
    unsigned tail_next = 0;
    // The tails known across a rebuild for a full table, while no entry of
    // any directory is deleted (carry_next 0: none).
    const fat_volume* carry_vol = nullptr;
    uint32_t carry_key = 0;
    fat_short_name carry_form{};
    unsigned carry_next = 0;

    bool holds(const fat_volume* v) const;
    uint64_t offset_of(uint32_t slot) const;
    int64_t slot_of(uint64_t offset) const;  // -1: not in the directory
    int64_t position_of(uint32_t cluster) const;
    bool add_cluster(uint32_t cluster);
    bool resize_bits(uint32_t slots);
    void set_free(uint32_t slot, bool free, bool end_marker);
    bool is_free(uint32_t slot) const { return (free_bits[slot / 64] >> (slot % 64)) & 1; }
    bool is_end(uint32_t slot) const { return (end_bits[slot / 64] >> (slot % 64)) & 1; }
    bool measure_runs(uint32_t cluster_count);
    // False when the table is full: the index is then rebuilt, larger.
    bool insert(uint32_t hash, uint32_t slot);
    bool make_table(uint32_t size);

    static uint32_t record_of(uint32_t hash, uint32_t slot)
    {
        uint32_t top = hash >> 16;
        return (top == 0 ? 1 : top) << 16 | slot;
    }
    // Where a hash's records start: from its low 16 bits, which its record
    // does not hold, so that two names share a record's top 16 bits and
    // its place only one time in 2^32.
    uint32_t position(uint32_t hash) const
    {
        return static_cast<uint32_t>((uint64_t{hash & 0xFFFFu} * table.size) >> 16);
    }
};
extern dir_index the_dir_index;
// Drops the index; `carry_tails`: the tails it knows survive for its
// rebuild (a full table), unless an entry is deleted first.
void dir_index_drop(bool carry_tails);

// The hash of a name as records hold it: its first 31 characters, or up
// to a NUL, folded to upper case.
uint32_t dir_index_name_hash(std::string_view name);
uint32_t dir_index_name_hash(const char (&name)[32]);  // a fat_dirent's
// The hash of a short entry's 8.3 name as read.
uint32_t dir_index_short_hash(const uint8_t* short_slot);
