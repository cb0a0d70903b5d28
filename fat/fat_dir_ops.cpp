// Create, delete, move and make directory.
#include <cstring>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

namespace {

constexpr uint8_t DOTDOT_NAME[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Whether the long name of the set at `offset` is longer than a fat_dirent
// holds. The set's first slot is then its last long entry (sequence N), with
// the characters from (N - 1) × 13 on.
fat_result<bool> long_name_is_cut(const fat_volume* vol, uint64_t offset)
{
    fat_slot first;
    if (!vol->part->read(offset, first.data(), FAT_SLOT_BYTES))
        return fat_status::io_error;
    if (first[11] != FAT_ATTR_LONG_NAME || (first[0] & 0x40) == 0)
        return false;
    size_t length = size_t{(first[0] & 0x3Fu) - 1u} * FAT_LFN_CHAR_POS.size();
    for (uint8_t at : FAT_LFN_CHAR_POS) {
        if (first[at] == 0 && first[at + 1] == 0)
            break;
        ++length;
    }
    return length > FAT_NAME_CHARS;
}

// Marks byte 0 of each slot of the entry set at `offset` with 0xE5, up to
// and including its short entry, following the directory's chain. corrupt
// when the set ends before a short entry.
fat_status mark_deleted(const fat_volume* vol, uint64_t offset,
                        write_phase phase = write_phase::reference)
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

// The device offset of the ".." slot of a directory's first cluster, read
// into `b`; corrupt when the directory has no cluster or no such slot.
fat_result<uint64_t> read_dotdot(const fat_volume* vol, uint32_t dir_cluster,
                                 uint8_t (&b)[FAT_SLOT_BYTES])
{
    if (!fat_cluster_valid(vol, dir_cluster))
        return fat_status::corrupt;
    uint64_t offset = fat_cluster_to_offset(vol, dir_cluster) + FAT_SLOT_BYTES;
    if (!vol->part->read(offset, b, FAT_SLOT_BYTES))
        return fat_status::io_error;
    if (memcmp(b, DOTDOT_NAME, 11) != 0)
        return fat_status::corrupt;
    return offset;
}

// Whether the directory whose first cluster is `dir_cluster` is `ancestor`
// or lies inside it, found by climbing the ".." entries; a failed read must
// not pass for "not inside". corrupt (and false) when the climb breaks off
// before the root: a directory without "..", ".." entries that loop.
fat_result<bool> lies_within(const fat_volume* vol, uint32_t dir_cluster, uint32_t ancestor)
{
    uint32_t cluster = fat_parent_link(vol, dir_cluster);
    for (uint32_t steps = 0; cluster != 0 && steps < fat_entry_count(vol); ++steps) {
        if (cluster == ancestor)
            return true;
        uint8_t b[FAT_SLOT_BYTES];
        fat_result<uint64_t> dotdot = read_dotdot(vol, cluster, b);
        if (dotdot.status != fat_status::ok)
            return dotdot.status;
        cluster = fat_slot_first_cluster(b);
    }
    return cluster == 0 ? fat_result<bool>(false) : fat_status::corrupt;
}

// A directory moved to another parent gets its ".." pointed at `parent`
// (as fat_parent_link gives it): ok with what it pointed at, so that a move
// taken back can point it back. A file, or a directory without "..", has
// nothing to point: ok with `parent`.
fat_result<uint32_t> relink_dotdot(const fat_volume* vol, const fat_dirent& moved, uint32_t parent)
{
    if (!fat_is_directory(moved))
        return parent;
    uint8_t b[FAT_SLOT_BYTES];
    fat_result<uint64_t> offset = read_dotdot(vol, moved.first_cluster, b);
    if (offset.status == fat_status::io_error)
        return fat_status::io_error;
    if (offset.status != fat_status::ok)
        return parent;
    uint32_t was = fat_slot_first_cluster(b);
    if (was == parent)
        return was;
    fat_slot_set_first_cluster(b, parent);
    part_enter_phase(vol->part, write_phase::reference);
    if (!fat_write(vol->part, offset.value, b, FAT_SLOT_BYTES))
        return fat_status::io_error;
    return was;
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

// fat_file_create, where the entry set at `passed_over` (not 0) does not
// count as having the name, and a new set takes the attributes, first
// cluster and size of `as` (when not null).
uint8_t create_file(fat_dir_handle* dir, const char* name, fat_dirent* entry, uint64_t passed_over,
                    const fat_dirent* as)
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

}  // namespace

// The name is looked for, and the slots a new entry set would take and the
// 8.3 names taken are noted, in one pass over the directory.
uint8_t fat_file_create(fat_dir_handle* dir, const char* name, fat_dirent* entry)
{
    return create_file(dir, name, entry, 0, nullptr);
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
    if (mark_deleted(vol, entry->entry_offset) != fat_status::ok)
        return 0;
    if (entry->first_cluster == 0)
        return 1;
    return fat_free_clusters(vol, entry->first_cluster) ? 1 : 0;
}

// A move onto an existing name is refused, unless that entry is the moved
// one itself: under the very same name nothing needs to change, and a name
// that differs in case only is a rename. The moved entry is never lost.
uint8_t fat_file_move(fat_volume* vol, fat_dirent* entry, fat_dir_handle* dest,
                      const char* new_name)
{
    if (!vol || !entry || !dest || dest->vol != vol || entry->entry_offset == 0 ||
        (new_name && !*new_name) || fat_is_dot_name(entry->name) ||
        fat_entry_is_open(vol, entry->entry_offset))
        return 0;
    if (!new_name) {
        // Its name, cut to what an entry holds, would rename the file.
        fat_result<bool> cut = long_name_is_cut(vol, entry->entry_offset);
        if (cut.status != fat_status::ok || cut.value)
            return 0;
    }
    if (fat_is_directory(*entry)) {
        // A climb that breaks off does not refuse the move.
        fat_result<bool> inside = lies_within(vol, dest->entry.first_cluster, entry->first_cluster);
        if (inside.status == fat_status::io_error || inside.value)
            return 0;
    }

    fat_dirent moved = *entry;
    fat_dirent created;
    const char* name = new_name ? new_name : moved.name;
    // The new set is written once, with the moved entry's fields: within
    // one phase no slot is written twice (R1), so a cut never leaves it as
    // an empty file.
    uint8_t made = create_file(dest, name, &created, 0, &moved);
    bool itself = made == 2 && created.entry_offset == moved.entry_offset;
    if (itself && fat_stored_name(name) == created.name)
        return 1;
    if (itself)
        made = create_file(dest, name, &created, moved.entry_offset, &moved);
    if (made != 1)
        return 0;

    fat_result<uint32_t> old_parent =
        relink_dotdot(vol, moved, fat_parent_link(vol, dest->entry.first_cluster));
    if (old_parent.status != fat_status::ok) {
        static_cast<void>(mark_deleted(vol, created.entry_offset));  // 0 all the same
        return 0;
    }
    entry->first_cluster = 0;  // the clusters now belong to the new entry
    // Released last: a power cut before it leaves the file under both
    // names, never under none.
    if (mark_deleted(vol, moved.entry_offset, write_phase::release) != fat_status::ok) {
        // Two entries must not name one chain: the new one is taken back,
        // and the directory's ".." with it.
        if (mark_deleted(vol, created.entry_offset) == fat_status::ok) {
            entry->first_cluster = moved.first_cluster;
            relink_dotdot(vol, moved, old_parent.value);
        }
        return 0;
    }
    *entry = created;
    return 1;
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
        if (!indexed || !fat_dir_index_holds(parent))
            return search.picker.tail(cluster);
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
