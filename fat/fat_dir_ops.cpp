// Create, delete, move and make directory.
#include <cstring>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"

namespace {

constexpr uint8_t DOTDOT_NAME[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

enum class lookup { found, absent, failed };

// Looks for an entry with the stored form of `name` from the handle's
// position, into `entry`; the handle is then rewound. A failed read is not
// taken for the end: the name may lie beyond it. A finder, when given,
// follows the slots on the way.
lookup find_stored_name(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                        fat_slot_finder* finder = nullptr)
{
    struct by_name final : fat_dir_visitor {
        by_name(const char* name, fat_slot_finder* finder) : name(name), finder(finder) {}
        void slot(uint32_t cluster_index, uint64_t offset, uint8_t first_byte) override
        {
            if (finder)
                finder->slot(cluster_index, offset, first_byte);
        }
        const char* wanted_name() override { return name; }
        bool entry(const fat_dirent& e) override { return !fat_same_stored_name(e.name, name); }
        const char* name;
        fat_slot_finder* finder;
    } visit(name, finder);
    int got = fat_dir_walk(dir, entry, visit);
    if (got == 0)
        return lookup::absent;  // the walk's end rewinds
    fat_dir_rewind(dir);
    return got == 1 ? lookup::found : lookup::failed;
}

// Marks byte 0 of each slot of the entry set at `offset` with 0xE5, up to
// and including its short entry, following the directory's chain.
bool mark_deleted(const fat_volume* vol, uint64_t offset,
                  write_phase phase = write_phase::reference)
{
    part_enter_phase(vol->part, phase);
    for (unsigned n = 0; offset && n < FAT_MAX_SET_SLOTS; ++n) {
        uint8_t head[12];
        if (!vol->part->read(offset, head, sizeof head))
            return false;
        head[0] = FAT_SLOT_DELETED;
        if (!vol->part->write(offset, head, sizeof head))
            return false;
        if (head[11] != FAT_ATTR_LONG_NAME)
            return true;
        offset = fat_dir_next_slot(vol, offset);
    }
    return false;
}

bool directory_is_empty(const fat_volume* vol, const fat_dirent& dir_entry)
{
    // A handle of its own, outside the pool: deleting must work while both
    // pooled handles are open. Reading does not change the volume.
    fat_dir_handle dir{const_cast<fat_volume*>(vol), dir_entry, dir_entry.first_cluster, 0, 0};
    fat_dirent e;
    while (fat_dir_read(&dir, &e)) {
        if (!fat_is_dot_name(e.name))
            return false;
    }
    return true;
}

// The ".." slot of a directory's first cluster, read into `b`; 0 when the
// directory has none.
uint64_t read_dotdot(const fat_volume* vol, uint32_t dir_cluster, uint8_t (&b)[FAT_SLOT_BYTES])
{
    if (!fat_cluster_valid(vol, dir_cluster))
        return 0;
    uint64_t offset = fat_cluster_to_offset(vol, dir_cluster) + FAT_SLOT_BYTES;
    if (!vol->part->read(offset, b, FAT_SLOT_BYTES) || memcmp(b, DOTDOT_NAME, 11) != 0)
        return 0;
    return offset;
}

// Whether the directory whose first cluster is `dir_cluster` is `ancestor`
// or lies inside it, found by climbing the ".." entries.
bool lies_within(const fat_volume* vol, uint32_t dir_cluster, uint32_t ancestor)
{
    uint32_t cluster = fat_parent_link(vol, dir_cluster);
    for (uint32_t steps = 0; cluster != 0 && steps < fat_entry_count(vol); ++steps) {
        if (cluster == ancestor)
            return true;
        uint8_t b[FAT_SLOT_BYTES];
        if (!read_dotdot(vol, cluster, b))
            return false;
        cluster = fat_slot_first_cluster(b);
    }
    return false;
}

// A directory moved to another parent gets its ".." pointed there.
bool relink_dotdot(const fat_volume* vol, const fat_dirent& moved, const fat_dir_handle& dest)
{
    uint8_t b[FAT_SLOT_BYTES];
    uint64_t offset = fat_is_directory(moved) ? read_dotdot(vol, moved.first_cluster, b) : 0;
    uint32_t parent = fat_parent_link(vol, dest.entry.first_cluster);
    if (offset == 0 || fat_slot_first_cluster(b) == parent)
        return true;
    fat_slot_set_first_cluster(b, parent);
    part_enter_phase(vol->part, write_phase::reference);
    return vol->part->write(offset, b, FAT_SLOT_BYTES) != 0;
}

// Writes ".", ".." and the parent's entry of a new directory at `cluster`.
// The new cluster is filled before anything refers to it.
bool write_new_directory(fat_dir_handle* parent, const char* name, uint32_t cluster,
                         fat_dirent* entry)
{
    const fat_volume* vol = parent->vol;
    *entry = fat_dirent{};
    entry->attributes = FAT_ATTR_DIRECTORY;
    strcpy(entry->name, ".");
    entry->first_cluster = cluster;
    entry->entry_offset = fat_cluster_to_offset(vol, cluster);
    if (!fat_entry_write_as(vol, entry, write_phase::allocate))
        return false;
    strcpy(entry->name, "..");
    entry->first_cluster = fat_parent_link(vol, parent->entry.first_cluster);
    entry->entry_offset += FAT_SLOT_BYTES;
    if (!fat_entry_write_as(vol, entry, write_phase::allocate))
        return false;
    fat_set_stored_name(*entry, name);
    entry->first_cluster = cluster;
    entry->entry_offset = fat_find_entry_slot(vol, parent, entry->name);
    return entry->entry_offset != 0 && fat_entry_write(vol, entry);
}

}  // namespace

// The name is looked for, and the slots a new entry set would take are
// noted, in one pass over the directory.
uint8_t fat_file_create(fat_dir_handle* dir, const char* name, fat_dirent* entry)
{
    if (!dir || !dir->vol || !name || !*name || !entry)
        return 0;
    fat_slot_finder finder(lfn_entry_count(name) + 1);
    switch (find_stored_name(dir, name, entry, &finder)) {
    case lookup::found: return 2;
    case lookup::failed: return 0;
    case lookup::absent: break;
    }
    *entry = fat_dirent{};
    fat_set_stored_name(*entry, name);
    entry->entry_offset = finder.find(dir, entry->name);
    if (entry->entry_offset == 0)
        return 0;
    return fat_entry_write(dir->vol, entry) ? 1 : 0;
}

// A directory is deleted only when it holds nothing but "." and "..", so no
// clusters are left unreachable; "." and ".." themselves are never deleted.
uint8_t fat_file_delete(const fat_volume* vol, const fat_dirent* entry)
{
    if (!vol || !entry || entry->entry_offset == 0 || fat_is_dot_name(entry->name))
        return 0;
    if (fat_is_directory(*entry) && !directory_is_empty(vol, *entry))
        return 0;
    if (!mark_deleted(vol, entry->entry_offset))
        return 0;
    if (entry->first_cluster == 0)
        return 1;
    return fat_free_clusters(vol, entry->first_cluster) ? 1 : 0;
}

// A move onto an existing name is refused, unless that entry is the moved
// one itself: then nothing needs to change. The moved entry is never lost.
uint8_t fat_file_move(fat_volume* vol, fat_dirent* entry, fat_dir_handle* dest,
                      const char* new_name)
{
    if (!vol || !entry || !dest || dest->vol != vol || entry->entry_offset == 0 ||
        (new_name && !*new_name) || fat_is_dot_name(entry->name))
        return 0;
    if (fat_is_directory(*entry) &&
        lies_within(vol, dest->entry.first_cluster, entry->first_cluster))
        return 0;

    fat_dirent moved = *entry;
    fat_dirent created;
    uint8_t made = fat_file_create(dest, new_name ? new_name : moved.name, &created);
    if (made != 1)
        return made == 2 && created.entry_offset == moved.entry_offset ? 1 : 0;

    created.attributes = moved.attributes;
    created.first_cluster = moved.first_cluster;
    created.size = moved.size;
    if (!fat_entry_write(vol, &created) || !relink_dotdot(vol, moved, *dest)) {
        mark_deleted(vol, created.entry_offset);
        return 0;
    }
    entry->first_cluster = 0;  // the clusters now belong to the new entry
    // Released last: a power cut before it leaves the file under both
    // names, never under none.
    if (!mark_deleted(vol, moved.entry_offset, write_phase::release)) {
        // Two entries must not name one chain: the new one is taken back.
        if (mark_deleted(vol, created.entry_offset))
            entry->first_cluster = moved.first_cluster;
        return 0;
    }
    *entry = created;
    return 1;
}

uint8_t fat_dir_create(fat_dir_handle* parent, const char* name, fat_dirent* entry)
{
    if (!parent || !parent->vol || !name || !*name || !entry)
        return 0;
    if (find_stored_name(parent, name, entry) != lookup::absent)
        return 0;
    uint32_t cluster = fat_grow_chain(parent->vol, 0, 1);
    if (cluster == 0)
        return 0;
    if (!fat_zero_cluster_checked(parent->vol, cluster) ||
        !write_new_directory(parent, name, cluster, entry)) {
        fat_free_clusters(parent->vol, cluster);
        return 0;
    }
    return 1;
}
