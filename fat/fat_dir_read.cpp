// Directory entry decoding and directory reading.
#include <algorithm>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"

namespace {

void rewind(fat_dir_handle* dir)
{
    dir->next_cluster = dir->entry.first_cluster;
    dir->next_offset = 0;
    dir->clusters_walked = 0;
}

// Next cluster of a directory's chain; 0 at its end, at a value outside the
// FAT, and once the walk is as long as a directory can be (the chain loops).
// False when the FAT entry cannot be read.
bool next_dir_cluster(fat_dir_handle* dir, uint32_t cluster, uint32_t& next)
{
    next = 0;
    if (++dir->clusters_walked >= fat_dir_max_clusters(dir->vol))
        return true;
    if (!fat_next_cluster_checked(dir->vol, cluster, next))
        return false;
    if (!fat_cluster_valid(dir->vol, next))
        next = 0;
    return true;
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

uint64_t fat_dir_next_slot(const fat_volume* vol, uint64_t offset)
{
    if (offset < vol->data_start) {
        bool in_root = !fat_is_fat32(vol) && offset >= vol->root_start;
        uint64_t next = offset + FAT_SLOT_BYTES;
        return in_root && next < vol->data_start ? next : 0;
    }
    uint64_t rel = offset - vol->data_start;
    if (rel % vol->bytes_per_cluster + FAT_SLOT_BYTES < vol->bytes_per_cluster)
        return offset + FAT_SLOT_BYTES;
    uint32_t cluster = static_cast<uint32_t>(rel / vol->bytes_per_cluster + 2);
    uint32_t next = fat_next_cluster(vol, cluster);
    return fat_cluster_valid(vol, next) ? fat_cluster_to_offset(vol, next) : 0;
}

namespace {

// A slot in use: a long entry, or the short entry that ends an entry.
// A long-name run is "under way" from its first long entry until a free or
// deleted slot; this flag, not a checksum of 0, marks it, so a run whose own
// checksum byte is 0 assembles like any other.
int decode_used_slot(const uint8_t* chunk, uint64_t offset, fat_dir_read_state& state)
{
    fat_dirent& e = *state.entry;
    if (chunk[11] == FAT_ATTR_LONG_NAME) {
        if (!state.run_under_way || state.checksum != chunk[13]) {
            e = fat_dirent{};
            e.entry_offset = offset;
            state.checksum = chunk[13];
            state.run_under_way = 1;
        }
        fat_take_long_part(chunk, e);
        return 1;
    }
    bool long_name = state.run_under_way && e.name[0] != 0 &&
                     fat_short_name_checksum(chunk) == state.checksum;
    if (!long_name)
        fat_decode_short_name(chunk, offset, e);
    fat_slot_load_fields(chunk, e);
    state.complete = 1;
    return 0;
}

}  // namespace

// Free slots, most of a fresh directory, take the short way.
int fat_entry_decode(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& state = *static_cast<fat_dir_read_state*>(user);
    state.bytes_read += FAT_SLOT_BYTES;
    if (fat_slot_is_free(chunk[0])) {
        state.checksum = 0;
        state.run_under_way = 0;
        return 1;
    }
    return decode_used_slot(chunk, offset, state);
}

uint8_t fat_dir_read(fat_dir_handle* dir, fat_dirent* entry)
{
    return fat_dir_read_checked(dir, entry) == 1 ? 1 : 0;
}

int fat_dir_read_checked(fat_dir_handle* dir, fat_dirent* entry)
{
    struct first_entry : fat_dir_visitor {
        bool entry(const fat_dirent&) override { return false; }
    } first;
    return fat_dir_walk(dir, entry, first);
}

namespace {

struct walk_state {
    fat_dir_read_state decode;
    const fat_dir_handle* dir;
    fat_dir_visitor* visit;
    const char* wanted;
    bool stopped;
};

// Decodes one slot; after each complete entry the decoding starts afresh,
// as a new fat_dir_read call would.
int walk_slot(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& w = *static_cast<walk_state*>(user);
    w.visit->slot(w.dir->clusters_walked, offset, chunk);
    // An 8.3 entry of its own, not ending a long name, that does not carry
    // the one name the visitor wants is passed over without decoding it.
    if (w.wanted && !w.decode.run_under_way && !fat_slot_is_free(chunk[0]) &&
        chunk[11] != FAT_ATTR_LONG_NAME && !fat_short_name_is(chunk, w.wanted)) {
        w.decode.bytes_read += FAT_SLOT_BYTES;
        return 1;
    }
    if (fat_entry_decode(chunk, offset, &w.decode))
        return 1;
    if (!w.visit->entry(*w.decode.entry)) {
        w.stopped = true;
        return 0;
    }
    // The entry itself is cleared by the decoding of the next one.
    w.decode.checksum = 0;
    w.decode.complete = 0;
    w.decode.run_under_way = 0;
    return 1;
}

}  // namespace

int fat_dir_walk(fat_dir_handle* dir, fat_dirent* entry, fat_dir_visitor& visit)
{
    if (!dir || !entry || !dir->vol)
        return -1;
    const fat_volume* vol = dir->vol;
    bool fixed_root = fat_is_fixed_root(vol, dir->entry.first_cluster);
    uint32_t region = fixed_root ? fat_root_region_bytes(vol) : vol->bytes_per_cluster;
    if (dir->next_offset >= region) {
        rewind(dir);
        return 0;
    }

    *entry = fat_dirent{};
    walk_state walk{{entry, 0, 0, 0, 0}, dir, &visit, visit.wanted_name(), false};
    uint32_t cluster = fixed_root ? 0 : fat_dir_start_cluster(vol, dir->next_cluster);
    uint32_t offset = dir->next_offset;
    if (!fixed_root && !fat_cluster_valid(vol, cluster)) {
        rewind(dir);
        return 0;
    }
    auto keep_position = [&] {
        dir->next_cluster = cluster;
        dir->next_offset = static_cast<uint16_t>(offset);
        return 1;
    };

    for (;;) {
        uint64_t at = fixed_root ? vol->root_start + offset
                                 : fat_cluster_to_offset(vol, cluster) + offset;
        uint8_t chunk[FAT_SLOT_BYTES];
        walk.decode.bytes_read = 0;
        if (!vol->part->read_interval(at, chunk, FAT_SLOT_BYTES, region - offset, walk_slot,
                                      &walk) ||
            walk.decode.bytes_read == 0)
            return -1;
        offset += walk.decode.bytes_read;
        if (offset < region) {
            if (walk.stopped)
                return keep_position();
            continue;
        }
        uint32_t next = 0;
        if (!fixed_root && !next_dir_cluster(dir, cluster, next))
            return -1;
        if (next == 0) {
            if (!walk.stopped) {
                rewind(dir);
                return 0;
            }
            cluster = 0;  // with offset at the region's end: the next call ends
            return keep_position();
        }
        cluster = next;
        offset = 0;
        if (walk.stopped)
            return keep_position();
    }
}

int fat_dir_rewind(fat_dir_handle* dir)
{
    if (!dir)
        return 0;
    rewind(dir);
    return 1;
}
