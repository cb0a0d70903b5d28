// The partition record: the only way the FAT library reaches the device.
#pragma once
#include <cstdint>

constexpr uint8_t PARTITION_TYPE_FAT16 = 0x06;
constexpr uint8_t PARTITION_TYPE_FAT32 = 0x0B;
constexpr uint8_t PARTITION_TYPE_NO_TABLE = 0xFF;

// Offsets are absolute device byte offsets (partition start already added).
using part_read_fn = int (*)(uint64_t offset, uint8_t* buffer, uint16_t length);
using part_write_fn = int (*)(uint64_t offset, const uint8_t* buffer, uint16_t length);
// Per-chunk callbacks: the reader's returns nonzero to go on; the writer's
// fills the buffer and returns its byte count, 0 for no more.
using read_chunk_fn = int (*)(uint8_t* buffer, uint64_t offset, void* user);
using write_chunk_fn = uint16_t (*)(uint8_t* buffer, uint64_t offset, void* user);
using part_read_interval_fn = int (*)(uint64_t offset, uint8_t* buffer, uint16_t interval,
                                      uint32_t length, read_chunk_fn callback, void* user);
using part_write_interval_fn = int (*)(uint64_t offset, uint8_t* buffer, uint32_t length,
                                       write_chunk_fn callback, void* user);

struct part_handle {
    part_read_fn read;
    part_read_interval_fn read_interval;
    part_write_fn write;
    part_write_interval_fn write_interval;
    uint8_t type;     // 0 = free, 0xFF = opened without a table entry
    uint32_t offset;  // volume start, 512-byte sectors
    uint32_t length;  // table entry's sector count
};

part_handle* part_open(part_read_fn read, part_read_interval_fn read_interval, part_write_fn write,
                       part_write_interval_fn write_interval, int8_t index);
int part_close(part_handle* part);
