// An in-memory device for the fuzz targets: the four part_handle callbacks
// over a fuzz input. The input is the first bytes of a device of a fixed
// virtual size; bytes past the input read as zeros, and writes go to an
// overlay, so small inputs may describe large volumes. Requests that do not
// lie wholly inside the device fail, as on a real card.
#pragma once
#include <cstddef>
#include <cstdint>

#include "card_tool/part.h"

namespace fuzzdev {

// Starts a new device over data (which must outlive its use); drops the
// overlay of the previous one.
void load(const uint8_t* data, size_t size, uint64_t virtual_size);

int read(uint64_t offset, uint8_t* buffer, uint16_t length);
int write(uint64_t offset, const uint8_t* buffer, uint16_t length);
int read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                  read_chunk_fn callback, void* user);
int write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                   void* user);

// Writes go to the overlay at once; the write phase and the barriers are
// only recorded.
void enter_phase(write_phase phase);
int flush();

// The partition over this device as the preparation run opens it: the
// first table entry, else the whole device; null when neither opens.
part_handle* open_partition();

// Opens the stdout the library prints to onto /dev/null: its debug lines
// would otherwise cost most of the time of each run. With FUZZ_LOUD set in
// the environment they stay, to show what one input does.
void silence_stdout();

}  // namespace fuzzdev
