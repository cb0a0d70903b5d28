// Directory entry writing and the search for free slots.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_print.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

namespace {

// The line of every entry set write: where its short entry goes, and after
// how many long entries.
void print_set_write(uint64_t short_offset, unsigned long_count)
{
    fat_printf("lfn write offset:%ld lfn_entry_count:%d\n", long{fat_print_value(short_offset)},
               static_cast<int>(long_count));
}

fat_status write_set(const fat_volume* vol, const fat_dirent* entry,
                     const fat_entry_write_options& options);

fat_status write_slot(const fat_volume* vol, uint64_t offset, const fat_slot& b)
{
    return fat_write(vol->part, offset, b.data(), FAT_SLOT_BYTES) ? fat_status::ok
                                                                  : fat_status::io_error;
}

// An entry set as it lies on the card, read from its first slot.
struct stored_set {
    uint64_t short_offset = 0;
    unsigned long_count = 0;
    fat_slot short_entry{};
    // Its long entries hold `name` exactly as fat_entry_write writes it,
    // with the checksum of its short entry.
    bool holds_name = true;
};

// Follows the set from `offset` to its short entry, the first slot that is
// not a long entry, along the directory's chain. corrupt when a free slot
// or the chain's end comes first.
fat_result<stored_set> read_stored_set(const fat_volume* vol, uint64_t offset, const char* name)
{
    stored_set set;
    std::string_view stored = fat_stored_name(name);
    unsigned count = lfn_entry_count(name);
    uint8_t checksum = 0;
    for (; offset && set.long_count < FAT_MAX_SET_SLOTS; ++set.long_count) {
        fat_slot b;
        if (!vol->part->read(offset, b.data(), FAT_SLOT_BYTES))
            return fat_status::io_error;
        if (fat_slot_is_free(b[0]))
            return fat_status::corrupt;
        if (b[11] != FAT_ATTR_LONG_NAME) {
            set.short_offset = offset;
            set.short_entry = b;
            set.holds_name = set.holds_name &&
                             (set.long_count == 0 || fat_short_name_checksum(b.data()) == checksum);
            return set;
        }
        if (set.long_count == 0)
            checksum = b[13];
        unsigned seq = count - set.long_count;
        set.holds_name = set.holds_name && set.long_count < count && b[13] == checksum &&
                         b == fat_make_long_entry(stored, seq, count, checksum);
        fat_result<uint64_t> next = fat_dir_next_slot(vol, offset);
        if (next.status == fat_status::io_error)
            return fat_status::io_error;
        offset = next.value;  // 0 where the directory ends: the set is broken
    }
    return fat_status::corrupt;
}

// A set of another shape or name than this library writes (an 8.3 entry
// without long entries, a long name cut when read or holding characters
// beyond ASCII, a checksum that does not match): only its short entry is
// updated, at its own slot, and its name stays as it is.
fat_status rewrite_short_entry(const fat_volume* vol, const fat_dirent& e, const stored_set& set,
                               write_phase phase)
{
    fat_slot b = set.short_entry;
    fat_slot_store_fields(b.data(), e);
    print_set_write(set.short_offset, 0);
    part_enter_phase(vol->part, phase);
    return write_slot(vol, set.short_offset, b);
}

// End markers (0x00) in a run of free slots dropped at a cluster's end
// become deleted slots (0xE5): other systems stop reading a directory at an
// end marker and would miss the entries placed after it.
fat_status unmark_dropped_run(const fat_volume* vol, uint64_t run_start, uint32_t end_markers)
{
    const uint8_t deleted = FAT_SLOT_DELETED;
    part_enter_phase(vol->part, write_phase::allocate);
    for (unsigned i = 0; end_markers; ++i, end_markers >>= 1) {
        if ((end_markers & 1) == 0)
            continue;
        uint64_t at = run_start + i * FAT_SLOT_BYTES;
        if (!fat_write(vol->part, at, &deleted, 1)) {
            fat_dir_index_drop();
            return fat_status::io_error;
        }
        fat_dir_index_note_freed(vol, at, true);
    }
    return fat_status::ok;
}

// First slot of a run of `needed` free slots in [start, start + bytes); end
// when there is none.
fat_result<uint64_t> find_free_run(const fat_volume* vol, uint64_t start, uint32_t bytes,
                                   unsigned needed, bool unmark_dropped)
{
    uint64_t run_start = 0;
    unsigned run = 0;
    uint32_t end_markers = 0;  // bit i: slot i of the run holds 0x00
    for (uint32_t at = 0; at + FAT_SLOT_BYTES <= bytes; at += FAT_SLOT_BYTES) {
        uint8_t first = 0;
        if (!vol->part->read(start + at, &first, 1))
            return fat_status::io_error;
        if (!fat_slot_is_free(first)) {
            run = 0;
            end_markers = 0;
            continue;
        }
        if (run == 0)
            run_start = start + at;
        if (first == 0x00)
            end_markers |= 1u << run;
        if (++run == needed)
            return run_start;
    }
    if (unmark_dropped && run > 0 &&
        unmark_dropped_run(vol, run_start, end_markers) != fat_status::ok)
        return fat_status::io_error;
    return fat_status::end;
}

}  // namespace

unsigned lfn_entry_count(const char* name)
{
    if (!name || fat_is_dot_name(name))
        return 0;
    return static_cast<unsigned>((fat_stored_name(name).size() + 12) / 13);
}

uint8_t fat_entry_write(const fat_volume* vol, const fat_dirent* entry)
{
    if (!vol || !entry)
        return 0;
    return fat_entry_write_with(vol, entry, {}) == fat_status::ok ? 1 : 0;
}

// A set that already occupies its slots is rewritten whole only when it has
// exactly the shape and long name written here, and even then keeps its 8.3
// name, which was unique when the set was made: no neighbouring entry is
// ever overwritten and no name changed.
fat_status fat_entry_write_with(const fat_volume* vol, const fat_dirent* entry,
                                const fat_entry_write_options& options)
{
    // An entry made a long-name slot by its attributes is no entry any more.
    if (entry->attributes == FAT_ATTR_LONG_NAME)
        fat_dir_index_drop();
    fat_status written = write_set(vol, entry, options);
    if (written != fat_status::ok)
        fat_dir_index_drop();
    return written;
}

namespace {

fat_status write_set(const fat_volume* vol, const fat_dirent* entry,
                     const fat_entry_write_options& options)
{
    if (entry->entry_offset == 0)
        return fat_status::corrupt;  // no entry set lies there
    unsigned count = lfn_entry_count(entry->name);
    uint64_t short_offset = entry->entry_offset + uint64_t{count} * FAT_SLOT_BYTES;

    uint8_t first = 0;
    if (!options.fresh && !vol->part->read(entry->entry_offset, &first, 1))
        return fat_status::io_error;
    bool new_set = options.fresh || fat_slot_is_free(first);
    fat_slot short_entry;
    if (new_set) {
        short_entry = fat_make_short_entry(*entry, options.tail);
    } else {
        fat_result<stored_set> stored = read_stored_set(vol, entry->entry_offset, entry->name);
        if (stored.status != fat_status::ok)
            return stored.status;
        const stored_set& set = stored.value;
        if (set.short_offset != short_offset || set.long_count != count || !set.holds_name)
            return rewrite_short_entry(vol, *entry, set, options.phase);
        short_entry = set.short_entry;
        fat_slot_store_fields(short_entry.data(), *entry);
    }

    print_set_write(short_offset, count);
    part_enter_phase(vol->part, options.phase);
    // A new set is written long entries first, so its short entry, which
    // makes the set exist, comes last: a failure leaves no entry behind
    // that names clusters its caller gives back. In place, the short entry
    // goes first, so a failure keeps the old size and clusters whole.
    if (!new_set && write_slot(vol, short_offset, short_entry) != fat_status::ok)
        return fat_status::io_error;
    uint8_t checksum = fat_short_name_checksum(short_entry.data());
    std::string_view name = fat_stored_name(entry->name);
    uint64_t offset = entry->entry_offset;
    // A long entry not written leaves the name wrong: that is a failure too.
    bool written = true;
    for (unsigned seq = count; seq >= 1; --seq, offset += FAT_SLOT_BYTES) {
        fat_slot b = fat_make_long_entry(name, seq, count, checksum);
        fat_printf("lfn2 offset:%d\n", fat_print_value(offset));
        written = written && fat_write(vol->part, offset, b.data(), FAT_SLOT_BYTES);
    }
    if (!written)
        return fat_status::io_error;
    if (!new_set)
        return fat_status::ok;
    if (write_slot(vol, short_offset, short_entry) != fat_status::ok)
        return fat_status::io_error;
    fat_dir_index_note_set(vol, entry->entry_offset, count + 1, name.data(), short_entry.data());
    return fat_status::ok;
}

}  // namespace

namespace {

// The search through a directory's chain from `cluster`, the `steps`-th of
// the chain.
fat_result<uint64_t> find_slot_in_chain(fat_volume* vol, uint32_t cluster, uint32_t steps,
                                        unsigned needed)
{
    if (needed * FAT_SLOT_BYTES > vol->bytes_per_cluster)
        return fat_status::end;  // no cluster holds the set
    if (!fat_cluster_valid(vol, cluster))
        return fat_status::corrupt;
    // A chain that loops never ends; it is given up where the longest
    // directory would end.
    for (; steps < fat_dir_max_clusters(vol); ++steps) {
        fat_result<uint64_t> found = find_free_run(vol, fat_cluster_to_offset(vol, cluster),
                                                   vol->bytes_per_cluster, needed, true);
        if (found.status != fat_status::end)
            return found;
        fat_result<uint32_t> next = fat_next_cluster_checked(vol, cluster);
        if (next.status == fat_status::io_error)
            return fat_status::io_error;  // not the chain's end: growing here would cut it
        // A broken link is overwritten, as the chain's end would be.
        if (next.status != fat_status::ok)
            return fat_dir_grow(vol, cluster);
        cluster = next.value;
    }
    return fat_status::corrupt;  // longer than any directory: it loops
}

}  // namespace

uint64_t fat_find_entry_slot(fat_volume* vol, const fat_dir_handle* dir, const char* name)
{
    if (!vol || !dir || !name)
        return 0;
    return fat_find_entry_slot_checked(vol, dir, name).value;
}

fat_result<uint64_t> fat_find_entry_slot_checked(fat_volume* vol, const fat_dir_handle* dir,
                                                 const char* name)
{
    unsigned needed = lfn_entry_count(name) + 1;
    if (fat_dir_index_holds(dir))
        return fat_dir_index_slot(vol, needed);
    if (fat_is_fixed_root(vol, dir->entry.first_cluster))
        return find_free_run(vol, vol->root_start, fat_root_region_bytes(vol), needed, false);
    return find_slot_in_chain(vol, fat_dir_start_cluster(vol, dir->entry.first_cluster), 0, needed);
}

// Whether the slot ends the search before it is looked at; else notes where
// the slot lies.
bool fat_slot_finder::stops_at(uint32_t cluster_index, uint64_t offset)
{
    if (done_)
        return true;
    if (!seen_any_) {
        seen_any_ = true;
        first_index_ = index_ = cluster_index;
        first_offset_ = offset;
    } else if (cluster_index != index_) {
        // A cluster left with free slots at its end is where the search
        // marks them: it must go on from there. Otherwise no run is open.
        if (run_ > 0) {
            done_ = true;
            return true;
        }
        index_ = cluster_index;
    }
    return false;
}

void fat_slot_finder::used_slots(uint32_t cluster_index, uint64_t offset, uint32_t count)
{
    if (count == 0 || stops_at(cluster_index, offset))
        return;
    last_offset_ = offset + uint64_t{count - 1} * FAT_SLOT_BYTES;
    run_ = 0;
}

void fat_slot_finder::free_slots(uint32_t cluster_index, uint64_t offset, uint32_t count)
{
    if (count == 0 || stops_at(cluster_index, offset))
        return;
    if (run_ == 0)
        run_start_ = offset;
    uint32_t taken = std::min(count, needed_ - run_);
    run_ += taken;
    last_offset_ = offset + uint64_t{taken - 1} * FAT_SLOT_BYTES;
    if (run_ == needed_) {
        found_ = run_start_;
        done_ = true;
    }
}

bool fat_slot_finder::seen_from_start(const fat_volume* vol, const fat_dir_handle* dir) const
{
    if (!seen_any_ || first_index_ != 0)
        return false;
    if (fat_is_fixed_root(vol, dir->entry.first_cluster))
        return first_offset_ == vol->root_start;
    uint32_t start = fat_dir_start_cluster(vol, dir->entry.first_cluster);
    return fat_cluster_valid(vol, start) && first_offset_ == fat_cluster_to_offset(vol, start);
}

fat_result<uint64_t> fat_slot_finder::find(const fat_dir_handle* dir, const char* name) const
{
    fat_volume* vol = dir->vol;
    if (!seen_from_start(vol, dir))
        return fat_find_entry_slot_checked(vol, dir, name);
    if (found_)
        return found_;
    if (fat_is_fixed_root(vol, dir->entry.first_cluster))
        return fat_status::end;  // the whole region was seen: no run fits
    auto cluster =
        static_cast<uint32_t>((last_offset_ - vol->data_start) / vol->bytes_per_cluster + 2);
    return find_slot_in_chain(vol, cluster, index_, needed_);
}
