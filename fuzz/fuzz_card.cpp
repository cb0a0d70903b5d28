/*
 * Turns one fuzz input into an opened partition handle over the in-memory device, which the caller
 * closes, and can mute stdout.
 */
#include "fuzz/fuzz_card.h"

#include <cstdio>
#include <cstdlib>

#include "fat/fat.h"
#include "test_support/mem_device.h"

namespace fuzz_card {

part_handle* open(const uint8_t* data, size_t size, uint64_t virtual_size)
{
    mem_device::load({data, size}, virtual_size);
    // This global outlives a run; left alone, an input's result could depend on earlier inputs.
    alloc_cursor = 3;
    auto open_entry = [](int8_t index) {
        return part_open(mem_device::read, mem_device::read_interval, mem_device::write,
                         mem_device::write_interval, index);
    };
    part_handle* part = open_entry(0);
    if (!part)
        part = open_entry(-1);
    if (part) {
        // part_open takes only the four transfer callbacks, so these are set on the handle.
        part->phase = mem_device::enter_phase;
        part->barrier = mem_device::barrier;
        part->write_run = mem_device::write_run;
    }
    return part;
}

void silence_stdout()
{
    if (std::getenv("FUZZ_LOUD"))
        return;
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("/dev/null");
}

}  // namespace fuzz_card
