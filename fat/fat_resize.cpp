// File size change and seek.
#include <cstdio>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_print.h"
#include "fat/fat_table.h"

namespace {

uint32_t clusters_for(uint32_t size, uint32_t cluster_bytes)
{
    return size / cluster_bytes + (size % cluster_bytes != 0);
}

// How far a chain reaches, counting at most `wanted` clusters.
struct chain_end {
    uint32_t cluster;  // the last cluster reached
    uint32_t length;   // its place in the chain, 1 for the first
};

// Not ok when a FAT read fails: the caller must not take a cluster in the
// middle of a chain for its end. A broken link ends the chain here, as its
// end does: growing the file overwrites it. Bounded by the entry count
// (looped chains).
fat_result<chain_end> walk_chain(const fat_volume* vol, uint32_t first, uint32_t wanted)
{
    chain_end end{first, 1};
    uint32_t entries = fat_entry_count(vol);
    while (end.length < wanted && end.length < entries) {
        fat_result<uint32_t> value = fat_table_get(vol, end.cluster);
        if (value.status != fat_status::ok)
            return value.status;
        if (fat_classify(vol, value.value) != fat_entry_class::next)
            break;
        end.cluster = fat_value_cluster(vol, value.value);
        ++end.length;
    }
    return end;
}

// Hands out count clusters after `after` (0: a new chain); 0 on failure.
uint32_t allocate(fat_volume* vol, uint32_t after, uint32_t count)
{
    uint32_t head = fat_grow_chain(vol, after, count);
    fat_printf("new:%d num:%d cnt:%d\n", fat_print_value(head), fat_print_value(after),
               fat_print_value(count));
    return head;
}

}  // namespace

// The existing chain is kept: growing links only the missing clusters after
// its last one; shrinking cuts after the last cluster still needed, once the
// entry with the new size is on the card.
int fat_file_resize(fat_file_handle* fh, uint32_t size)
{
    if (!fh || !fh->vol)
        return 0;
    fat_volume* vol = fh->vol;
    fat_dirent& entry = fh->entry;
    uint32_t first = entry.first_cluster;
    uint32_t cluster_bytes = vol->bytes_per_cluster;
    if (first != 0 && !fat_cluster_valid(vol, first))
        return 0;  // the entry names no cluster of this volume

    // A cut frees the cluster held for a position past the clusters kept,
    // even a position within the new size (one at a cluster's end holds the
    // cluster after it), and even at the same size (a chain longer than its
    // file): it is found again from the entry, also after a failure.
    if (fh->position >= uint64_t{clusters_for(size, cluster_bytes)} * cluster_bytes)
        fh->position_cluster = 0;
    if (size > 0 || first != 0) {
        uint32_t cut_after = 0;  // cut the chain after it once the entry is written
        bool linked = false;     // clusters were linked onto the chain
        if (first == 0) {
            first = allocate(vol, 0, clusters_for(size, cluster_bytes));
            if (first == 0)
                return 0;
            entry.first_cluster = first;
            if (size <= cluster_bytes)
                cut_after = first;
        } else if (size > 0 && size <= cluster_bytes) {
            cut_after = first;
        } else if (size > cluster_bytes) {
            uint32_t needed = clusters_for(size, cluster_bytes);
            fat_result<chain_end> reached = walk_chain(vol, first, needed);
            if (reached.status != fat_status::ok)
                return 0;
            chain_end end = reached.value;
            if (end.length < needed) {
                if (allocate(vol, end.cluster, needed - end.length) == 0)
                    return 0;
                linked = true;
            } else {
                // A broken link after the last cluster needed is left as
                // it stands, as the chain's end is.
                fat_status after = fat_next_cluster_checked(vol, end.cluster).status;
                if (after == fat_status::io_error)
                    return 0;
                if (after == fat_status::ok)
                    cut_after = end.cluster;
            }
        }

        entry.size = size;
        if (size == 0)
            entry.first_cluster = 0;
        // A grown size goes on the card after the links that reach it; a cut
        // one before the chain is cut.
        write_phase phase = linked ? write_phase::release : write_phase::reference;
        if (fat_entry_write_with(vol, &entry, {.phase = phase}) != fat_status::ok)
            return 0;
        // The end may go on the card only once the cut size is there (R3).
        if (cut_after != 0 && vol->part->barrier && !vol->part->barrier())
            return 0;
        // A failed cut or release leaves clusters the entry no longer names.
        if (size == 0 && !fat_free_clusters(vol, first))
            return 0;
        if (size != 0 && cut_after != 0 &&
            fat_terminate_clusters_checked(vol, cut_after) != fat_status::ok)
            return 0;
    }

    if (fh->position > size)
        fh->position = size;
    return 1;
}

int fat_file_seek(fat_file_handle* fh, uint32_t* offset, unsigned origin)
{
    if (!fh || !fh->vol || !offset)
        return 0;
    uint32_t position;
    switch (origin) {
    case 0: position = *offset; break;
    case 1: position = static_cast<uint32_t>(fh->position) + *offset; break;
    case 2: position = fh->entry.size + *offset; break;
    default: return 0;
    }
    if (position > fh->entry.size && !fat_file_resize(fh, position))
        return 0;
    fh->position = position;
    fh->position_cluster = 0;
    *offset = position;
    return 1;
}
