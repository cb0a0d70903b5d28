// Reading and writing file data at the open file's position.
#include <algorithm>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

fat_chain_end fat_last_write_end;

namespace {

constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFF;

uint32_t offset_in_cluster(const fat_file_handle* fh)
{
    return static_cast<uint32_t>(fh->position) & (fh->vol->bytes_per_cluster - 1u);
}

// Cluster n steps along the chain from the file's first cluster, or 0 when
// the chain ends before it.
uint32_t walk_chain(const fat_file_handle* fh, uint32_t steps)
{
    uint32_t c = fh->entry.first_cluster;
    for (uint32_t i = 0; i < steps && c; ++i)
        c = fat_next_cluster(fh->vol, c);
    return c;
}

// An entry whose first cluster lies outside the data area names no chain:
// the offset of such a cluster would be 0, the start of the device.
bool bad_first_cluster(const fat_file_handle* fh)
{
    uint32_t first = fh->entry.first_cluster;
    return first != 0 && !fat_cluster_valid(fh->vol, first);
}

// Result of cluster_for_write when the chain ends before the position.
constexpr uint32_t CHAIN_TOO_SHORT = UINT32_MAX;

// The cluster a write at the position goes to; 0 when none could be
// allocated. A file without clusters gets its first one, and a position
// exactly at the end of the chain gets one more.
uint32_t cluster_for_write(fat_file_handle* fh, bool& linked)
{
    if (bad_first_cluster(fh))
        return CHAIN_TOO_SHORT;
    if (fh->position_cluster)
        return fh->position_cluster;
    fat_volume* vol = fh->vol;
    if (fh->entry.first_cluster == 0) {
        if (fh->position != 0)
            return CHAIN_TOO_SHORT;
        uint32_t first = fat_grow_chain(vol, 0, 1);
        fh->entry.first_cluster = first;
        return first;
    }
    uint32_t position = static_cast<uint32_t>(fh->position);
    uint32_t steps = position / vol->bytes_per_cluster;
    uint32_t c = fh->entry.first_cluster;
    uint32_t i = 0;
    // Writes that end on a cluster's end go on from there: the chain is not
    // walked again from its start for each.
    const fat_chain_end& end = fat_last_write_end;
    if (end.part == vol->part && end.first == c && end.index < steps) {
        c = end.cluster;
        i = end.index;
    }
    for (; i < steps; ++i) {
        fat_result<uint32_t> next = fat_next_cluster_checked(vol, c);
        if (next.status == fat_status::io_error)
            return 0;  // unknown: appending could cut the chain
        // A broken link ends the chain as its end does: appending overwrites it.
        if (next.status != fat_status::ok) {
            bool at_chain_end = i + 1 == steps && position % vol->bytes_per_cluster == 0;
            if (!at_chain_end)
                return CHAIN_TOO_SHORT;
            linked = true;
            return fat_grow_chain(vol, c, 1);
        }
        c = next.value;
    }
    return c;
}

// Moves `length` bytes at the file's position, from cluster c on: one `io`
// call (device offset, bytes done so far, bytes) per cluster's part, then
// `next_of` (cluster, more bytes to go) for the cluster after it, 0 to
// stop. The position and its cluster follow; returns the bytes moved.
template <class Io, class Next>
uint32_t move_by_cluster(fat_file_handle* fh, uint32_t c, uint32_t length, Io io, Next next_of)
{
    const fat_volume* vol = fh->vol;
    const uint32_t B = vol->bytes_per_cluster;
    uint32_t done = 0;
    for (;;) {
        uint32_t o = offset_in_cluster(fh);
        uint32_t chunk = std::min(B - o, length - done);
        if (!io(fat_cluster_to_offset(vol, c) + o, done, static_cast<uint16_t>(chunk)))
            return done;
        fh->position += chunk;
        done += chunk;
        if (o + chunk < B) {
            fh->position_cluster = c;
            return done;
        }
        c = next_of(c, done < length);
        fh->position_cluster = c;
        if (c == 0 || done == length)
            return done;
    }
}

}  // namespace

int32_t fat_file_read(fat_file_handle* fh, uint8_t* buffer, uint32_t length)
{
    if (!fh || !fh->vol || !buffer || length == 0)
        return -1;
    fat_windows_keep keep;
    const fat_volume* vol = fh->vol;
    if (fh->position >= fh->entry.size)
        return 0;
    length = static_cast<uint32_t>(std::min<uint64_t>(length, fh->entry.size - fh->position));

    if (bad_first_cluster(fh))
        return -1;
    uint32_t c = fh->position_cluster;
    if (c == 0) {
        if (fh->entry.first_cluster == 0)
            return fh->position != 0 ? -1 : 0;
        c = walk_chain(fh, static_cast<uint32_t>(fh->position) / vol->bytes_per_cluster);
        if (c == 0)
            return -1;
    }

    auto read = [&](uint64_t at, uint32_t moved, uint16_t n) {
        return vol->part->read(at, buffer + moved, n) != 0;
    };
    auto next = [&](uint32_t cluster, bool) { return fat_next_cluster(vol, cluster); };
    return static_cast<int32_t>(move_by_cluster(fh, c, length, read, next));
}

int32_t fat_file_write(fat_file_handle* fh, const uint8_t* buffer, uint32_t length)
{
    if (!fh || !fh->vol || !buffer || length == 0 || fh->position > fh->entry.size)
        return -1;
    fat_volume* vol = fh->vol;
    // The size field holds at most 4 GiB less one byte: write what fits.
    length = static_cast<uint32_t>(std::min<uint64_t>(length, MAX_FILE_SIZE - fh->position));
    if (length == 0)
        return 0;

    bool linked = false;  // clusters were linked onto the chain
    uint32_t c = cluster_for_write(fh, linked);
    if (c == CHAIN_TOO_SHORT)
        return -1;
    if (c == 0)
        return 0;

    const uint32_t old_size = fh->entry.size;
    const uint64_t start = fh->position;
    auto write = [&](uint64_t at, uint32_t moved, uint16_t n) {
        // A chain that runs into a directory's (a damaged volume) changes it.
        uint64_t rel = at - vol->data_start;
        fat_dir_index_note_clusters(
            vol, static_cast<uint32_t>(rel / vol->bytes_per_cluster + 2),
            static_cast<uint32_t>((rel % vol->bytes_per_cluster + n - 1) / vol->bytes_per_cluster +
                                  1));
        part_enter_phase(vol->part, write_phase::allocate);
        return fat_write(vol->part, at, buffer + moved, n) != 0;
    };
    // Past the chain's end one more cluster is appended while bytes remain.
    auto next_or_new = [&](uint32_t cluster, bool more) {
        fat_result<uint32_t> next = fat_next_cluster_checked(vol, cluster);
        if (next.status == fat_status::io_error)
            return 0u;  // unknown: appending could cut the chain
        // A broken link ends the chain as its end does: appending overwrites it.
        if (next.status == fat_status::ok || !more)
            return next.value;
        linked = true;
        return fat_grow_chain(vol, cluster, 1);
    };
    uint32_t last = 0;  // the cluster written last
    auto write_noting = [&](uint64_t at, uint32_t moved, uint16_t n) {
        last = static_cast<uint32_t>((at - vol->data_start) / vol->bytes_per_cluster + 2);
        return write(at, moved, n);
    };
    uint32_t done = move_by_cluster(fh, c, length, write_noting, next_or_new);

    if (fh->position > old_size) {
        fh->entry.size = static_cast<uint32_t>(fh->position);
        write_phase phase = linked ? write_phase::release : write_phase::reference;
        if (fat_entry_write_with(vol, &fh->entry, {.phase = phase}) != fat_status::ok) {
            // The card still records the old size: so does the handle.
            fh->entry.size = old_size;
            fh->position = old_size;
            fh->position_cluster = 0;
            return static_cast<int32_t>(old_size - start);
        }
    }
    uint32_t B = vol->bytes_per_cluster;
    if (done > 0 && fh->position_cluster == 0 && fh->position % B == 0)
        fat_last_write_end = {vol->part, fh->entry.first_cluster,
                              static_cast<uint32_t>(fh->position / B - 1), last};
    return static_cast<int32_t>(done);
}
