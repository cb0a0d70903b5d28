// An in-memory device: the part_handle callbacks over a base image that
// the caller keeps alive. The device is `size` bytes long: the base's bytes,
// then zeros, so a small base may stand for a large volume. Writes go to an
// overlay of 4 KiB pages and leave the base as loaded. Requests that do not
// lie wholly inside the device fail, as on a real card. One device at a
// time (the callbacks are plain function pointers). No GoogleTest here: the
// fuzz targets use it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fat/fat_device.h"

namespace mem_device {

constexpr uint64_t PAGE_BYTES = 4096;

// Starts a new device over base; drops every write to the previous one.
void load(std::span<const uint8_t> base, uint64_t size);

int read(uint64_t offset, uint8_t* buffer, uint16_t length);
int write(uint64_t offset, const uint8_t* buffer, uint16_t length);
// Makes the run's bytes and writes them (fat/fat_device.h).
int write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count);
int read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                  read_chunk_fn callback, void* user);
int write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                   void* user);

// Writes are made at once; the phase of the writes and the barriers are
// only recorded.
void enter_phase(write_phase phase);
int barrier();
int barriers();  // barrier calls since load

// Offsets of the pages whose bytes now differ from the base, in order.
std::vector<uint64_t> changed_pages();
// Drops every write: the device holds the base again.
void restore();
// The bytes at [offset, offset + length) as they are now; the range must lie
// inside the device.
std::vector<uint8_t> bytes(uint64_t offset, size_t length);

}  // namespace mem_device
