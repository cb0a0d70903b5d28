// The library's trace lines on standard output.
#pragma once
#include "fat/fat_table.h"

// printf, giving the same bytes, for formats made of plain text and the
// conversions %d, %u, %ld, %lu, %lld, %llu, %s and %%: a run prints
// thousands of such lines, and the C library's general formatter costs
// more than the work they trace. Any other format goes to vprintf.
[[gnu::format(printf, 1, 2)]] int fat_printf(const char* format, ...);

// Whether the FAT entry writes of this volume are traced: on FAT32 only.
inline bool fat_traces_entry_writes(const fat_volume* vol)
{
    return fat_is_fat32(vol);
}
