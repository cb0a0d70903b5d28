// The card a fuzz input describes: the in-memory device over the input
// (test_support/mem_device.h), opened as the preparation run opens it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "card_tool/part.h"

namespace fuzz_card {

// Starts a new device of virtual_size bytes over the input (which must
// outlive its use), puts the allocation cursor back as at program start
// and opens the partition: the first table entry, else the whole device;
// null when neither opens. The phase, barrier and FAT-run callbacks are set,
// as the card tool sets its own.
part_handle* open(const uint8_t* data, size_t size, uint64_t virtual_size);

// Opens the stdout the library prints to onto /dev/null: its debug lines
// would otherwise cost most of the time of each run. With FUZZ_LOUD set in
// the environment they stay, to show what one input does.
void silence_stdout();

}  // namespace fuzz_card

// The entry points libFuzzer calls, which each target defines.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
