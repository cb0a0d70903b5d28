// Card access adapter: the FAT library's device callbacks
// (fat/fat_device.h) over the block device, and the sector buffer.
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

struct sector_buffer {
    uint8_t card_flags;
    uint64_t offset;  // all ones: no sector held
    uint8_t clean;
    uint8_t data[512];
};

extern sector_buffer g_sector_buffer;

int card_init(const char* path);
int card_close();
int card_read(uint64_t offset, uint8_t* buffer, uint16_t length);
int card_write(uint64_t offset, const uint8_t* buffer, uint16_t length);
int card_write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count);
int card_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       read_chunk_fn callback, void* user);
int card_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                        void* user);
int card_flush();
// The write order (fat/fat_device.h), kept by the block device's commit.
void card_set_phase(write_phase phase);
int card_barrier();
int card_check();
