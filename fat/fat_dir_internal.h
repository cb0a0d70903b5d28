// Internal to the FAT library: directory regions, walks and the free-slot
// search, shared by directory reading, entry writing and the directory
// operations. The bytes of one entry are fat_entry.h's.
#pragma once
#include <cstdint>

#include "fat/fat.h"
#include "fat/fat_entry.h"
#include "fat/fat_status.h"

// Most clusters a directory's chain is walked for: a directory holds at most
// 65,536 slots (2 MiB), so a chain that loops costs one directory's worth of
// reads, not one cluster per FAT entry of the volume.
uint32_t fat_dir_max_clusters(const fat_volume* vol);
// The root directory (first cluster 0) of a FAT16 volume: a fixed region
// instead of a chain.
bool fat_is_fixed_root(const fat_volume* vol, uint32_t dir_first_cluster);
uint32_t fat_root_region_bytes(const fat_volume* vol);
// First cluster of a directory's chain: the FAT32 root cluster for 0.
uint32_t fat_dir_start_cluster(const fat_volume* vol, uint32_t dir_first_cluster);
// Cluster value that a ".." entry stores for the parent: 0 for the root.
uint32_t fat_parent_link(const fat_volume* vol, uint32_t parent_first_cluster);
// fat_dir_read, checked (the rule is in fat_table.h), for a handle with a
// volume: ok for an entry; end at the directory's end and corrupt where its
// chain breaks off (a broken link, a first cluster outside the volume), the
// handle rewound for both; io_error when a device read fails, the handle
// kept.
fat_status fat_dir_read_checked(fat_dir_handle* dir, fat_dirent* entry);

// What a walk over a directory reports, in directory order: runs of free
// slots and runs of slots in use, with the index of their cluster in the
// chain, and every complete entry as fat_dir_read gives it, after the run
// that holds its short entry. A run never spans two clusters, but one run
// may be reported in several parts.
struct fat_dir_visitor {
    virtual void free_slots(uint32_t /*cluster_index*/, uint64_t /*offset*/,
                            const uint8_t* /*slots*/, uint32_t /*count*/)
    {
    }
    virtual void used_slots(uint32_t /*cluster_index*/, uint64_t /*offset*/,
                            const uint8_t* /*slots*/, uint32_t /*count*/)
    {
    }
    // The one name the visitor wants: entries that cannot answer to it
    // (fat_entry_answers_to) may be passed over undecoded. Null: every
    // entry is wanted.
    virtual const char* wanted_name() { return nullptr; }
    // The entry and the short slot that completed it, still in the walk's
    // buffer. False ends the walk just past this entry.
    virtual bool entry(const fat_dirent& e, const uint8_t* short_slot) = 0;

protected:
    ~fat_dir_visitor() = default;
};
// Walks the directory from the handle's position, decoding into `entry`:
// read_interval calls of 4 KiB, 512 or 32-byte chunks, as the position is
// aligned, none crossing a cluster. ok: the visitor ended the walk, `entry` holds
// that entry and the handle points past it; otherwise as fat_dir_read_checked.
fat_status fat_dir_walk(fat_dir_handle* dir, fat_dirent* entry, fat_dir_visitor& visit);
// How an entry set is written; fat_entry_write takes the defaults.
struct fat_entry_write_options {
    // The "~N" tail of a new set's 8.3 name (fat_derive_short_name), 0 for
    // none; a set rewritten in place keeps its own 8.3 name.
    unsigned tail = 0;
    write_phase phase = write_phase::reference;  // what its writes are tagged as
    // The slots are known to hold no entry (a new directory's first two,
    // not zeroed first): written as a new set without reading them.
    bool fresh = false;
};
// fat_entry_write, as the options say, for a volume and an entry (not
// null): ok when the set was written; io_error when a device call failed;
// corrupt when no set lies at entry_offset (0, or slots that end before a
// short entry).
fat_status fat_entry_write_with(const fat_volume* vol, const fat_dirent* entry,
                                const fat_entry_write_options& options);
// Marks byte 0 of each slot of the entry set at `offset` with 0xE5, up to
// and including its short entry, following the directory's chain, in
// `phase`. corrupt when the set ends before a short entry.
fat_status fat_mark_deleted(const fat_volume* vol, uint64_t offset, write_phase phase);
// fat_file_create, where the entry set at `passed_over` (not 0) does not
// count as having the name, and a new set takes the attributes, first
// cluster and size of `as` (when not null): a move writes its new set once.
uint8_t fat_create_entry(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                         uint64_t passed_over, const fat_dirent* as);
// Whether a file or directory handle is open on the entry set at
// entry_offset: such an entry is neither deleted nor moved, as the handle
// would go on writing through the old set and chain.
bool fat_entry_is_open(const fat_volume* vol, uint64_t entry_offset);
// Device offset of the directory slot after the one at `offset`: the next 32
// bytes, or the first slot of the next cluster of the chain. end at the
// directory's end, corrupt where its chain breaks off.
fat_result<uint64_t> fat_dir_next_slot(const fat_volume* vol, uint64_t offset);

// Links a new cluster, zeroed first, after `last_cluster` of a directory:
// ok with its first slot; end when no cluster is free.
fat_result<uint64_t> fat_dir_grow(fat_volume* vol, uint32_t last_cluster);

// fat_find_entry_slot, for a volume, directory and name (not null): ok with
// the offset; end when there is no room (a full FAT16 root directory, no
// cluster free to grow by); io_error when a device call failed; corrupt for
// a directory whose cluster is none of the volume's, or whose chain runs
// longer than any directory.
fat_result<uint64_t> fat_find_entry_slot_checked(fat_volume* vol, const fat_dir_handle* dir,
                                                 const char* name);

// Follows a walk over a directory's slots from its start and learns where
// fat_find_entry_slot for `needed` slots would stop: at the first run of
// free slots that fits in one cluster, or else at the first cluster left
// with free slots at its end, or the last cluster, where the search still
// has work to do. Nothing is read or written while following.
class fat_slot_finder {
public:
    explicit fat_slot_finder(unsigned needed) : needed_(needed) {}
    // As fat_dir_visitor's.
    void free_slots(uint32_t cluster_index, uint64_t offset, uint32_t count);
    void used_slots(uint32_t cluster_index, uint64_t offset, uint32_t count);
    // fat_find_entry_slot_checked's result, once the walk has seen the
    // directory to its end without a failure; for a handle with a volume.
    fat_result<uint64_t> find(const fat_dir_handle* dir, const char* name) const;

private:
    bool stops_at(uint32_t cluster_index, uint64_t offset);
    bool seen_from_start(const fat_volume* vol, const fat_dir_handle* dir) const;

    unsigned needed_;
    bool done_ = false;
    bool seen_any_ = false;
    uint32_t index_ = 0;
    unsigned run_ = 0;
    uint64_t run_start_ = 0;
    uint32_t first_index_ = 0;
    uint64_t first_offset_ = 0;
    uint64_t last_offset_ = 0;
    uint64_t found_ = 0;
};

// What a search for a new name learns on its way through the directory:
// where its entry set fits, and which 8.3 forms of it are taken.
struct fat_new_name_search {
    explicit fat_new_name_search(const char* name) : finder(lfn_entry_count(name) + 1), picker(name)
    {
    }
    fat_slot_finder finder;
    fat_short_name_picker picker;
};
// Looks for an entry that answers to `name` (fat_entry_answers_to) from the
// handle's position, into `entry`; the handle is then rewound. ok: found;
// end: not there. A failed read is not taken for the end: the name may lie
// beyond it. A directory whose chain breaks off ends there. `search` learns
// the whole directory on the way. The entry set at `passed_over`, when not
// 0, never answers.
fat_status fat_search_new_name(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                               fat_new_name_search& search, uint64_t passed_over = 0);
