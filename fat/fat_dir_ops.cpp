// Create, delete, move and make directory.
#include <cstring>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

fat_status fat_mark_deleted(const fat_volume* vol, uint64_t offset, write_phase phase)
{
    part_enter_phase(vol->part, phase);
    for (unsigned n = 0; offset && n < FAT_MAX_SET_SLOTS; ++n) {
        uint8_t head[12];
        if (!vol->part->read(offset, head, sizeof head))
            return fat_status::io_error;
        head[0] = FAT_SLOT_DELETED;
        if (!fat_write(vol->part, offset, head, sizeof head)) {
            fat_dir_index_drop();
            return fat_status::io_error;
        }
        fat_dir_index_note_freed(vol, offset);
        if (head[11] != FAT_ATTR_LONG_NAME)
            return fat_status::ok;
        fat_result<uint64_t> next = fat_dir_next_slot(vol, offset);
        if (next.status == fat_status::io_error)
            return fat_status::io_error;
        offset = next.value;  // 0 where the directory ends: the set is broken
    }
    return fat_status::corrupt;
}

namespace {

// Whether a directory holds nothing but "." and ".."; a failed read must not
// pass for "empty". A chain that breaks off ends the directory there.
fat_result<bool> directory_is_empty(fat_volume* vol, const fat_dirent& dir_entry)
{
    // A handle of its own, outside the pool: deleting must work while both
    // pooled handles are open.
    fat_dir_handle dir{vol, dir_entry, dir_entry.first_cluster, 0, 0};
    fat_dirent e;
    for (;;) {
        fat_status got = fat_dir_read_checked(&dir, &e);
        if (got == fat_status::io_error)
            return got;
        if (got != fat_status::ok)
            return true;
        if (!fat_is_dot_name(e.name))
            return false;
    }
}

// Writes ".", ".." and the parent's entry of a new directory at `cluster`,
// the latter with the 8.3 name of this tail. The new cluster is filled
// before anything refers to it. A failure is the slot search's or the
// writer's.
fat_status write_new_directory(fat_dir_handle* parent, const char* name, uint32_t cluster,
                               unsigned tail, fat_dirent* entry)
{
    fat_volume* vol = parent->vol;
    *entry = fat_dirent{};
    entry->attributes = FAT_ATTR_DIRECTORY;
    strcpy(entry->name, ".");
    entry->first_cluster = cluster;
    entry->entry_offset = fat_cluster_to_offset(vol, cluster);
    fat_status written =
        fat_entry_write_with(vol, entry, {.phase = write_phase::allocate, .fresh = true});
    if (written != fat_status::ok)
        return written;
    strcpy(entry->name, "..");
    entry->first_cluster = fat_parent_link(vol, parent->entry.first_cluster);
    entry->entry_offset += FAT_SLOT_BYTES;
    written = fat_entry_write_with(vol, entry, {.phase = write_phase::allocate, .fresh = true});
    if (written != fat_status::ok)
        return written;
    fat_set_stored_name(*entry, name);
    entry->first_cluster = cluster;
    fat_result<uint64_t> slot = fat_find_entry_slot_checked(vol, parent, entry->name);
    entry->entry_offset = slot.value;
    if (slot.status != fat_status::ok)
        return slot.status;
    return fat_entry_write_with(vol, entry, {.tail = tail});
}

// A new entry named `name`, with the attributes, first cluster and size of
// `as` when given, else an empty file's.
void new_entry(fat_dirent& entry, const char* name, const fat_dirent* as)
{
    entry = fat_dirent{};
    if (as) {
        entry.attributes = as->attributes;
        entry.first_cluster = as->first_cluster;
        entry.size = as->size;
    }
    fat_set_stored_name(entry, name);
}

// create_file through the directory's index: no walk.
uint8_t create_indexed(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                       uint64_t passed_over, const fat_dirent* as,
                       const fat_short_name_picker& picker)
{
    fat_status found = fat_dir_index_find(name, entry, passed_over);
    if (found == fat_status::ok)
        return 2;
    if (found != fat_status::end) {
        fat_dir_index_drop();
        return 0;
    }
    new_entry(*entry, name, as);
    fat_result<uint64_t> slot = fat_dir_index_slot(dir->vol, lfn_entry_count(entry->name) + 1);
    entry->entry_offset = slot.value;
    if (slot.status != fat_status::ok)
        return 0;
    fat_result<unsigned> tail = fat_dir_index_tail(picker, 0);
    if (tail.status != fat_status::ok) {
        fat_dir_index_drop();
        return 0;
    }
    return fat_entry_write_with(dir->vol, entry, {.tail = tail.value}) == fat_status::ok ? 1 : 0;
}

}  // namespace

uint8_t fat_create_entry(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                         uint64_t passed_over, const fat_dirent* as)
{
    if (!dir || !dir->vol || !name || !fat_name_is_valid(name) || !entry)
        return 0;
    fat_new_name_search search(name);
    fat_status indexed = fat_dir_index_ready(dir);
    if (indexed == fat_status::ok)
        return create_indexed(dir, name, entry, passed_over, as, search.picker);
    if (indexed == fat_status::io_error)
        return 0;
    fat_status found = fat_search_new_name(dir, name, entry, search, passed_over);
    if (found == fat_status::ok)
        return 2;
    if (found != fat_status::end)
        return 0;
    new_entry(*entry, name, as);
    fat_result<uint64_t> slot = search.finder.find(dir, entry->name);
    entry->entry_offset = slot.value;
    if (slot.status != fat_status::ok)
        return 0;
    return fat_entry_write_with(dir->vol, entry, {.tail = search.picker.tail(0)}) == fat_status::ok
               ? 1
               : 0;
}

// The name is looked for, and the slots a new entry set would take and the
// 8.3 names taken are noted, in one pass over the directory.
uint8_t fat_file_create(fat_dir_handle* dir, const char* name, fat_dirent* entry)
{
    return fat_create_entry(dir, name, entry, 0, nullptr);
}

// A directory is deleted only when it holds nothing but "." and "..", so no
// clusters are left unreachable; "." and ".." themselves are never deleted.
uint8_t fat_file_delete(fat_volume* vol, const fat_dirent* entry)
{
    if (!vol || !entry || entry->entry_offset == 0 || fat_is_dot_name(entry->name) ||
        fat_entry_is_open(vol, entry->entry_offset))
        return 0;
    if (fat_is_directory(*entry)) {
        fat_result<bool> empty = directory_is_empty(vol, *entry);
        if (empty.status != fat_status::ok || !empty.value)
            return 0;
    }
    if (fat_mark_deleted(vol, entry->entry_offset, write_phase::reference) != fat_status::ok)
        return 0;
    if (entry->first_cluster == 0)
        return 1;
    return fat_free_clusters(vol, entry->first_cluster) ? 1 : 0;
}

uint8_t fat_dir_create(fat_dir_handle* parent, const char* name, fat_dirent* entry)
{
    if (!parent || !parent->vol || !name || !fat_name_is_valid(name) || !entry)
        return 0;
    fat_new_name_search search(name);
    fat_status ready = fat_dir_index_ready(parent);
    if (ready == fat_status::io_error)
        return 0;
    bool indexed = ready == fat_status::ok;
    fat_status found = indexed ? fat_dir_index_find(name, entry, 0)
                               : fat_search_new_name(parent, name, entry, search);
    if (found != fat_status::end)
        return 0;
    uint32_t cluster = fat_grow_chain(parent->vol, 0, 1);
    if (cluster == 0)
        return 0;
    auto tail_for = [&]() -> fat_result<unsigned> {
        if (!indexed)
            return search.picker.tail(cluster);
        // The picker saw no names of its own: without the index, no tail.
        if (!fat_dir_index_holds(parent))
            return fat_status::corrupt;
        fat_result<unsigned> tail = fat_dir_index_tail(search.picker, cluster);
        if (tail.status != fat_status::ok)
            fat_dir_index_drop();
        return tail;
    };
    fat_result<unsigned> tail = 0u;
    if (fat_zero_cluster_from(parent->vol, cluster, 2 * FAT_SLOT_BYTES) != fat_status::ok ||
        (tail = tail_for()).status != fat_status::ok ||
        write_new_directory(parent, name, cluster, tail.value, entry) != fat_status::ok) {
        fat_free_clusters(parent->vol, cluster);
        return 0;
    }
    return 1;
}
