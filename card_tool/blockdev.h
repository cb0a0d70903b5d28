// Block device with deferred writes: every write is queued in memory and
// laid over later reads; the card is written only by blockdev_close(1),
// through the commit (commit.h). Reads are served from a cache of the card
// where they can be (blockdev_cache.h, internal). Messages go to standard
// output unless said otherwise.
#pragma once
#include <cstdint>

#include "card_tool/commit.h"
#include "card_tool/pending_write.h"
#include "fat/fat_device.h"

// The tool's memory and console utilities come with the block device.
#include "card_tool/utilities.h"

// The one block device: the queue's oldest and newest records (null when
// empty) and the open descriptor.
struct blockdev_state {
    pending_write* pending_head;
    int fd;
    pending_write* pending_tail;
};

extern blockdev_state g_blockdev;

// Opens path (read-write when writable), or when that fails "/dev/mmcblk0"
// after printing "Change to /dev/mmcblk0"; prints "%s open ok:%d" with the
// path opened, or "%s open fail". Empties the queue. 1 when a device is open
// and its size known; 0 otherwise ("fstat fail" leaves the device open).
int blockdev_open(const char* path, int writable);
// Reads size bytes at offset into buffer, with the queue laid over them. 1
// when all were read; 0 after printing why (seek, read or short read).
int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer);
// blockdev_read in the shape of the device contract's read
// (fat/fat_device.h), for read_in_intervals: the same result and messages.
int blockdev_read_chunk(uint64_t offset, uint8_t* buffer, uint16_t length);
// Tells the cache that a walk of [offset, offset + length) in chunks of
// chunk bytes follows: unless the first chunk is held, its start is read
// into the cache at once. Writes and prints nothing; a failure is left to
// the walk's reads.
void blockdev_read_ahead(int64_t offset, int32_t chunk, int64_t length);
// Queues a copy of the bytes, in the current phase; nothing reaches the
// card; memory exhaustion sounds the alarm. 1; 0 for a negative or too
// large length (nothing queued).
int blockdev_write(int64_t offset, int32_t length, const uint8_t* data);
// Queues count values of width bytes (2 or 4), little-endian, first, first +
// step, ... (each cut to the width) as one record that holds no bytes; a run
// that goes on from the queue's last record on the card grows it. 1; 0 for
// another width or a length over INT32_MAX (nothing queued).
int blockdev_write_run(int64_t offset, uint8_t width, uint32_t first, uint32_t step,
                       uint32_t count);
// The device contract's write_interval (fat/fat_device.h) over the queue:
// the chunks callback gives are queued, those that follow each other
// gathered up to 4 KiB a record. 1 when callback returned 0 or exactly
// length bytes were queued; 0 for a null buffer or callback, or a chunk
// past a nonzero length (not queued; earlier ones stay queued).
int blockdev_write_interval(int64_t offset, uint8_t* buffer, uint32_t length,
                            write_chunk_fn callback, void* user);
// The write phase of the writes queued from now on (reference at opening).
void blockdev_set_phase(write_phase phase);
// Queues a barrier: the commit puts everything queued before it on the card,
// flushed, before anything queued after it. Always 1.
int blockdev_barrier();
// The queue as the commit reads it; valid until the next block device call.
queued_writes blockdev_queue();
// Commits the queue when commit is nonzero (commit_queue: its failures on
// standard error), else drops it; then closes the device. 1 when the queue
// was not empty at entry; 0 when it was empty, or after printing "closing
// file system" when closing failed. A failed commit still returns 1.
int blockdev_close(int commit);
// 1 when the queue is not empty, else 0.
// Kept as part of the tool's interface; only tests call it.
int blockdev_has_changes();
// 1 when size bytes can be read at offset straight from the card (the queue
// is not consulted), else 0; a failed seek or memory exhaustion sounds the
// alarm forever. Kept as part of the tool's interface; only tests call it.
int blockdev_probe_read(int64_t offset, int32_t size);

// lseek64 with the same arguments and result, exported by the program.
extern "C" int64_t llseek(int fd, int64_t offset, int whence);
