// Internal to the FAT library: access to FAT entries.
#pragma once
#include <cstdint>
#include "fat/fat.h"
#include "fat/fat_status.h"

inline bool fat_is_fat32(const fat_volume* vol)
{
    return vol->part->type == PARTITION_TYPE_FAT32;
}
// Whether the FAT entry writes of this volume are traced: on FAT32 only.
inline bool fat_traces_entry_writes(const fat_volume* vol)
{
    return fat_is_fat32(vol);
}

// Number of FAT entries the library ever reads, counts or hands out
// (clusters 0 and 1 included); every walk along a chain is bounded by it.
uint32_t fat_entry_count(const fat_volume* vol);
// A data cluster of this volume, so its bytes lie inside the volume.
bool fat_cluster_valid(const fat_volume* vol, uint32_t cluster);

// Everything that differs between 16- and 32-bit FAT entries.
struct fat_entry_ops {
    uint32_t width;         // bytes per entry
    uint32_t end_of_chain;  // the value written to end a chain
    uint32_t reserved_low;  // reserved values, bad included, run up to end_low, unless
                            // they name a cluster of the volume (FAT16 up to 0xFFF5)
    uint32_t end_low;       // end-of-chain values run from here to cluster_mask
    uint32_t cluster_mask;  // the bits of a value that number a cluster
    read_chunk_fn count_free;
    uint32_t (*load)(const uint8_t* p);
    void (*fill)(uint8_t* p, uint32_t value, uint32_t n);  // value, value + 1, ...
};
// Gives the volume the operations of its FAT type (vol->part->type); every
// volume needs them before its entries are touched: fat_mount sets them, and
// so must whatever else builds a volume.
void fat_select_ops(fat_volume* vol);

enum class fat_entry_class {
    free,
    reserved,  // reserved or bad: no next cluster, never freed by a walk
    end,       // end of chain
    stray,     // a value naming no cluster of this FAT
    next,
};
fat_entry_class fat_classify(const fat_volume* vol, uint32_t value);
// The cluster a value of class next names.
uint32_t fat_value_cluster(const fat_volume* vol, uint32_t value);

// Checked versions: OPERATION_checked does what the library operation of
// that name does, and its status also tells what the operation hides (a
// failed read or a broken link taken for the chain's end, no result at
// all). The operation is its checked version with that difference dropped;
// internal callers that must not mistake a failure for an answer use the
// checked one.

// fat_next_cluster: the next cluster; end at the chain's end, corrupt for a
// link that is free, reserved or bad, or names no cluster, and for a
// cluster that is none of the volume's.
fat_result<uint32_t> fat_next_cluster_checked(const fat_volume* vol, uint32_t cluster);
// fat_terminate_clusters: ok when `cluster` ends its chain and the clusters
// after it were all freed.
fat_status fat_terminate_clusters_checked(fat_volume* vol, uint32_t cluster);
// fat_grow_chain, with fill called for each cluster of the new run after
// its FAT entries are written and before the link from cluster_num (the
// allocate phase's writes of a new cluster come before what refers to it, in
// the order the writes are made). A failed fill gives the run back (release)
// and links nothing. corrupt for count 0 or cluster_num beyond the FAT, end
// when no run fits, io_error for a failed read or write.
fat_result<uint32_t> fat_grow_chain_filled(fat_volume* vol, uint32_t cluster_num, uint32_t count,
                                           fat_status (*fill)(const fat_volume*, uint32_t));
// fat_zero_cluster: ok when every byte was written; a directory cluster left
// with old bytes would list them as entries.
fat_status fat_zero_cluster_checked(const fat_volume* vol, uint32_t cluster);
// The same for the cluster's bytes from `from` (a multiple of 16) on: a new
// directory's "." and ".." are written over the first two slots instead, so
// that no byte is written twice in one phase. corrupt when `from` is not
// inside the cluster.
fat_status fat_zero_cluster_from(const fat_volume* vol, uint32_t cluster, uint32_t from);

// Device byte offset of a cluster's entry in the first FAT.
uint64_t fat_entry_offset(const fat_volume* vol, uint32_t cluster);

// One entry of the first FAT; corrupt when the cluster has no entry in it.
fat_result<uint32_t> fat_table_get(const fat_volume* vol, uint32_t cluster);
// Reads the count entries from cluster on, 4 KiB a call: the highest of
// them that is not free, 0 when all are.
// corrupt when the range leaves the FAT.
fat_result<uint32_t> fat_table_last_used(const fat_volume* vol, uint32_t cluster, uint32_t count);
// The entries of cluster .. cluster + count - 1 receive value, value + 1, ...
// (count 1: the one value), in every FAT copy; the first FAT is written last,
// so a failure leaves it as it was unless a run needed several calls. A run
// of several entries goes to the device's write_run, one call a copy, where
// the device has one. A single FAT32 entry keeps the reserved top four bits
// the first FAT holds (one read more) unless over_free says it is one of a
// run just found free; a run is written over free entries whose bits are
// all zero.
// corrupt when the range leaves the FAT.
fat_status fat_table_write(const fat_volume* vol, uint32_t cluster, uint32_t value,
                           uint32_t count = 1, bool over_free = false);

// Clears the marks fat_volume_mark set (summary): false for a failed read or
// write.
bool fat_clear_marks(fat_volume* vol);

// FS-information bookkeeping: clusters taken (negative) or given back, and
// where the next allocation is likely to find room.
void fat_note_free_change(fat_volume* vol, int64_t delta);
void fat_note_next_free(fat_volume* vol, uint32_t cluster);
