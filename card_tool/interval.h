// Chunked access over one read or one write function: what the part_handle
// contract asks of read_interval and write_interval, in one place for every
// device that offers them.
#pragma once
#include <cstdint>
#include "card_tool/part.h"

// A device's bytes for a chunk when it holds them in memory, else null.
using chunk_peek_fn = const uint8_t* (*)(uint64_t offset, uint16_t size);

// Hands whole chunks only: a remainder shorter than interval is never read.
// Chunks that `peek` finds are copied from there instead of read.
int read_in_intervals(part_read_fn read, uint64_t offset, uint8_t* buffer, uint16_t interval,
                      uint32_t length, read_chunk_fn callback, void* user,
                      chunk_peek_fn peek = nullptr);
// length 0 means no limit: the producer decides when to stop.
int write_in_intervals(part_write_fn write, uint64_t offset, uint8_t* buffer, uint32_t length,
                       write_chunk_fn callback, void* user);
