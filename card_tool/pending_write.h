// One queued write of the block device, and the bytes it stands for.
#pragma once
#include <cstdint>

// How a queued record holds its bytes. A run of FAT entries is held as its
// description: the queue's memory does not grow with the entries a run
// changes.
enum class pending_kind : uint8_t {
    bytes,  // data: the record's own copy
    run16,  // little-endian 16-bit values first, first + step, ... (mod 2^16)
    run32,  // the same with 32-bit values
};

struct pending_write {
    uint8_t* data;  // null for a run
    int64_t offset;
    int32_t length;
    pending_write* next;
    pending_kind kind;
    uint32_t first;
    uint32_t step;
};

// Writes bytes [from, from + n) of record p to out: of its copy, or of its
// run as fat_run_bytes (fat/fat_device.h) renders it. Requires 0 <= from
// and from + n <= p->length; nothing for n <= 0. Prints nothing.
void pending_bytes(const pending_write* p, int32_t from, int32_t n, uint8_t* out);

// Writes the part of record p that falls in [offset, offset + size) to
// buffer, which holds that range; nothing when p lies outside it.
void pending_lay_over(const pending_write* p, int64_t offset, int32_t size, uint8_t* buffer);
