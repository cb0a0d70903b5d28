/*
 * Holds a table of FAT16 and FAT32 volume shapes, finds one by name, and lays a shape out as the
 * bytes of an empty volume. format_volume first settles the cluster count and the FAT size, which
 * depend on each other, then fills the boot sector, the start of each FAT and, for FAT32, the
 * information sector. The buffer stops where the data area begins, so whoever uses it must supply
 * zeros beyond that.
 */
#include <algorithm>
#include <cstring>

#include "fat/le.h"
#include "test_support/fat_model.h"

namespace fat_model {

const std::vector<shape>& shapes()
{
    constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
    constexpr start_state clean = start_state::clean, cut = start_state::cut_marked,
                          long_chain = start_state::long_chain;
    // clang-format off
    static const std::vector<shape> all = {
        // name              bits sector spc fats volume        root  here   prefill large top    start
        {"f16-512x1",          16,  512,   1, 2,  16 * MiB,        0, false, false, false, false, clean},
        {"f16-512x1-small",    16,  512,   1, 1,  2200 * KiB,      0, false, false, true,  false, clean},
        {"f16-1024x2-root32",  16, 1024,   2, 2,  16 * MiB,       32, false, false, false, false, clean},
        {"f16-2048x4",         16, 2048,   4, 1,  64 * MiB,        0, false, false, false, false, clean},
        {"f16-4096x8",         16, 4096,   8, 2,  256 * MiB,       0, false, false, false, false, clean},
        {"f16-512x32",         16,  512,  32, 1,  128 * MiB,       0, false, false, false, false, clean},
        {"f16-512x2-prefilled", 16, 512,   2, 2,  16 * MiB,        0, false, true,  false, false, clean},
        {"f16-65524",          16,  512,   1, 2,  0,               0, true,  false, true,  false, clean},
        {"f16-4096x16-refused", 16, 4096, 16, 2,  512 * MiB,       0, false, false, false, false, clean},
        {"f32-512x1",          32,  512,   1, 2,  34 * MiB,        0, false, false, true,  false, clean},
        {"f32-512x8-1fat",     32,  512,   8, 1,  260 * MiB,       0, false, false, false, false, clean},
        {"f32-4096x1",         32, 4096,   1, 2,  260 * MiB,       0, false, false, false, false, clean},
        {"f32-1024x16",        32, 1024,  16, 2,  1040 * MiB,      0, false, false, false, false, clean},
        {"f32-512x64",         32,  512,  64, 2,  2100 * MiB,      0, false, false, false, false, clean},
        {"f32-2048x2-prefilled", 32, 2048, 2, 2,  260 * MiB,       0, false, true,  false, false, clean},
        {"f32-512x128-refused", 32, 512, 128, 2,  4200 * MiB,      0, false, false, false, false, clean},
        {"f32-2048x2-top-bits", 32, 2048,  2, 2,  260 * MiB,       0, false, true,  false, true, clean},
        // Added last: the seeds of the shapes above stay as they were.
        {"f16-512x2-cut-marked", 16, 512,  2, 2,  16 * MiB,        0, false, true,  false, false, cut},
        {"f32-2048x2-cut-marked", 32, 2048, 2, 2, 260 * MiB,       0, false, true,  false, true,  cut},
        {"f16-512x2-long-chain", 16, 512,  2, 2,  16 * MiB,        0, false, true,  false, false, long_chain},
        {"f32-2048x2-long-chain", 32, 2048, 2, 2, 260 * MiB,       0, false, true,  false, false, long_chain},
    };
    // clang-format on
    return all;
}

// The match is exact, and null means no such shape. The pointer leads into the static table, so it
// stays valid while the program runs.
const shape* shape_named(const std::string& name)
{
    for (const shape& s : shapes()) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

// FAT16 at 65,524 clusters of one sector: 1 reserved sector, 2 FATs of 256
// sectors, 512 root entries, and exactly 65,524 data sectors. Other shapes
// are laid out alike, for the fuzz target.
std::vector<uint8_t> format_volume(const shape& s)
{
    const uint32_t bps = s.sector_bytes, spc = s.sectors_per_cluster;
    const bool fat32 = s.fat_bits == 32;
    const uint32_t reserved = fat32 ? 32 : 1;
    const uint32_t root_entries = fat32 ? 0 : (s.root_entries ? s.root_entries : 512);
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. FAT32 has
    // no fixed root area, and its 0 entries give 0 sectors.
    const uint32_t root_sectors = (root_entries * 32 + bps - 1) / bps;
    uint32_t clusters;
    uint32_t fat_sectors;
    if (s.volume_bytes == 0) {
        // A volume size of 0 asks for the limit between the types: the most clusters FAT16 can
        // have, or the fewest for FAT32. The 2 added below are the reserved entries at the start
        // of a FAT.
        clusters = fat32 ? 65525 : 65524;
        fat_sectors = ((clusters + 2) * (fat32 ? 4 : 2) + bps - 1) / bps;
    } else {
        uint32_t total = static_cast<uint32_t>(s.volume_bytes / bps);
        fat_sectors = 1;
        // A larger FAT leaves fewer clusters, so the size is raised until it covers what remains.
        // For f16-512x1, 1 sector leaves 32733 clusters, which need 128; 128 sectors leave 32479,
        // which need 127, and the loop ends with 128. It must end, since fat_sectors only grows
        // while need never does.
        for (;;) {
            uint32_t data = total - reserved - s.fats * fat_sectors - root_sectors;
            clusters = data / spc;
            uint32_t need = ((clusters + 2) * (fat32 ? 4 : 2) + bps - 1) / bps;
            if (need <= fat_sectors)
                break;
            fat_sectors = need;
        }
    }
    // Summed again from whole clusters, so sectors too few to fill a last cluster are left out of
    // the volume.
    const uint32_t total = reserved + s.fats * fat_sectors + root_sectors + clusters * spc;
    const uint32_t root_end = (reserved + s.fats * fat_sectors + root_sectors) * bps;
    std::vector<uint8_t> b(std::max<size_t>(root_end, size_t{reserved} * bps), 0);
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "mkfs.fat", 8);
    put_le16(&b[11], bps);
    b[13] = static_cast<uint8_t>(spc);
    put_le16(&b[14], reserved);
    b[16] = static_cast<uint8_t>(s.fats);
    put_le16(&b[17], root_entries);
    // One of the two total fields is filled and the other stays 0: 32768 sectors on FAT16 go in
    // the 16-bit one, 262144 in the 32-bit one.
    if (total < 65536 && !fat32)
        put_le16(&b[19], total);
    else
        put_le32(&b[32], total);
    b[21] = 0xF8;
    put_le16(&b[24], 32);
    put_le16(&b[26], 64);
    // The fields from here on are the same for both types, but FAT32 puts its own ahead of them,
    // which moves them from 36 to 64.
    size_t ext = 36;
    if (fat32) {
        put_le32(&b[36], fat_sectors);
        // The root directory starts at cluster 2, whose FAT entry is marked as a chain's end
        // below. The next two fields place the information sector at 1 and the backup boot sector
        // at 6.
        put_le32(&b[44], 2);
        put_le16(&b[48], 1);
        put_le16(&b[50], 6);
        ext = 64;
    } else {
        put_le16(&b[22], fat_sectors);
    }
    b[ext] = 0x80;
    b[ext + 2] = 0x29;
    put_le32(&b[ext + 3], 0x1234ABCD);
    memcpy(&b[ext + 7], "NO NAME    ", 11);
    memcpy(&b[ext + 18], fat32 ? "FAT32   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    // Every copy gets the same first entries, as the copies must agree. The low byte of entry 0
    // repeats the media byte at offset 21.
    for (uint32_t f = 0; f < uint32_t(s.fats); ++f) {
        size_t at = size_t(reserved + f * fat_sectors) * bps;
        if (fat32) {
            put_le32(&b[at], 0x0FFFFFF8);
            put_le32(&b[at + 4], 0x0FFFFFFF);
            put_le32(&b[at + 8], 0x0FFFFFFF);  // the root directory's cluster
        } else {
            put_le16(&b[at], 0xFFF8);
            put_le16(&b[at + 2], 0xFFFF);
        }
    }
    if (fat32) {
        size_t fs = bps;
        put_le32(&b[fs], 0x41615252);
        put_le32(&b[fs + 484], 0x61417272);
        // The root directory holds one cluster, so all but one are free, and the hint for the next
        // free cluster is 3, just after it.
        put_le32(&b[fs + 488], clusters - 1);
        put_le32(&b[fs + 492], 3);
        put_le32(&b[fs + 508], 0xAA550000);
        // Sectors 0 and 1 go to 6 and 7, so both must be complete by now; a field set after this
        // would be missing from the backup.
        std::copy_n(b.begin(), 2 * bps, b.begin() + 6 * bps);  // the backups
        // The root cluster is zero already: it lies past the bytes kept.
    }
    return b;
}

}  // namespace fat_model
