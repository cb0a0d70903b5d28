// Cluster chains: stepping along them, and giving their clusters back.
#include <cstdio>

#include "fat/fat.h"
#include "fat/fat_print.h"
#include "fat/fat_table.h"

namespace {

uint32_t next_of(const fat_volume* vol, uint32_t value)
{
    return fat_classify(vol, value) == fat_entry_class::next ? fat_value_cluster(vol, value) : 0;
}

// Frees the chain from cluster on; a chain that loops back to keep stops
// there, so cutting a looped chain never frees the cluster it keeps.
int free_chain(fat_volume* vol, uint32_t cluster, uint32_t keep)
{
    fat_printf("fat_free_clusters:%d\n", fat_print_value(cluster));
    // Bounded: a chain that loops back would otherwise be walked forever
    // should a write fail.
    for (uint32_t steps = fat_entry_count(vol); steps > 0 && cluster != keep; --steps) {
        uint32_t value;
        if (!fat_table_get(vol, cluster, value))
            return 0;
        fat_entry_class kind = fat_classify(vol, value);
        if (kind == fat_entry_class::free)
            return 1;
        if (kind == fat_entry_class::reserved)
            return 0;
        if (fat_traces_entry_writes(vol))
            fat_printf(" free fat entry:%d\n write offset:%d\n", 0,
                   fat_print_value(fat_entry_offset(vol, cluster)));
        part_enter_phase(vol->part, write_phase::release);
        if (!fat_table_write(vol, cluster, 0))
            return 0;
        fat_note_free_change(vol, 1);
        if (kind == fat_entry_class::end)
            return 1;
        cluster = fat_value_cluster(vol, value);
    }
    return 1;
}

}  // namespace

uint32_t fat_next_cluster(const fat_volume* vol, uint32_t cluster)
{
    uint32_t next = 0;
    if (vol)
        fat_next_cluster_checked(vol, cluster, next);
    return next;
}

int fat_next_cluster_checked(const fat_volume* vol, uint32_t cluster, uint32_t& next)
{
    uint32_t value;
    next = 0;
    if (!fat_cluster_valid(vol, cluster))
        return 1;
    if (!fat_table_get(vol, cluster, value))
        return 0;
    next = next_of(vol, value);
    return 1;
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
    return free_chain(vol, cluster, 0);
}

void fat_terminate_clusters(fat_volume* vol, uint32_t cluster)
{
    fat_terminate_clusters_checked(vol, cluster);
}

int fat_terminate_clusters_checked(fat_volume* vol, uint32_t cluster)
{
    puts("fat_terminate_clusters");
    if (!vol || !fat_cluster_valid(vol, cluster))
        return 0;
    uint32_t value;
    bool was_free = false;
    uint32_t next = 0;
    bool read = fat_table_get(vol, cluster, value);
    if (read) {
        was_free = value == 0;
        next = next_of(vol, value);
    }
    fat_printf("fat_terminate_clusters:%d\n", fat_print_value(next));
    const fat_entry_ops& ops = *vol->ops;
    if (fat_traces_entry_writes(vol))
        fat_printf("terminate write offset :%d fat_entry:%d\n",
               fat_print_value(fat_entry_offset(vol, cluster)), fat_print_value(ops.end_of_chain));
    // The new end goes with the entries and links, before the clusters
    // after it are freed.
    part_enter_phase(vol->part, write_phase::reference);
    if (!fat_table_write(vol, cluster, ops.end_of_chain))
        return 0;
    if (was_free)
        fat_note_free_change(vol, -1);
    return read && (next == 0 || free_chain(vol, next, cluster));
}
