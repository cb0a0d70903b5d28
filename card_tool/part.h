// Partition table reader: finds the FAT volume on the opened device and
// fills the library's partition record (fat/fat_device.h) with the device's
// four callbacks; its write order (phase, barrier) and FAT-run callback
// (write_run) are left null for the opener to add.
#pragma once
#include <cstdint>
#include "fat/fat_device.h"

// Finds the volume through read: a boot sector at 0, or the start of the
// MBR's first entry (prints ">> MBR :%d" with it, or "partion info error"
// and returns null). With index 0..3 the table entry of that number must
// be in use, and gives the type and length; index -1 takes the volume
// without an entry. The partition record with the four callbacks, or null
// (null read or read_interval, index above 3, an entry not in use, or a
// record still open). Reads only; writes nothing.
part_handle* part_open(part_read_fn read, part_read_interval_fn read_interval, part_write_fn write,
                       part_write_interval_fn write_interval, int8_t index);
// Marks part free. 1; 0 for null. Writes and prints nothing.
int part_close(part_handle* part);
