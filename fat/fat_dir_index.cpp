// The index of one directory: its build, its records and chain. Its lookups
// are in fat_dir_index_find.cpp, its names' hashes in fat_dir_index_hash.cpp,
// what the writers tell it in fat_dir_index_notes.cpp.
#include "fat/fat_dir_index.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fat/fat_dir_index_state.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

dir_index the_dir_index;
bool fat_dir_index_enabled = true;

namespace {

// A directory holds at most this many slots: a slot number fits 16 bits.
constexpr uint32_t MAX_DIR_SLOTS = 65536;

}  // namespace

bool dir_index::holds(const fat_volume* v) const
{
    return valid && v == vol;
}

uint64_t dir_index::offset_of(uint32_t slot) const
{
    if (fixed_root)
        return vol->root_start + uint64_t{slot} * FAT_SLOT_BYTES;
    return fat_cluster_to_offset(vol, chain[slot / slots_per_cluster]) +
           uint64_t{slot % slots_per_cluster} * FAT_SLOT_BYTES;
}

int64_t dir_index::slot_of(uint64_t offset) const
{
    if (fixed_root) {
        if (offset < vol->root_start || offset >= vol->root_start + uint64_t{slot_count} * 32)
            return -1;
        return static_cast<int64_t>((offset - vol->root_start) / FAT_SLOT_BYTES);
    }
    if (offset < vol->data_start)
        return -1;
    uint64_t rel = offset - vol->data_start;
    auto cluster = static_cast<uint32_t>(rel / vol->bytes_per_cluster + 2);
    if (cluster != last_cluster) {  // most offsets asked for lie in the cluster asked for last
        last_position = position_of(cluster);
        last_cluster = cluster;
    }
    int64_t at = last_position;
    if (at < 0)
        return -1;
    return at * slots_per_cluster +
           static_cast<int64_t>(rel % vol->bytes_per_cluster / FAT_SLOT_BYTES);
}

int64_t dir_index::position_of(uint32_t cluster) const
{
    const uint64_t* begin = sorted.data.get();
    const uint64_t* end = begin + clusters;
    const uint64_t* at = std::lower_bound(begin, end, uint64_t{cluster} << 32);
    if (at == end || (*at >> 32) != cluster)
        return -1;
    return static_cast<int64_t>(*at & 0xFFFFFFFFu);
}

bool dir_index::add_cluster(uint32_t cluster)
{
    if (slot_count + slots_per_cluster > MAX_DIR_SLOTS || position_of(cluster) >= 0)
        return false;
    if (clusters == chain.size &&
        (!chain.resize(clusters * 2 + 4) || !sorted.resize(clusters * 2 + 4)))
        return false;
    chain[clusters] = cluster;
    last_cluster = 0;
    uint64_t entry = uint64_t{cluster} << 32 | clusters;
    uint64_t* end = sorted.data.get() + clusters;
    uint64_t* at = std::lower_bound(sorted.data.get(), end, entry);
    std::move_backward(at, end, end + 1);
    *at = entry;
    ++clusters;
    return measure_runs(clusters) && resize_bits(slot_count + slots_per_cluster);
}

bool dir_index::measure_runs(uint32_t cluster_count)
{
    if (cluster_count <= run_known.size)
        return true;
    uint32_t n = cluster_count * 2;
    return run_longest.resize(n) && run_trailing.resize(n) && run_known.resize(n);
}

bool dir_index::resize_bits(uint32_t slots)
{
    uint32_t words = (slots + 63) / 64;
    if (words > free_bits.size && (!free_bits.resize(words * 2) || !end_bits.resize(words * 2)))
        return false;
    slot_count = slots;
    return true;
}

void dir_index::set_free(uint32_t slot, bool free, bool end_marker)
{
    uint64_t bit = uint64_t{1} << (slot % 64);
    uint64_t& f = free_bits[slot / 64];
    uint64_t& e = end_bits[slot / 64];
    f = free ? f | bit : f & ~bit;
    e = end_marker ? e | bit : e & ~bit;
    run_known[slot / slots_per_cluster] = 0;
    if (free)
        first_free_word = std::min(first_free_word, slot / 64);
}

bool dir_index::insert(uint32_t hash, uint32_t slot)
{
    if ((records + 1) * 8 > table.size * 7) {
        records_dropped = records;
        return false;
    }
    uint32_t record = record_of(hash, slot);
    uint32_t at = position(hash);
    while (table[at] != 0) {
        if (table[at] == record)
            return true;
        at = at + 1 == table.size ? 0 : at + 1;
    }
    table[at] = record;
    ++records;
    return true;
}

bool dir_index::make_table(uint32_t size)
{
    table = index_buffer<uint32_t>{};
    records = 0;
    return table.resize(std::max<uint32_t>(size, 64));
}

void fat_dir_index_volume(const fat_volume* vol)
{
    fat_dir_index_drop();
    the_dir_index.mounted = vol;
}

void dir_index_drop(bool carry)
{
    dir_index& x = the_dir_index;
    const fat_volume* mounted = x.mounted;
    uint32_t dropped = x.records_dropped;
    bool from_this = carry && x.valid;
    const fat_volume* carry_vol = from_this ? x.vol : x.carry_vol;
    uint32_t carry_key = from_this ? x.key : x.carry_key;
    fat_short_name carry_form = from_this ? x.tail_form : x.carry_form;
    unsigned carry_next = !carry ? 0 : from_this ? x.tail_next : x.carry_next;
    x = dir_index{};
    x.mounted = mounted;
    x.records_dropped = dropped;
    x.carry_vol = carry_vol;
    x.carry_key = carry_key;
    x.carry_form = carry_form;
    x.carry_next = carry_next;
}

void fat_dir_index_drop()
{
    dir_index_drop(false);
}

namespace {

// What the build learns from its one walk.
struct index_builder final : fat_dir_visitor {
    void free_slots(uint32_t, uint64_t offset, const uint8_t* slots, uint32_t count) override
    {
        int64_t at = the_dir_index.slot_of(offset);
        for (uint32_t i = 0; at >= 0 && i < count; ++i)
            the_dir_index.set_free(static_cast<uint32_t>(at) + i, true,
                                   slots[i * FAT_SLOT_BYTES] == 0);
        ok = ok && at >= 0;
    }
    bool entry(const fat_dirent& e, const uint8_t* short_slot) override
    {
        int64_t at = the_dir_index.slot_of(e.entry_offset);
        ok = ok && at >= 0;
        if (!ok)
            return false;
        auto slot = static_cast<uint32_t>(at);
        uint32_t long_hash = dir_index_name_hash(e.name);
        uint32_t short_hash = dir_index_short_hash(short_slot);
        ok = the_dir_index.insert(long_hash, slot) &&
             (short_hash == long_hash || the_dir_index.insert(short_hash, slot));
        return ok;
    }
    bool ok = true;
};

// The chain of the directory and its bitmaps, all slots in use, then the
// walk: ok; end when the index cannot be had; io_error for a failed read.
fat_status build(const fat_dir_handle* dir)
{
    fat_volume* vol = dir->vol;
    dir_index& x = the_dir_index;
    // The chain is followed twice, first for its length: from one FAT
    // sector, not a read per step (nothing is written meanwhile).
    fat_windows_keep keep;
    x.vol = vol;
    x.key = dir->entry.first_cluster;
    if (x.carry_next != 0 && x.carry_vol == vol && x.carry_key == x.key) {
        x.tail_form = x.carry_form;
        x.tail_next = x.carry_next;
    }
    x.carry_next = 0;
    x.fixed_root = fat_is_fixed_root(vol, dir->entry.first_cluster);
    if (x.fixed_root) {
        uint32_t slots = fat_root_region_bytes(vol) / FAT_SLOT_BYTES;
        x.slots_per_cluster = slots;
        if (slots > MAX_DIR_SLOTS || !x.resize_bits(slots) || !x.measure_runs(1))
            return fat_status::end;
    } else {
        x.slots_per_cluster = vol->bytes_per_cluster / FAT_SLOT_BYTES;
        uint32_t cluster = fat_dir_start_cluster(vol, dir->entry.first_cluster);
        for (;;) {
            if (!fat_cluster_valid(vol, cluster) || x.clusters + 1 >= fat_dir_max_clusters(vol) ||
                !x.add_cluster(cluster))
                return fat_status::end;
            fat_result<uint32_t> next = fat_next_cluster_checked(vol, cluster);
            if (next.status == fat_status::end)
                break;
            if (next.status != fat_status::ok)
                return next.status == fat_status::io_error ? next.status : fat_status::end;
            cluster = next.value;
        }
    }
    // Names are at most one a slot; records of deleted entries may add to
    // them until the table is full and dropped.
    // At least 16 KiB, so that a directory filled from empty is rebuilt
    // rarely; four times a table found full, but never more than the
    // largest directory needs (320 KiB): records of deleted entries then
    // cost a rebuild, not memory.
    constexpr uint32_t most = MAX_DIR_SLOTS + MAX_DIR_SLOTS / 4 + 16;
    uint32_t size = std::max({x.slot_count + x.slot_count / 4 + 16, uint32_t{4096},
                              std::min(x.records_dropped * 4, most)});
    x.records_dropped = 0;
    if (!x.make_table(size))
        return fat_status::end;
    x.valid = true;
    index_builder learn;
    fat_dir_handle own{vol, dir->entry, dir->entry.first_cluster, 0, 0};
    fat_dirent e;
    fat_status walked = fat_dir_walk(&own, &e, learn);
    if (walked == fat_status::io_error)
        return walked;
    return walked == fat_status::end && learn.ok ? fat_status::ok : fat_status::end;
}

}  // namespace

bool fat_dir_index_holds(const fat_dir_handle* dir)
{
    const dir_index& x = the_dir_index;
    return x.valid && dir->vol && x.vol == dir->vol && x.key == dir->entry.first_cluster;
}

fat_status fat_dir_index_ready(const fat_dir_handle* dir)
{
    if (!fat_dir_index_enabled || !dir->vol || dir->vol != the_dir_index.mounted ||
        dir->next_offset != 0 || dir->next_cluster != dir->entry.first_cluster)
        return fat_status::end;
    if (fat_dir_index_holds(dir))
        return fat_status::ok;
    dir_index_drop(true);  // what a rebuild for a full table may use
    fat_status built = build(dir);
    if (built != fat_status::ok)
        fat_dir_index_drop();
    return built;
}
