// The directory walk: a directory read in chunks, its slots and entries
// shown to a visitor.
#include <algorithm>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_slot_decoder.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

namespace {

// Next cluster of a directory's chain, as fat_next_cluster_checked gives
// it; end too once the walk is as long as a directory can be (the chain
// loops, or the directory is as long as it may be).
fat_result<uint32_t> next_dir_cluster(fat_dir_handle* dir, uint32_t cluster)
{
    if (++dir->clusters_walked >= fat_dir_max_clusters(dir->vol))
        return fat_status::end;
    return fat_next_cluster_checked(dir->vol, cluster);
}

// The chunk size for a position aligned to a sector but not to a chunk.
constexpr uint32_t WALK_SECTOR_BYTES = 512;

struct walk_state {
    fat_slot_decoder decoder;
    uint32_t bytes_read;  // in this read_interval call
    const fat_dir_handle* dir;
    fat_dir_visitor* visit;
    const char* wanted;
    fat_short_name_filter filter;  // for wanted
    uint32_t chunk_slots;
    bool stopped;
    uint64_t last_chunk;  // offset of the chunk read last
};

// Whether the entry that this short slot completes can be passed over
// unassembled: the visitor wants one name, and the entry cannot answer to
// it. Its long name is known only as one it may be.
bool cannot_be_wanted(walk_state& w, const uint8_t* slot)
{
    return w.wanted && !fat_entry_answers_to(w.wanted, w.filter, slot, [&w](const char* name) {
               return w.decoder.long_name_may_be(name);
           });
}

// Shows the visitor the entry that this short slot completes. False when
// the visitor ends the walk.
bool report_entry(walk_state& w, const uint8_t* slot, uint64_t offset)
{
    if (w.visit->entry(w.decoder.short_slot(slot, offset), slot))
        return true;
    w.stopped = true;
    return false;
}

// The first slot from `from` on that is in use; n when none is. Never-used
// slots, most of a directory, are passed over four at a time.
uint32_t free_run_end(const uint8_t* chunk, uint32_t from, uint32_t n)
{
    auto first = [chunk](uint32_t i) { return chunk[i * FAT_SLOT_BYTES]; };
    uint32_t j = from;
    for (;;) {
        while (j + 4 <= n && (first(j) | first(j + 1) | first(j + 2) | first(j + 3)) == 0)
            j += 4;
        if (j == n || !fat_slot_is_free(first(j)))
            return j;
        ++j;
    }
}

// One chunk of the walk: runs of free slots are passed over by their first
// bytes; runs of slots in use are shown to the visitor before an entry
// completed in them is.
int walk_chunk(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& w = *static_cast<walk_state*>(user);
    w.last_chunk = offset;
    const uint32_t cluster_index = w.dir->clusters_walked;
    const uint32_t n = w.chunk_slots;
    uint32_t shown = 0;  // slots [0, shown) are shown
    auto show_used = [&](uint32_t end) {
        if (end > shown)
            w.visit->used_slots(cluster_index, offset + shown * FAT_SLOT_BYTES,
                                chunk + shown * FAT_SLOT_BYTES, end - shown);
        shown = end;
    };
    auto offset_of = [offset](uint32_t i) { return offset + i * FAT_SLOT_BYTES; };
    for (uint32_t i = 0; i < n;) {
        const uint8_t* slot = chunk + i * FAT_SLOT_BYTES;
        fat_slot_kind kind = fat_slot_decoder::kind_of(slot);
        if (kind == fat_slot_kind::free) {
            show_used(i);
            uint32_t j = free_run_end(chunk, i + 1, n);
            w.visit->free_slots(cluster_index, offset_of(i), slot, j - i);
            shown = j;
            w.decoder.free_slot();
            i = j;
            continue;
        }
        const uint32_t k = i++;
        if (kind == fat_slot_kind::long_part) {
            w.decoder.long_slot(slot, offset_of(k));
            continue;
        }
        if (!cannot_be_wanted(w, slot)) {
            show_used(i);
            if (!report_entry(w, slot, offset_of(k))) {
                w.bytes_read += i * FAT_SLOT_BYTES;
                return 0;
            }
        }
        w.decoder.next_entry();
    }
    show_used(n);
    w.bytes_read += n * FAT_SLOT_BYTES;
    w.decoder.take_pending();  // the buffer is read again
    return 1;
}

// The next read of a walk at device offset `at` with `left` bytes of its
// region to go: the largest chunk size that `at` is aligned to, over as many
// chunks as fit before the next boundary of a larger size.
struct walk_read {
    uint32_t interval;
    uint32_t length;
};
walk_read plan_read(uint64_t at, uint32_t left)
{
    uint32_t bound = FAT_WALK_CHUNK_BYTES * 16;  // no boundary for whole chunks
    for (uint32_t size : {FAT_WALK_CHUNK_BYTES, WALK_SECTOR_BYTES, FAT_SLOT_BYTES}) {
        if (at % size == 0 && left >= size) {
            uint32_t to_bound = static_cast<uint32_t>(bound - at % bound);
            uint32_t length = std::min(left, to_bound);
            return {size, length - length % size};
        }
        bound = size;
    }
    return {FAT_SLOT_BYTES, left};
}

// Reads the walk on from `at`, with `left` bytes of its region to go: from
// the window where it holds `at` (the rest of the chunk read last), else by
// a read_interval call into the window (into a buffer of its own for a walk
// within a walk). False for a failed read.
bool read_chunks(const fat_volume* vol, uint64_t at, uint32_t left, walk_state& walk)
{
    fat_window& window = fat_dir_window;
    if (!fat_windows_kept)
        window.part = nullptr;
    if (window.busy || !fat_windows_kept) {
        uint8_t chunk[FAT_WALK_CHUNK_BYTES];
        walk_read plan = plan_read(at, left);
        walk.chunk_slots = plan.interval / FAT_SLOT_BYTES;
        return vol->part->read_interval(at, chunk, static_cast<uint16_t>(plan.interval),
                                        plan.length, walk_chunk, &walk) &&
               walk.bytes_read != 0;
    }
    window.busy = true;
    bool read = true;
    if (window.holds(vol->part, at, FAT_SLOT_BYTES)) {
        walk.chunk_slots =
            static_cast<uint32_t>(window.offset + window.bytes - at) / FAT_SLOT_BYTES;
        walk_chunk(window.data + (at - window.offset), at, &walk);
    } else {
        walk_read plan = plan_read(at, left);
        walk.chunk_slots = plan.interval / FAT_SLOT_BYTES;
        window.part = nullptr;
        read = vol->part->read_interval(at, window.data, static_cast<uint16_t>(plan.interval),
                                        plan.length, walk_chunk, &walk) &&
               walk.bytes_read != 0;
        if (read) {
            window.part = vol->part;
            window.offset = walk.last_chunk;
            window.bytes = plan.interval;
        }
    }
    window.busy = false;
    return read;
}

}  // namespace

fat_window fat_dir_window;
bool fat_windows_kept = false;

fat_status fat_dir_walk(fat_dir_handle* dir, fat_dirent* entry, fat_dir_visitor& visit)
{
    const fat_volume* vol = dir->vol;
    bool fixed_root = fat_is_fixed_root(vol, dir->entry.first_cluster);
    uint32_t region = fixed_root ? fat_root_region_bytes(vol) : vol->bytes_per_cluster;
    if (dir->next_offset >= region) {
        fat_status ended = dir->next_cluster == 0 ? fat_status::end : fat_status::corrupt;
        fat_dir_rewind(dir);
        return ended;
    }

    // A walk from the start reads afresh; one that goes on reads on from
    // the chunk it stopped in.
    if (dir->next_offset == 0 && dir->next_cluster == dir->entry.first_cluster)
        fat_windows_drop();
    *entry = fat_dirent{};
    const char* wanted = visit.wanted_name();
    walk_state walk{.decoder = fat_slot_decoder(entry, 0, false),
                    .bytes_read = 0,
                    .dir = dir,
                    .visit = &visit,
                    .wanted = wanted,
                    .filter = fat_short_name_filter(wanted ? wanted : ""),
                    .chunk_slots = 0,
                    .stopped = false,
                    .last_chunk = 0};
    uint32_t cluster = fixed_root ? 0 : fat_dir_start_cluster(vol, dir->next_cluster);
    uint32_t offset = dir->next_offset;
    if (!fixed_root && !fat_cluster_valid(vol, cluster)) {
        fat_dir_rewind(dir);
        return fat_status::corrupt;
    }
    auto keep_position = [&] {
        dir->next_cluster = cluster;
        dir->next_offset = static_cast<uint16_t>(offset);
        return fat_status::ok;
    };

    for (;;) {
        uint64_t at =
            fixed_root ? vol->root_start + offset : fat_cluster_to_offset(vol, cluster) + offset;
        walk.bytes_read = 0;
        if (!read_chunks(vol, at, region - offset, walk))
            return fat_status::io_error;
        offset += walk.bytes_read;
        if (offset < region) {
            if (walk.stopped)
                return keep_position();
            continue;
        }
        fat_result<uint32_t> next =
            fixed_root ? fat_result<uint32_t>(fat_status::end) : next_dir_cluster(dir, cluster);
        if (next.status == fat_status::io_error)
            return fat_status::io_error;
        if (next.status != fat_status::ok) {
            if (!walk.stopped) {
                fat_dir_rewind(dir);
                return next.status;
            }
            // With offset at the region's end the next call ends: at the
            // chain's end (cluster 0) or where it breaks off (cluster kept).
            if (next.status == fat_status::end)
                cluster = 0;
            return keep_position();
        }
        cluster = next.value;
        offset = 0;
        if (walk.stopped)
            return keep_position();
    }
}
