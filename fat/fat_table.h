// Internal to the FAT library: access to FAT entries.
#pragma once
#include <cstdint>
#include "fat/fat.h"

// Number of FAT entries the library ever reads, counts or hands out
// (clusters 0 and 1 included); every walk along a chain is bounded by it.
uint32_t fat_entry_count(const fat_volume* vol);
