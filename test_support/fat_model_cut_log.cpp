/*
 * Stands between the library and the in-memory device: a write is noted with the bytes it
 * replaces, then passed on, so that subsets of an operation's writes can later be laid on the
 * device again. The one `rec` holds all the state, in two independent records: units and whole
 * writes between start() and stop(), and a journal between open_journal() and close_journal().
 * Laying, undoing and redoing go through put(), which writes to the device directly and so is
 * never recorded. They restore old bytes blindly, so writes made after the units were kept have to
 * be undone before the units are laid.
 */
#include "test_support/fat_model_cut_log.h"

#include <algorithm>

#include "test_support/card_image.h"
#include "test_support/mem_device.h"

namespace fat_model::cut_log {
namespace {

constexpr uint64_t SECTOR_BYTES = 512;

struct recorder {
    bool on = false;
    bool journal_open = false;
    std::vector<cut_unit> journal;
    std::vector<cut_unit> units;
    std::vector<write_record> writes;
    write_phase phase = write_phase::reference;
    int stretch = 0;
    // The units of the stretch under way, by phase.
    std::vector<size_t> in_stretch[WRITE_PHASE_COUNT];

    // `in_stretch` holds indexes into `units`; emptying it only ends the search for overlaps, the
    // units themselves stay.
    void next_stretch()
    {
        ++stretch;
        for (auto& v : in_stretch)
            v.clear();
    }
};
recorder rec;

// Both ranges are half-open, so neighbours do not overlap: a unit of 32 bytes at 512 ends at 544,
// and a write at 544 is clear of it.
bool overlaps(const cut_unit& u, uint64_t offset, uint64_t n)
{
    return offset < u.offset + u.after.size() && u.offset < offset + n;
}

// R4: a write over an earlier one of a later phase starts a new stretch.
void mind_order(uint64_t offset, uint64_t n)
{
    // Equal and earlier phases need no search, since within a stretch they are not ordered after
    // this write. A reference write looks through the release and summary units.
    for (int p = int(rec.phase) + 1; p < WRITE_PHASE_COUNT; ++p) {
        for (size_t i : rec.in_stretch[p]) {
            if (overlaps(rec.units[i], offset, n)) {
                // Return at once: next_stretch() empties the very vector this loop is walking.
                rec.next_stretch();
                return;
            }
        }
    }
}

// One piece within a sector, merged into the last unit when it goes on it.
void keep(uint64_t offset, const uint8_t* p, uint64_t n)
{
    std::vector<uint8_t> old(n);
    if (!mem_device::read(offset, old.data(), static_cast<uint16_t>(n)))
        return;  // outside the device: the write fails and changes nothing
    // Before the merge test, because a new stretch begun here must keep this piece out of the last
    // unit.
    mind_order(offset, n);
    if (!rec.units.empty()) {
        cut_unit& last = rec.units.back();
        // A piece starting inside a sector continues that sector, so the merged unit still fits in
        // one: 32 bytes at 1024 and 32 at 1056 become one unit of 64, while a piece at 1536 always
        // opens a new one.
        bool joins = last.phase == rec.phase && last.stretch == rec.stretch &&
                     last.offset + last.after.size() == offset && offset % SECTOR_BYTES != 0;
        if (joins) {
            last.before.insert(last.before.end(), old.begin(), old.end());
            last.after.insert(last.after.end(), p, p + n);
            return;
        }
    }
    // The size before the push is the index the new unit gets.
    rec.in_stretch[int(rec.phase)].push_back(rec.units.size());
    rec.units.push_back({offset, std::move(old), {p, p + n}, rec.phase, rec.stretch});
}

// The write whole, its slots before and after.
void record_write(uint64_t offset, const uint8_t* p, uint16_t n)
{
    write_record w{offset, n, offset - offset % 32, {}, {}, rec.phase};
    // Rounded up to a whole slot: 40 bytes at 100 give a window from 96 to 160, two slots.
    uint64_t end = (offset + n + 31) / 32 * 32;
    w.before.resize(size_t(end - w.window));
    // Read in pieces because the window can outgrow the 16-bit length: 65535 bytes at 31 need
    // 65568.
    for (size_t done = 0; done < w.before.size(); done += 0x8000) {
        auto piece = static_cast<uint16_t>(std::min<size_t>(0x8000, w.before.size() - done));
        if (!mem_device::read(w.window + done, w.before.data() + done, piece))
            return;  // outside the device: the write fails and changes nothing
    }
    w.after = w.before;
    std::copy_n(p, n, w.after.begin() + long(offset - w.window));
    rec.writes.push_back(std::move(w));
}

void record(uint64_t offset, const uint8_t* p, uint64_t n)
{
    for (uint64_t done = 0; done < n;) {
        uint64_t at = offset + done;
        // Up to the next sector boundary at most: 600 bytes at 500 become pieces of 12, 512 and
        // 76.
        uint64_t piece = std::min(n - done, SECTOR_BYTES - at % SECTOR_BYTES);
        keep(at, p + done, piece);
        done += piece;
    }
}

// Recording comes before the device's write, as the old bytes are gone afterwards. The journal
// keeps the call whole, not split by sector; a null buffer is passed on unrecorded.
int write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    if (rec.journal_open && buffer) {
        std::vector<uint8_t> old(length);
        if (mem_device::read(offset, old.data(), length))
            rec.journal.push_back({offset, std::move(old), {buffer, buffer + length}});
    }
    if (rec.on && buffer) {
        record_write(offset, buffer, length);
        record(offset, buffer, length);
    }
    return mem_device::write(offset, buffer, length);
}

int write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count)
{
    if (width != 2 && width != 4)
        return 0;
    // The run is spelled out and sent through write(), so it is recorded like any other write. A
    // failure stops it with the earlier pieces already on the device.
    const std::vector<uint8_t> bytes = testlib::run_bytes(width, first, step, count);
    for (size_t done = 0; done < bytes.size(); done += 0x8000) {
        auto n = static_cast<uint16_t>(std::min<size_t>(0x8000, bytes.size() - done));
        if (!write(offset + done, bytes.data() + done, n))
            return 0;
    }
    return 1;
}

int write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                   void* user)
{
    return write_in_intervals(write, offset, buffer, length, callback, user);
}

void enter_phase(write_phase phase)
{
    // Followed even while recording is off, since start() keeps the phase it finds.
    rec.phase = phase;
    mem_device::enter_phase(phase);
}

int barrier()
{
    if (rec.on)
        rec.next_stretch();
    return mem_device::barrier();
}

void put(const cut_unit& u, const std::vector<uint8_t>& bytes)
{
    for (size_t done = 0; done < bytes.size(); done += 0x8000) {
        auto n = static_cast<uint16_t>(std::min<size_t>(0x8000, bytes.size() - done));
        mem_device::write(u.offset + done, bytes.data() + done, n);
    }
}

}  // namespace

void start()
{
    rec.units.clear();
    rec.writes.clear();
    // Called for its clearing of `in_stretch`, whose indexes would point into the emptied `units`;
    // the count it raises is reset next.
    rec.next_stretch();
    rec.stretch = 0;
    rec.on = true;
}

void stop()
{
    rec.on = false;
}

const std::vector<cut_unit>& units()
{
    // The live vector, not a copy: the next start() empties it.
    return rec.units;
}

const std::vector<write_record>& writes()
{
    return rec.writes;
}

void set_writers(part_handle& part, bool with_run)
{
    part.write = write;
    part.write_interval = write_interval;
    part.write_run = with_run ? write_run : nullptr;
    part.phase = enter_phase;
    part.barrier = barrier;
}

// In reverse, each unit's old bytes: every byte ends as the earliest unit
// over it found it.
void lay_before()
{
    for (auto it = rec.units.rbegin(); it != rec.units.rend(); ++it)
        put(*it, it->before);
}

void lay(const std::vector<bool>& chosen)
{
    // Going back first makes the result independent of what was laid before. `chosen` needs an
    // entry for every unit.
    lay_before();
    for (size_t i = 0; i < rec.units.size(); ++i) {
        if (chosen[i])
            put(rec.units[i], rec.units[i].after);
    }
}

void lay_after()
{
    lay(std::vector<bool>(rec.units.size(), true));
}

void open_journal()
{
    rec.journal.clear();
    rec.journal_open = true;
}

std::vector<cut_unit> close_journal()
{
    rec.journal_open = false;
    return std::move(rec.journal);
}

void undo(const std::vector<cut_unit>& journal)
{
    // Where two writes cover the same bytes, the earlier one's old bytes must be put back last.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it)
        put(*it, it->before);
}

void redo(const std::vector<cut_unit>& journal)
{
    for (const cut_unit& u : journal)
        put(u, u.after);
}

}  // namespace fat_model::cut_log
