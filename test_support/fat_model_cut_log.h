// The writes of one operation kept as the in-memory device took them, each
// with the bytes it replaced, so that any power cut during the operation can
// be laid on the device and taken off again. A write is kept in units that
// never cross a 512-byte sector (a sector lands whole, a longer write need
// not), contiguous writes of one phase merged within a sector.
#pragma once
#include <cstdint>
#include <vector>

#include "fat/fat_device.h"

namespace fat_model {

struct cut_unit {
    uint64_t offset = 0;
    std::vector<uint8_t> before, after;
    write_phase phase = write_phase::reference;
    // Stretches end at a barrier, or where a write overlaps an earlier one
    // of a later phase: the device then makes everything before it durable.
    int stretch = 0;
};

// One write call as the device took it, with the bytes of every 32-byte
// slot it touches before and after it: what the phase check classes.
struct write_record {
    uint64_t offset = 0;  // the write's own
    uint32_t length = 0;
    uint64_t window = 0;  // where before and after start: offset rounded down to 32
    std::vector<uint8_t> before, after;
    write_phase phase = write_phase::reference;
};

// The device's write callbacks, recording while on.
namespace cut_log {

void start();  // drops what was kept, records from now on
void stop();
const std::vector<cut_unit>& units();
const std::vector<write_record>& writes();

// Fills a part_handle's write callbacks (write_run only when with_run).
void set_writers(part_handle& part, bool with_run);

// The device as before the first unit kept.
void lay_before();
// The device as before, then the units chosen (by index) in their order.
void lay(const std::vector<bool>& chosen);
// Every unit: the device as the operation left it.
void lay_after();

// Other writes (a recovery, an unmount) kept with what they replaced, while
// a journal is open, so that they can be taken off and made again.
void open_journal();
std::vector<cut_unit> close_journal();
void undo(const std::vector<cut_unit>& journal);  // in reverse
void redo(const std::vector<cut_unit>& journal);

}  // namespace cut_log
}  // namespace fat_model
