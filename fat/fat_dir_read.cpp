// Directory entry decoding and directory reading.
#include <algorithm>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_slot_decoder.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

namespace {

void rewind(fat_dir_handle* dir)
{
    dir->next_cluster = dir->entry.first_cluster;
    dir->next_offset = 0;
    dir->clusters_walked = 0;
}

}  // namespace

uint32_t fat_dir_max_clusters(const fat_volume* vol)
{
    constexpr uint32_t max_dir_bytes = 65536 * FAT_SLOT_BYTES;
    uint32_t clusters = (max_dir_bytes + vol->bytes_per_cluster - 1) / vol->bytes_per_cluster;
    return std::min(clusters, fat_entry_count(vol));
}

bool fat_is_fixed_root(const fat_volume* vol, uint32_t dir_first_cluster)
{
    return dir_first_cluster == 0 && !fat_is_fat32(vol);
}

uint32_t fat_root_region_bytes(const fat_volume* vol)
{
    return static_cast<uint32_t>(vol->data_start - vol->root_start);
}

uint32_t fat_dir_start_cluster(const fat_volume* vol, uint32_t dir_first_cluster)
{
    return dir_first_cluster == 0 ? vol->root_cluster : dir_first_cluster;
}

uint32_t fat_parent_link(const fat_volume* vol, uint32_t parent_first_cluster)
{
    bool root = parent_first_cluster == 0 ||
                (fat_is_fat32(vol) && parent_first_cluster == vol->root_cluster);
    return root ? 0 : parent_first_cluster;
}

fat_result<uint64_t> fat_dir_next_slot(const fat_volume* vol, uint64_t offset)
{
    if (offset < vol->data_start) {
        bool in_root = !fat_is_fat32(vol) && offset >= vol->root_start;
        uint64_t next = offset + FAT_SLOT_BYTES;
        if (in_root && next < vol->data_start)
            return next;
        return fat_status::end;
    }
    uint64_t rel = offset - vol->data_start;
    if (rel % vol->bytes_per_cluster + FAT_SLOT_BYTES < vol->bytes_per_cluster)
        return offset + FAT_SLOT_BYTES;
    uint32_t cluster = static_cast<uint32_t>(rel / vol->bytes_per_cluster + 2);
    fat_result<uint32_t> next = fat_next_cluster_checked(vol, cluster);
    if (next.status != fat_status::ok)
        return next.status;
    if (!fat_cluster_valid(vol, next.value))
        return fat_status::corrupt;
    return fat_cluster_to_offset(vol, next.value);
}

// The walk's decoder fed one slot, its state kept in the caller's record
// between slots. The slot's buffer is the caller's to reuse.
int fat_entry_decode(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& state = *static_cast<fat_dir_read_state*>(user);
    state.bytes_read += FAT_SLOT_BYTES;
    fat_slot_decoder decoder(state.entry, state.checksum, state.run_under_way != 0);
    bool complete = false;
    switch (fat_slot_decoder::kind_of(chunk)) {
    case fat_slot_kind::free: decoder.free_slot(); break;
    case fat_slot_kind::long_part:
        decoder.long_slot(chunk, offset);
        decoder.take_pending();
        break;
    case fat_slot_kind::short_entry:
        decoder.short_slot(chunk, offset);
        state.complete = 1;
        complete = true;
        break;
    }
    state.checksum = decoder.checksum();
    state.run_under_way = decoder.run_under_way();
    return complete ? 0 : 1;
}

uint8_t fat_dir_read(fat_dir_handle* dir, fat_dirent* entry)
{
    if (!dir || !entry || !dir->vol)
        return 0;
    fat_windows_keep keep;
    return fat_dir_read_checked(dir, entry) == fat_status::ok ? 1 : 0;
}

fat_status fat_dir_read_checked(fat_dir_handle* dir, fat_dirent* entry)
{
    struct first_entry : fat_dir_visitor {
        bool entry(const fat_dirent&, const uint8_t*) override { return false; }
    } first;
    return fat_dir_walk(dir, entry, first);
}

int fat_dir_rewind(fat_dir_handle* dir)
{
    if (!dir)
        return 0;
    rewind(dir);
    return 1;
}
