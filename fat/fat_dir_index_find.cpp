// The directory index's lookups: a name, a run of free slots, a free tail.
#include <algorithm>
#include <array>

#include "fat/fat_dir_index.h"
#include "fat/fat_dir_index_state.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_window.h"

namespace {

// Slots read a call when a record is checked: a set of this library's has
// at most four.
constexpr uint32_t CHECK_SLOTS = 8;

// The entry set that starts at `slot`, read from the device: ok with the
// entry and its short slot; end when the slot is free or no short entry
// follows within the directory.
fat_status read_set(uint32_t slot, fat_dirent* e, fat_slot& short_slot)
{
    const dir_index& x = the_dir_index;
    fat_dir_read_state state{e, 0, 0, 0, 0};
    for (uint32_t n = 0; n < FAT_MAX_SET_SLOTS && slot < x.slot_count;) {
        uint32_t count = std::min(
            {CHECK_SLOTS, x.slots_per_cluster - slot % x.slots_per_cluster, x.slot_count - slot});
        uint8_t b[CHECK_SLOTS * FAT_SLOT_BYTES];
        uint64_t at = x.offset_of(slot);
        if (!x.vol->part->read(at, b, static_cast<uint16_t>(count * FAT_SLOT_BYTES)))
            return fat_status::io_error;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* s = b + i * FAT_SLOT_BYTES;
            if (fat_slot_is_free(s[0]))
                return fat_status::end;
            fat_entry_decode(s, at + i * FAT_SLOT_BYTES, &state);
            if (state.complete) {
                std::copy(s, s + FAT_SLOT_BYTES, short_slot.begin());
                return fat_status::ok;
            }
        }
        slot += count;
        n += count;
    }
    return fat_status::end;
}

// Calls check(slot) for every record of this hash until it returns false.
template <class Check>
void for_each_record(uint32_t hash, Check check)
{
    const dir_index& x = the_dir_index;
    uint32_t want = dir_index::record_of(hash, 0) >> 16;
    for (uint32_t at = x.position(hash); x.table[at] != 0;
         at = at + 1 == x.table.size ? 0 : at + 1) {
        if (x.table[at] >> 16 == want && !check(x.table[at] & 0xFFFFu))
            return;
    }
}

// Whether an entry holds this 8.3 form (fat_same_short_name).
fat_result<bool> form_taken(const fat_short_name& form)
{
    fat_slot probe{};
    std::copy(form.begin(), form.end(), probe.begin());
    fat_result<bool> taken = false;
    for_each_record(dir_index_short_hash(probe.data()), [&](uint32_t slot) {
        fat_dirent e;
        fat_slot short_slot;
        fat_status got = read_set(slot, &e, short_slot);
        if (got == fat_status::io_error)
            taken = fat_status::io_error;
        else if (got == fat_status::ok && fat_same_short_name(short_slot.data(), form.data()))
            taken = true;
        return taken.status == fat_status::ok && !taken.value;
    });
    return taken;
}

// The first run of `needed` free slots in [from, to); with none, the free
// slots that end the range, as `trailing` from `trailing_start`.
bool find_run(uint32_t from, uint32_t to, unsigned needed, uint32_t& found, uint32_t& trailing)
{
    const dir_index& x = the_dir_index;
    uint32_t run = 0;
    uint32_t start = from;
    for (uint32_t s = from; s < to;) {
        uint64_t word = x.free_bits[s / 64];
        if (s % 64 == 0 && s + 64 <= to && (word == 0 || word == ~uint64_t{0})) {
            if (word == 0) {
                run = 0;
            } else {
                if (run == 0)
                    start = s;
                run += 64;
                if (run >= needed) {
                    found = start;
                    return true;
                }
            }
            s += 64;
            continue;
        }
        if (x.is_free(s)) {
            if (run == 0)
                start = s;
            if (++run == needed) {
                found = start;
                return true;
            }
        } else {
            run = 0;
        }
        ++s;
    }
    trailing = run;
    return false;
}

// The longest run of free slots in [from, to), and the free slots that end
// the range.
void measure(uint32_t from, uint32_t to, uint16_t& longest, uint16_t& trailing)
{
    const dir_index& x = the_dir_index;
    uint32_t run = 0;
    uint32_t best = 0;
    for (uint32_t s = from; s < to;) {
        uint64_t word = x.free_bits[s / 64];
        if (s % 64 == 0 && s + 64 <= to && (word == 0 || word == ~uint64_t{0})) {
            run = word == 0 ? 0 : run + 64;
            best = std::max(best, run);
            s += 64;
            continue;
        }
        run = x.is_free(s) ? run + 1 : 0;
        best = std::max(best, run);
        ++s;
    }
    longest = static_cast<uint16_t>(std::min<uint32_t>(best, UINT16_MAX));
    trailing = static_cast<uint16_t>(std::min<uint32_t>(run, UINT16_MAX));
}

}  // namespace

fat_status fat_dir_index_find(const char* name, fat_dirent* entry, uint64_t passed_over)
{
    fat_short_name_filter filter(name);
    fat_status result = fat_status::end;
    uint32_t best = UINT32_MAX;
    for_each_record(dir_index_name_hash(fat_stored_name(name)), [&](uint32_t slot) {
        fat_dirent e;
        fat_slot short_slot;
        if (slot >= best)
            return true;
        fat_status got = read_set(slot, &e, short_slot);
        if (got == fat_status::io_error) {
            result = got;
            return false;
        }
        if (got == fat_status::ok && e.entry_offset == the_dir_index.offset_of(slot) &&
            e.entry_offset != passed_over &&
            fat_entry_answers_to(name, filter, short_slot.data(), e)) {
            best = slot;
            *entry = e;
            result = fat_status::ok;
        }
        return true;
    });
    return result;
}

// As the search through the chain: cluster by cluster, the first run that
// fits; the end markers of a run left at a cluster's end become deleted
// slots; past the last cluster, a new one. A cluster whose runs are known
// too short is passed over by its figures.
namespace {

fat_result<uint64_t> find_free_slots(fat_volume* vol, unsigned needed)
{
    dir_index& x = the_dir_index;
    if (needed * FAT_SLOT_BYTES > x.slots_per_cluster * FAT_SLOT_BYTES && !x.fixed_root)
        return fat_status::end;
    uint32_t words = (x.slot_count + 63) / 64;
    while (x.first_free_word < words && x.free_bits[x.first_free_word] == 0)
        ++x.first_free_word;
    uint32_t per = x.slots_per_cluster;
    for (uint32_t c = x.first_free_word * 64 / per; c * per < x.slot_count; ++c) {
        uint32_t from = c * per;
        uint32_t to = std::min(from + per, x.slot_count);
        if (!x.run_known[c]) {
            measure(from, to, x.run_longest[c], x.run_trailing[c]);
            x.run_known[c] = 1;
        }
        uint32_t found = 0;
        uint32_t trailing = 0;
        if (x.run_longest[c] >= needed && find_run(from, to, needed, found, trailing))
            return x.offset_of(found);
        if (x.fixed_root)
            return fat_status::end;
        trailing = x.run_trailing[c];
        if (trailing == 0)
            continue;
        part_enter_phase(vol->part, write_phase::allocate);
        const uint8_t deleted = FAT_SLOT_DELETED;
        for (uint32_t s = to - trailing; s < to; ++s) {
            if (!x.is_end(s))
                continue;
            uint64_t at = x.offset_of(s);
            if (!fat_write(vol->part, at, &deleted, 1)) {
                fat_dir_index_drop();
                return fat_status::io_error;
            }
            x.set_free(s, true, false);
        }
    }
    if (x.fixed_root)
        return fat_status::end;
    return fat_dir_grow(vol, x.chain[x.clusters - 1]);
}

}  // namespace

// The run the bitmaps give is read back before anything is written there:
// a slot in use that the index missed (a write it did not see) must fail the
// create, never be written over.
fat_result<uint64_t> fat_dir_index_slot(fat_volume* vol, unsigned needed)
{
    fat_result<uint64_t> found = find_free_slots(vol, needed);
    if (found.status != fat_status::ok)
        return found;
    std::array<uint8_t, FAT_MAX_SET_SLOTS * FAT_SLOT_BYTES> slots;
    if (needed > FAT_MAX_SET_SLOTS ||
        !vol->part->read(found.value, slots.data(),
                         static_cast<uint16_t>(needed * FAT_SLOT_BYTES))) {
        fat_dir_index_drop();
        return fat_status::io_error;
    }
    for (unsigned n = 0; n < needed; ++n) {
        if (!fat_slot_is_free(slots[n * FAT_SLOT_BYTES])) {
            fat_dir_index_drop();
            return fat_status::corrupt;
        }
    }
    return found;
}

fat_result<unsigned> fat_dir_index_tail(const fat_short_name_picker& picker, uint32_t first_cluster)
{
    if (!picker.always_tailed()) {
        fat_result<bool> taken = form_taken(picker.form(first_cluster, 0));
        if (taken.status != fat_status::ok)
            return taken.status;
        if (!taken.value)
            return 0u;
    }
    dir_index& x = the_dir_index;
    fat_short_name series = picker.form(0, 1);
    unsigned n = x.tail_next != 0 && x.tail_form == series ? x.tail_next : 1;
    for (; n < fat_short_name_picker::MAX_TAIL; ++n) {
        fat_result<bool> taken = form_taken(picker.form(0, n));
        if (taken.status != fat_status::ok)
            return taken.status;
        if (!taken.value)
            break;
    }
    x.tail_form = series;
    x.tail_next = n;
    return n;
}
