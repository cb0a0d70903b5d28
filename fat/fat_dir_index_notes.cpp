// What the library's writers tell the directory index, and the growth of a
// directory, which tells it.
#include <algorithm>

#include "fat/fat_dir_index.h"
#include "fat/fat_dir_index_state.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"

void fat_dir_index_note_set(const fat_volume* vol, uint64_t offset, unsigned slots,
                            const char* name, const uint8_t* short_slot)
{
    dir_index& x = the_dir_index;
    if (!x.holds(vol))
        return;
    int64_t at = x.slot_of(offset);
    if (at < 0)
        return;
    auto first = static_cast<uint32_t>(at);
    uint32_t in_cluster = x.slots_per_cluster - first % x.slots_per_cluster;
    uint32_t long_hash = dir_index_name_hash(name);
    uint32_t short_hash = dir_index_short_hash(short_slot);
    if (slots > in_cluster || short_slot[11] == FAT_ATTR_LONG_NAME) {
        fat_dir_index_drop();
        return;
    }
    if (!(slots == 1 || x.insert(long_hash, first)) ||
        !(short_hash == long_hash || x.insert(short_hash, first))) {
        dir_index_drop(true);  // a full table: rebuilt larger at the next use
        return;
    }
    for (uint32_t i = 0; i < slots; ++i)
        x.set_free(first + i, false, false);
}

void fat_dir_index_note_freed(const fat_volume* vol, uint64_t offset, bool unmarked)
{
    dir_index& x = the_dir_index;
    if (!unmarked)
        x.carry_next = 0;
    if (!x.holds(vol))
        return;
    int64_t at = x.slot_of(offset);
    if (at < 0)
        return;
    x.set_free(static_cast<uint32_t>(at), true, false);
    if (!unmarked)
        x.tail_next = 0;  // a tail may be free again
}

void fat_dir_index_note_clusters(const fat_volume* vol, uint32_t cluster, uint32_t count)
{
    dir_index& x = the_dir_index;
    if (!x.holds(vol) || x.fixed_root || (count == 1 && cluster == x.expected_link))
        return;
    const uint64_t* begin = x.sorted.data.get();
    const uint64_t* end = begin + x.clusters;
    const uint64_t* at = std::lower_bound(begin, end, uint64_t{cluster} << 32);
    if (at != end && (*at >> 32) - cluster < count)
        fat_dir_index_drop();
}

void fat_dir_index_expect_link(uint32_t last)
{
    the_dir_index.expected_link = last;
}

void fat_dir_index_note_grown(const fat_volume* vol, uint32_t last, uint32_t added)
{
    dir_index& x = the_dir_index;
    x.expected_link = 0;
    if (!x.holds(vol) || x.position_of(last) < 0)
        return;
    uint32_t from = x.slot_count;
    if (added == 0 || x.chain[x.clusters - 1] != last ||
        x.clusters + 1 >= fat_dir_max_clusters(vol) || !x.add_cluster(added)) {
        fat_dir_index_drop();
        return;
    }
    for (uint32_t s = from; s < x.slot_count; ++s)
        x.set_free(s, true, true);
}

// The new cluster is zeroed before the link that joins it to the directory:
// its old bytes must never be read as entries, not even after a power cut
// between the two writes.
fat_result<uint64_t> fat_dir_grow(fat_volume* vol, uint32_t last_cluster)
{
    fat_dir_index_expect_link(last_cluster);
    fat_result<uint32_t> added =
        fat_grow_chain_filled(vol, last_cluster, 1, fat_zero_cluster_checked);
    bool grown = added.status == fat_status::ok;
    fat_dir_index_note_grown(vol, last_cluster, grown ? added.value : 0);
    if (!grown)
        return added.status;
    return fat_cluster_to_offset(vol, added.value);
}
