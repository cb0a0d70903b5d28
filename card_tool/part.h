// Partition table reader: finds the FAT volume on the opened device and
// fills the library's partition record (fat/fat_device.h) with the device's
// four callbacks; its write order (phase, barrier) and FAT-run callback
// (write_run) are left null for the opener to add.
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

part_handle* part_open(part_read_fn read, part_read_interval_fn read_interval, part_write_fn write,
                       part_write_interval_fn write_interval, int8_t index);
int part_close(part_handle* part);
