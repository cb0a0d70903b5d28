// Move: a file or directory to another directory or another name.
#include <cstring>

#include "fat/fat.h"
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

}  // namespace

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
    uint8_t made = fat_create_entry(dest, name, &created, 0, &moved);
    bool itself = made == 2 && created.entry_offset == moved.entry_offset;
    if (itself && fat_stored_name(name) == created.name)
        return 1;
    if (itself)
        made = fat_create_entry(dest, name, &created, moved.entry_offset, &moved);
    if (made != 1)
        return 0;

    fat_result<uint32_t> old_parent =
        relink_dotdot(vol, moved, fat_parent_link(vol, dest->entry.first_cluster));
    if (old_parent.status != fat_status::ok) {
        static_cast<void>(
            fat_mark_deleted(vol, created.entry_offset, write_phase::reference));  // 0 all the same
        return 0;
    }
    entry->first_cluster = 0;  // the clusters now belong to the new entry
    // Released last: a power cut before it leaves the file under both
    // names, never under none.
    if (fat_mark_deleted(vol, moved.entry_offset, write_phase::release) != fat_status::ok) {
        // Two entries must not name one chain: the new one is taken back,
        // and the directory's ".." with it.
        if (fat_mark_deleted(vol, created.entry_offset, write_phase::reference) == fat_status::ok) {
            entry->first_cluster = moved.first_cluster;
            relink_dotdot(vol, moved, old_parent.value);
        }
        return 0;
    }
    *entry = created;
    return 1;
}
