// A volume's geometry as its boot sector gives it, read from the card image's
// bytes without the FAT library, so that tests can work out offsets and
// expected output on their own.
#pragma once
#include <cstdint>
#include <vector>

#include "test_support/card_image.h"

namespace testlib {

struct card_geometry {
    // Where the boot sector lies on the device, in bytes and in 512-byte
    // sectors.
    uint64_t volume_offset = 0;
    uint64_t start_sector = 0;

    // The boot sector's fields as stored.
    uint16_t bytes_per_sector = 0;
    uint8_t sectors_per_cluster = 0;
    uint16_t reserved = 0;      // reserved sectors, boot sector included
    uint8_t fats = 0;           // FAT copies
    uint16_t root_entries = 0;  // FAT16's fixed root; 0 on FAT32
    uint16_t total16 = 0;
    uint16_t fat_sectors16 = 0;
    uint32_t total32 = 0;  // on FAT16 these bytes hold other fields
    uint32_t fat_sectors32 = 0;
    uint32_t root_cluster = 0;

    // Worked out from them as the FAT rules lay a volume out; offsets are
    // device offsets.
    uint32_t fat_sectors = 0;   // one FAT copy
    uint32_t root_sectors = 0;  // FAT16's fixed root
    uint32_t clusters = 0;      // data clusters
    uint32_t cluster_bytes = 0;
    uint64_t fat_start = 0;   // the first FAT copy
    uint64_t fat_bytes = 0;   // one FAT copy
    uint64_t root_start = 0;  // FAT16's fixed root (on FAT32 where it would be)
    uint64_t data_start = 0;  // cluster 2

    bool fat32() const { return clusters >= 65525; }
    // FAT entries the volume has: clusters 0 and 1 and every data cluster.
    uint32_t entries() const { return clusters + 2; }
    // Bytes the volume spans: its sector count (the 16-bit one, or the 32-bit
    // one when that is 0) in sectors.
    uint64_t volume_bytes() const
    {
        return uint64_t(total16 ? total16 : total32) * bytes_per_sector;
    }
    uint64_t cluster_offset(uint32_t cluster) const
    {
        return data_start + uint64_t(cluster - 2) * cluster_bytes;
    }
};

// The geometry of a boot sector (at least 48 bytes of it) found at
// volume_offset on the device.
card_geometry geometry_of(const std::vector<uint8_t>& boot_sector, uint64_t volume_offset);
// The geometry of the card image's volume, at its volume offset.
card_geometry geometry_of(const card_image& card);

}  // namespace testlib
