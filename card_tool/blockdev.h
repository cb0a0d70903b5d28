// Block device with deferred writes: every write is queued in memory and
// laid over later reads; the card is written only by blockdev_close(commit).
// Reads are served from a cache of the card where they can be
// (blockdev_cache.h, internal).
#pragma once
#include <cstdint>
#include <vector>

#include "fat/fat_device.h"

// The tool's memory and console utilities come with the block device.
#include "card_tool/utilities.h"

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

// Copies bytes [from, from + n) of record p to out; 0 <= from and
// from + n <= p->length.
void pending_bytes(const pending_write* p, int32_t from, int32_t n, uint8_t* out);

struct blockdev_state {
    pending_write* pending_head;
    int fd;
    pending_write* pending_tail;
};

extern blockdev_state g_blockdev;

int blockdev_open(const char* path, int writable);
int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer);
// Queues a copy of the bytes. 0 for a negative or too large length.
int blockdev_write(int64_t offset, int32_t length, const uint8_t* data);
// Queues count values of width bytes (2 or 4), little-endian, first, first +
// step, ... (each cut to the width) as one record that holds no bytes; a run
// that goes on from the queue's last record on the card grows it. 0 for
// another width or a length over INT32_MAX.
int blockdev_write_run(int64_t offset, uint8_t width, uint32_t first, uint32_t step,
                       uint32_t count);
int blockdev_close(int commit);
// The write phase of the writes queued from now on (reference at opening).
void blockdev_set_phase(write_phase phase);
// Queues a barrier: the commit puts everything queued before it on the card,
// flushed, before anything queued after it. Always 1.
int blockdev_barrier();
// One step of the commit: write a queued record of phase, or (record null)
// flush the card, ending phase.
struct commit_step {
    const pending_write* record;
    write_phase phase;
};
// What the commit will do, in order: the records, with a flush after each
// phase of each stretch (commit_order.h).
std::vector<commit_step> blockdev_commit_steps();
// One system call of the commit: a write of length bytes at offset (the
// records of one phase that follow each other on the card, at most
// commit_call_bytes at a time), or a flush ending phase.
constexpr int32_t commit_call_bytes = 64 * 1024;
struct commit_call {
    bool flush;
    write_phase phase;
    int64_t offset;
    int32_t length;
    std::vector<uint8_t> bytes;  // of a write
};
// The commit's calls, in order, as blockdev_close(1) will make them.
std::vector<commit_call> blockdev_commit_calls();
// The name of a write phase: allocate, reference, release, summary.
const char* write_phase_name(write_phase phase);
int blockdev_has_changes();
int blockdev_probe_read(int64_t offset, int32_t size);

extern "C" int64_t llseek(int fd, int64_t offset, int whence);
