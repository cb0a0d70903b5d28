// Contiguous cluster allocation: runs handed out upward from a process-wide
// cursor, their chains written backwards in two writes.
#include <algorithm>
#include <array>
#include <cstdio>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_print.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

uint32_t alloc_cursor = 3;

namespace {

// Lowest cluster, at or above the cursor, from which count free clusters lie
// side by side, not covering avoid; end when none fits below the end of the
// FAT. Never wraps back below the cursor. Cluster 2 is never handed out.
fat_result<uint32_t> find_run(const fat_volume* vol, uint32_t count, uint32_t avoid)
{
    uint32_t entries = fat_entry_count(vol);
    uint32_t start = std::max<uint32_t>(alloc_cursor, 3);
    while (start < entries && count <= entries - start) {
        fat_result<uint32_t> used = avoid;
        if (avoid < start || avoid - start >= count)
            used = fat_table_last_used(vol, start, count);
        if (used.status != fat_status::ok)
            return used;
        if (used.value == 0)
            return start;
        start = used.value + 1;
    }
    return fat_status::end;
}

void print_step(const fat_volume* vol, uint32_t cluster, uint32_t entry, uint32_t link,
                uint32_t remaining, uint32_t count)
{
    int fat = fat_print_value(vol->fat_start);
    fat_printf("append   offset:%d cur cluster:%d entry:%d\n", fat, fat_print_value(cluster),
               fat_print_value(entry));
    fat_printf("fat offset:%d cluster current:%d need entry:%d\n", fat, fat_print_value(cluster),
               fat_print_value(count - 1));
    fat_printf("append fat_entry32:%d  write_offset:%d cluster_next:%d  %d %d\n\n",
               fat_print_value(entry), fat_print_value(fat_entry_offset(vol, cluster)),
               fat_print_value(link), fat_print_value(remaining), fat_print_value(count));
}

}  // namespace

uint32_t fat_grow_chain(fat_volume* vol, uint32_t cluster_num, uint32_t count)
{
    return vol ? fat_grow_chain_filled(vol, cluster_num, count, nullptr).value : 0;
}

fat_result<uint32_t> fat_grow_chain_filled(fat_volume* vol, uint32_t cluster_num, uint32_t count,
                                           fat_status (*fill)(const fat_volume*, uint32_t))
{
    fat_printf("count:%d\n", fat_print_value(count));
    uint32_t entries = fat_entry_count(vol);
    if (count == 0 || cluster_num >= entries)
        return fat_status::corrupt;
    fat_result<uint32_t> run = find_run(vol, count, cluster_num);
    if (run.status != fat_status::ok)
        return run.status;
    uint32_t first = run.value;

    // The lowest cluster ends the chain; each above it points one down.
    const fat_entry_ops& ops = *vol->ops;
    const bool traced = fat_traces_entry_writes(vol);
    part_enter_phase(vol->part, write_phase::allocate);
    if (traced) {
        fat_printf("LAST:%d\n", fat_print_value(ops.end_of_chain));
        print_step(vol, first, ops.end_of_chain, 0, entries, count);
    }
    fat_status written = fat_table_write(vol, first, ops.end_of_chain, 1, true);
    if (written != fat_status::ok)
        return written;
    fat_note_free_change(vol, -1);
    uint32_t head = first + count - 1;
    if (count > 1) {
        if (traced)
            print_step(vol, first + 1, first, first, entries - 1, count);
        written = fat_table_write(vol, first + 1, first, count - 1);
        if (written != fat_status::ok)
            return written;
        fat_note_free_change(vol, -int64_t{count - 1});
        fat_printf("cluster fst:%d cluster next:%d  cluster cnt:%d writesize:%d\n",
                   fat_print_value(first), fat_print_value(head), fat_print_value(count),
                   fat_print_value(uint64_t{ops.width} * (count - 1)));
    }
    // Whatever fills the run is queued before the link that makes it part of
    // a chain: a cut between the two leaves only clusters nothing names.
    for (uint32_t c = first; fill && c <= head; ++c) {
        fat_status filled = fill(vol, c);
        if (filled != fat_status::ok) {
            fat_free_clusters(vol, head);  // nothing names the run: it goes back
            return filled;
        }
    }
    if (cluster_num >= 2) {
        if (traced)
            fat_printf("last fat entry32:%d write offset:%d\n", fat_print_value(head),
                       fat_print_value(fat_entry_offset(vol, cluster_num)));
        part_enter_phase(vol->part, write_phase::reference);
        written = fat_table_write(vol, cluster_num, head);
        if (written != fat_status::ok)
            return written;
    }
    alloc_cursor = head + 1;
    fat_note_next_free(vol, alloc_cursor);
    if (count == 1)
        fat_printf("fat append end cluster next:%d cluster_num:%d\n", fat_print_value(head),
                   fat_print_value(cluster_num));
    return head;
}

uint16_t zero_chunk(uint8_t*, uint64_t, void*)
{
    return 16;
}

void fat_zero_cluster(const fat_volume* vol, uint32_t cluster)
{
    fat_zero_cluster_checked(vol, cluster);
}

fat_status fat_zero_cluster_checked(const fat_volume* vol, uint32_t cluster)
{
    return fat_zero_cluster_from(vol, cluster, 0);
}

fat_status fat_zero_cluster_from(const fat_volume* vol, uint32_t cluster, uint32_t from)
{
    // Offset 0 means no such cluster: never fill the start of the device.
    uint64_t offset = fat_cluster_to_offset(vol, cluster);
    if (offset == 0 || from % 16 != 0 || from >= vol->bytes_per_cluster)
        return fat_status::corrupt;
    fat_dir_index_note_clusters(vol, cluster, 1);
    std::array<uint8_t, 16> zeros{};
    part_enter_phase(vol->part, write_phase::allocate);
    return fat_write_interval(vol->part, offset + from, zeros.data(), vol->bytes_per_cluster - from,
                              zero_chunk, nullptr)
               ? fat_status::ok
               : fat_status::io_error;
}
