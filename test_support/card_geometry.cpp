/*
 * Decodes a FAT boot sector's little-endian fields and derives the volume's layout from them. The
 * card_image overload only fetches 512 bytes at the image's volume offset; the other does the
 * arithmetic.
 */
#include "test_support/card_geometry.h"

namespace testlib {

namespace {

uint32_t le(const std::vector<uint8_t>& bytes, size_t at, int width)
{
    uint32_t value = 0;
    // Starts at the highest byte, so the stored bytes 00 02 give 2 * 256 + 0 = 512; at() throws
    // when a field runs past the vector.
    for (int i = width - 1; i >= 0; --i)
        value = value * 256 + bytes.at(at + i);
    return value;
}

}  // namespace

card_geometry geometry_of(const std::vector<uint8_t>& bs, uint64_t volume_offset)
{
    card_geometry v;
    v.volume_offset = volume_offset;
    v.start_sector = volume_offset / 512;
    v.bytes_per_sector = le(bs, 11, 2);
    v.sectors_per_cluster = bs.at(13);
    v.reserved = le(bs, 14, 2);
    v.fats = bs.at(16);
    v.root_entries = le(bs, 17, 2);
    v.total16 = le(bs, 19, 2);
    v.fat_sectors16 = le(bs, 22, 2);
    v.total32 = le(bs, 32, 4);
    v.fat_sectors32 = le(bs, 36, 4);
    v.root_cluster = le(bs, 44, 4);

    const uint32_t total = v.total32 ? v.total32 : v.total16;
    v.fat_sectors = v.fat_sectors16 ? v.fat_sectors16 : v.fat_sectors32;
    // Rounds up to whole sectors: 512 entries of 32 bytes in 512-byte sectors give (16384 + 511) /
    // 512 = 32, and 0 entries give 0.
    v.root_sectors = (v.root_entries * 32 + v.bytes_per_sector - 1) / v.bytes_per_sector;
    v.clusters =
        (total - v.reserved - v.fats * v.fat_sectors - v.root_sectors) / v.sectors_per_cluster;
    v.cluster_bytes = v.bytes_per_sector * v.sectors_per_cluster;
    v.fat_start = volume_offset + uint64_t(v.reserved) * v.bytes_per_sector;
    v.fat_bytes = uint64_t(v.fat_sectors) * v.bytes_per_sector;
    v.root_start = v.fat_start + v.fats * v.fat_bytes;
    v.data_start = v.root_start + uint64_t(v.root_sectors) * v.bytes_per_sector;
    return v;
}

card_geometry geometry_of(const card_image& card)
{
    return geometry_of(card.read_bytes(card.volume_offset(), 512), card.volume_offset());
}

}  // namespace testlib
