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

struct pending_write {
    uint8_t* data;
    int64_t offset;
    int32_t length;
    pending_write* next;
};

struct blockdev_state {
    pending_write* pending_head;
    int fd;
    pending_write* pending_tail;
};

extern blockdev_state g_blockdev;

int blockdev_open(const char* path, int writable);
int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer);
int blockdev_write(int64_t offset, int32_t length, const uint8_t* data);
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
// The name of a write phase: allocate, reference, release, summary.
const char* write_phase_name(write_phase phase);
int blockdev_has_changes();
int blockdev_probe_read(int64_t offset, int32_t size);

extern "C" int64_t llseek(int fd, int64_t offset, int whence);
