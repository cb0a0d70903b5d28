// Card access adapter: the FAT library's device callbacks
// (fat/fat_device.h) over the block device (blockdev.h), and the sector
// buffer. Nothing here writes the card: writes are queued until card_close.
// Messages come from the block device.
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

// One sector of the card: set up by card_init, written back by card_flush.
// Kept as part of the tool's interface; only tests read it.
struct sector_buffer {
    uint8_t card_flags;
    uint64_t offset;  // all ones: no sector held
    uint8_t clean;
    uint8_t data[512];
};

extern sector_buffer g_sector_buffer;

// Marks the sector buffer empty and clean, opens path for reading and
// writing (blockdev_open) and reads its first 512 bytes into the buffer. 1
// when both succeeded; 0 otherwise (the device may stay open).
int card_init(const char* path);
// Commits every queued write to the card and closes it: blockdev_close(1)'s
// result (1 when anything was queued).
int card_close();
// The device contract's read: length bytes at offset with the queued writes
// laid over them. 1, or 0 after blockdev_read's message.
int card_read(uint64_t offset, uint8_t* buffer, uint16_t length);
// The device contract's write: queues a copy of the bytes in the current
// phase. 1 when queued, else 0.
int card_write(uint64_t offset, const uint8_t* buffer, uint16_t length);
// The device contract's write_run: queues the run as its description
// (blockdev_write_run). 1 when queued, else 0.
int card_write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count);
// The device contract's read_interval (results as there): whole chunks,
// each read with the queue laid over it; the range's start is read into
// the cache first.
int card_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       read_chunk_fn callback, void* user);
// The device contract's write_interval (results as there): the chunks are
// queued, gathered up to 4 KiB a record (blockdev_write_interval).
int card_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                        void* user);
// Queues the sector buffer's 512 bytes at its offset unless it is clean. 1
// when clean or queued (it is clean then); 0 when queuing failed.
// Kept as part of the tool's interface; only tests call it.
int card_flush();
// The device contract's phase and barrier: the write order the block
// device's commit keeps (blockdev_set_phase, blockdev_barrier; always 1).
void card_set_phase(write_phase phase);
int card_barrier();
// Always 1. Kept as part of the tool's interface; only tests call it.
int card_check();
