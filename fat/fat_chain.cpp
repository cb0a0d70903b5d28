// Cluster chains: stepping along them, and giving their clusters back.
#include <cstdio>

#include "fat/fat.h"
#include "fat/fat_print.h"
#include "fat/fat_table.h"

namespace {

// Where a chain goes from a cluster whose entry holds value.
fat_result<uint32_t> step(const fat_volume* vol, uint32_t value)
{
    switch (fat_classify(vol, value)) {
    case fat_entry_class::next: return fat_value_cluster(vol, value);
    case fat_entry_class::end: return fat_status::end;
    default: return fat_status::corrupt;
    }
}

// Frees the chain from cluster on; a chain that loops back to keep stops
// there, so cutting a looped chain never frees the cluster it keeps. A free
// entry ends the chain with nothing to free; a link naming no cluster is
// freed and ends it too (ok). corrupt: a reserved or bad entry, kept.
fat_status free_chain(fat_volume* vol, uint32_t cluster, uint32_t keep)
{
    fat_printf("fat_free_clusters:%d\n", fat_print_value(cluster));
    // Bounded: a chain that loops back would otherwise be walked forever
    // should a write fail.
    for (uint32_t steps = fat_entry_count(vol); steps > 0 && cluster != keep; --steps) {
        fat_result<uint32_t> value = fat_table_get(vol, cluster);
        if (value.status != fat_status::ok)
            return value.status;
        fat_entry_class kind = fat_classify(vol, value.value);
        if (kind == fat_entry_class::free)
            return fat_status::ok;
        if (kind == fat_entry_class::reserved)
            return fat_status::corrupt;
        if (fat_traces_entry_writes(vol))
            fat_printf(" free fat entry:%d\n write offset:%d\n", 0,
                       fat_print_value(fat_entry_offset(vol, cluster)));
        part_enter_phase(vol->part, write_phase::release);
        fat_status written = fat_table_write(vol, cluster, 0);
        if (written != fat_status::ok)
            return written;
        fat_note_free_change(vol, 1);
        if (kind != fat_entry_class::next)
            return fat_status::ok;
        cluster = fat_value_cluster(vol, value.value);
    }
    return fat_status::ok;
}

}  // namespace

uint32_t fat_next_cluster(const fat_volume* vol, uint32_t cluster)
{
    return vol ? fat_next_cluster_checked(vol, cluster).value : 0;
}

fat_result<uint32_t> fat_next_cluster_checked(const fat_volume* vol, uint32_t cluster)
{
    if (!fat_cluster_valid(vol, cluster))
        return fat_status::corrupt;
    fat_result<uint32_t> value = fat_table_get(vol, cluster);
    if (value.status != fat_status::ok)
        return value;
    return step(vol, value.value);
}

uint64_t fat_cluster_to_offset(const fat_volume* vol, uint32_t cluster)
{
    if (!vol || !fat_cluster_valid(vol, cluster))
        return 0;
    return vol->data_start + uint64_t{cluster - 2} * vol->bytes_per_cluster;
}

int fat_free_clusters(fat_volume* vol, uint32_t cluster)
{
    if (!vol || !fat_cluster_valid(vol, cluster))
        return 0;
    return free_chain(vol, cluster, 0) == fat_status::ok ? 1 : 0;
}

void fat_terminate_clusters(fat_volume* vol, uint32_t cluster)
{
    fat_terminate_clusters_checked(vol, cluster);
}

fat_status fat_terminate_clusters_checked(fat_volume* vol, uint32_t cluster)
{
    puts("fat_terminate_clusters");
    if (!vol || !fat_cluster_valid(vol, cluster))
        return fat_status::corrupt;
    fat_result<uint32_t> value = fat_table_get(vol, cluster);
    bool was_free =
        value.status == fat_status::ok && fat_classify(vol, value.value) == fat_entry_class::free;
    // Whatever the entry held, it is overwritten: a broken link is cut too.
    fat_result<uint32_t> next = value.status == fat_status::ok ? step(vol, value.value) : value;
    fat_printf("fat_terminate_clusters:%d\n", fat_print_value(next.value));
    const fat_entry_ops& ops = *vol->ops;
    if (fat_traces_entry_writes(vol))
        fat_printf("terminate write offset :%d fat_entry:%d\n",
                   fat_print_value(fat_entry_offset(vol, cluster)),
                   fat_print_value(ops.end_of_chain));
    // The new end goes with the entries and links, before the clusters
    // after it are freed.
    part_enter_phase(vol->part, write_phase::reference);
    fat_status written = fat_table_write(vol, cluster, ops.end_of_chain);
    if (written != fat_status::ok)
        return written;
    if (was_free)
        fat_note_free_change(vol, -1);
    if (value.status != fat_status::ok)
        return value.status;  // what followed, if anything, is not known
    return next.status == fat_status::ok ? free_chain(vol, next.value, cluster) : fat_status::ok;
}
