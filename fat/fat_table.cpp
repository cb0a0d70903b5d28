// FAT entry access: the one place that knows entry widths and values, and
// the one path that writes FAT entries (to every copy).
#include "fat/fat_table.h"

#include "fat/fat_dir_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "fat/fat_window.h"
#include "fat/le.h"

namespace {

uint32_t load16(const uint8_t* p)
{
    return get_le16(p);
}
uint32_t load32(const uint8_t* p)
{
    return get_le32(p);
}

// Entries value, value + 1, ... of one width.
template <uint32_t width>
void fill_run(uint8_t* p, uint32_t value, uint32_t n)
{
    fat_run_bytes(p, width, value, 1, 0, n * width);
}

constexpr fat_entry_ops FAT16_OPS{.width = 2,
                                  .end_of_chain = 0xFFFF,
                                  .reserved_low = 0xFFF0,
                                  .end_low = 0xFFF8,
                                  .cluster_mask = 0xFFFF,
                                  .count_free = count_free16,
                                  .load = load16,
                                  .fill = fill_run<2>};
constexpr fat_entry_ops FAT32_OPS{.width = 4,
                                  .end_of_chain = 0x0FFFFFFF,
                                  .reserved_low = 0x0FFFFFF0,
                                  .end_low = 0x0FFFFFF8,
                                  .cluster_mask = 0x0FFFFFFF,
                                  .count_free = count_free32,
                                  .load = load32,
                                  .fill = fill_run<4>};

// Largest length one read or write call can carry.
constexpr uint32_t MAX_CALL_BYTES = 0xFFFF;

bool inside(const fat_volume* vol, uint32_t cluster, uint32_t count)
{
    uint32_t entries = fat_entry_count(vol);
    return count > 0 && cluster < entries && count <= entries - cluster;
}

// Room for the entries of one call: on the stack for a single entry, else
// from the heap, which may refuse softly (data() is then null).
class entry_buffer {
public:
    explicit entry_buffer(uint32_t bytes)
        : heap_(bytes > small_.size() ? new (std::nothrow) uint8_t[bytes] : nullptr),
          data_(bytes > small_.size() ? heap_.get() : small_.data())
    {
    }
    uint8_t* data() const { return data_; }
    uint8_t& operator[](uint32_t i) const { return data_[i]; }

private:
    std::array<uint8_t, 4> small_;
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t* data_;
};

// Index of the last entry of n, width bytes each, that is not all zero
// bytes; n when every one is. Whole words at a time from the end: a run
// about to be handed out is nearly always free.
uint32_t last_nonzero_entry(const uint8_t* bytes, uint32_t n, uint32_t width)
{
    size_t end = size_t{n} * width;
    for (; end % sizeof(uint64_t) != 0; --end) {
        if (bytes[end - 1] != 0)
            return static_cast<uint32_t>((end - 1) / width);
    }
    auto word_before = [bytes](size_t at) {
        uint64_t word;
        std::memcpy(&word, bytes + at - sizeof word, sizeof word);
        return word;
    };
    while (end >= 32 && (word_before(end) | word_before(end - 8) | word_before(end - 16) |
                         word_before(end - 24)) == 0)
        end -= 32;
    while (end > 0 && word_before(end) == 0)
        end -= sizeof(uint64_t);
    if (end == 0)
        return n;
    while (bytes[end - 1] == 0)
        --end;
    return static_cast<uint32_t>((end - 1) / width);
}

}  // namespace

void fat_select_ops(fat_volume* vol)
{
    vol->ops = fat_is_fat32(vol) ? &FAT32_OPS : &FAT16_OPS;
}

uint32_t fat_entry_count(const fat_volume* vol)
{
    return vol->fat_length / vol->ops->width;
}

bool fat_cluster_valid(const fat_volume* vol, uint32_t cluster)
{
    return cluster >= 2 && cluster < fat_entry_count(vol);
}

fat_entry_class fat_classify(const fat_volume* vol, uint32_t value)
{
    const fat_entry_ops& ops = *vol->ops;
    value &= ops.cluster_mask;  // a FAT32 entry's top four bits are reserved
    if (value == 0)
        return fat_entry_class::free;
    // A value naming a cluster of the volume is a link, whatever its range:
    // a FAT16 volume of up to 65,524 clusters numbers them up to 0xFFF5.
    if (fat_cluster_valid(vol, value & ops.cluster_mask))
        return fat_entry_class::next;
    if (value >= ops.reserved_low && value < ops.end_low)
        return fat_entry_class::reserved;
    if (value >= ops.end_low && value <= ops.cluster_mask)
        return fat_entry_class::end;
    return fat_entry_class::stray;
}

uint32_t fat_value_cluster(const fat_volume* vol, uint32_t value)
{
    return value & vol->ops->cluster_mask;
}

uint64_t fat_entry_offset(const fat_volume* vol, uint32_t cluster)
{
    return vol->fat_start + uint64_t{cluster} * vol->ops->width;
}

fat_result<uint32_t> fat_table_get(const fat_volume* vol, uint32_t cluster)
{
    const fat_entry_ops& ops = *vol->ops;
    if (!inside(vol, cluster, 1))
        return fat_status::corrupt;
    // The entry's FAT sector, kept: the next step along a chain is most
    // often in it.
    fat_window& window = fat_fat_window;
    uint64_t at = fat_entry_offset(vol, cluster);
    if (!fat_windows_kept) {
        window.part = nullptr;
        uint8_t bytes[4];
        if (!vol->part->read(at, bytes, static_cast<uint16_t>(ops.width)))
            return fat_status::io_error;
        return ops.load(bytes);
    }
    if (!window.holds(vol->part, at, ops.width)) {
        constexpr uint32_t sector = 512;
        window.part = nullptr;
        uint64_t start = at - (at - vol->fat_start) % sector;
        if (!vol->part->read(start, window.data, sector))
            return fat_status::io_error;
        window.part = vol->part;
        window.offset = start;
        window.bytes = sector;
    }
    return ops.load(window.data + (at - window.offset));
}

fat_window fat_fat_window;

fat_result<uint32_t> fat_table_last_used(const fat_volume* vol, uint32_t cluster, uint32_t count)
{
    const fat_entry_ops& ops = *vol->ops;
    if (!inside(vol, cluster, count))
        return fat_status::corrupt;
    // 4 KiB a call: the buffer stays small whatever the run (a 32 MiB file
    // on 512-byte clusters has 256 KiB of FAT entries).
    uint32_t per_call = 4096 / ops.width;
    entry_buffer bytes(std::min(count, per_call) * ops.width);
    if (!bytes.data())
        return fat_status::io_error;
    uint32_t last_used = 0;
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(count - done, per_call);
        if (!vol->part->read(fat_entry_offset(vol, cluster + done), bytes.data(),
                             static_cast<uint16_t>(n * ops.width)))
            return fat_status::io_error;
        uint32_t last = last_nonzero_entry(bytes.data(), n, ops.width);
        if (last < n)
            last_used = cluster + done + last;
        done += n;
    }
    return last_used;
}

namespace {

// The same writes as a run description: no bytes made here.
fat_status write_runs(const fat_volume* vol, uint32_t cluster, uint32_t value, uint32_t count)
{
    const auto width = static_cast<uint8_t>(vol->ops->width);
    for (unsigned k = 1; k <= vol->fat_copies; ++k) {
        uint64_t copy = (k % vol->fat_copies) * vol->fat_copy_bytes;
        if (!fat_write_run(vol->part, copy + fat_entry_offset(vol, cluster), width, value, 1,
                           count))
            return fat_status::io_error;
    }
    return fat_status::ok;
}

}  // namespace

fat_status fat_table_write(const fat_volume* vol, uint32_t cluster, uint32_t value, uint32_t count,
                           bool over_free)
{
    const fat_entry_ops& ops = *vol->ops;
    if (!inside(vol, cluster, count) || vol->fat_copies == 0)
        return fat_status::corrupt;
    fat_dir_index_note_clusters(vol, cluster, count);
    // A FAT32 entry keeps its reserved top four bits. A run goes only over
    // entries that are all zero (the allocator hands out no other).
    if (count == 1 && ops.width == 4 && !over_free) {
        fat_result<uint32_t> old = fat_table_get(vol, cluster);
        if (old.status != fat_status::ok)
            return old.status;
        value = (value & ops.cluster_mask) | (old.value & ~ops.cluster_mask);
    }
    if (vol->part->write_run && count > 1)
        return write_runs(vol, cluster, value, count);
    uint32_t per_call = MAX_CALL_BYTES / ops.width;
    entry_buffer bytes(std::min(count, per_call) * ops.width);
    if (!bytes.data())
        return fat_status::io_error;
    // Copies after the first, then the first, which is the one read back.
    for (unsigned k = 1; k <= vol->fat_copies; ++k) {
        uint64_t copy = (k % vol->fat_copies) * vol->fat_copy_bytes;
        for (uint32_t done = 0; done < count;) {
            uint32_t n = std::min(count - done, per_call);
            if (n != count || k == 1)  // a run of one call is filled once for all copies
                ops.fill(bytes.data(), value + done, n);
            if (!fat_write(vol->part, copy + fat_entry_offset(vol, cluster + done), bytes.data(),
                           static_cast<uint16_t>(n * ops.width)))
                return fat_status::io_error;
            done += n;
        }
    }
    return fat_status::ok;
}

void fat_note_free_change(fat_volume* vol, int64_t delta)
{
    if (vol->fsinfo_offset == 0 || delta == 0)
        return;
    int64_t count = int64_t{vol->fsinfo_free} + delta;
    vol->fsinfo_free =
        static_cast<uint32_t>(std::clamp<int64_t>(count, 0, fat_entry_count(vol) - 2));
    vol->fsinfo_changed = true;
}

void fat_note_next_free(fat_volume* vol, uint32_t cluster)
{
    if (vol->fsinfo_offset == 0)
        return;
    uint32_t hint = cluster < fat_entry_count(vol) ? cluster : 0xFFFFFFFF;
    if (hint != vol->fsinfo_next_free) {
        vol->fsinfo_next_free = hint;
        vol->fsinfo_changed = true;
    }
}
