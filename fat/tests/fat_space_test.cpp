/*
 * Checks the library's volume size and free space against the cluster counts fsck.fat reports for
 * the same image. The figures are taken from the finished image before it is mounted, so both
 * sides count the same files. Further tests patch the boot sector, make FAT reads fail, and hand a
 * made-up chunk straight to the two counters.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::card_fixture;
using testlib::fat16_layout;
using testlib::fat32_layout;
using testlib::MiB;
using testlib::stdout_of;

namespace {

// "N files, USED/TOTAL clusters" from fsck.fat -v.
struct fsck_figures {
    uint64_t used = 0, total = 0;
};

// A missing or malformed summary fails the expectation, yet the caller still gets figures, zero
// where nothing was parsed.
fsck_figures figures_of(const testlib::card_image& image)
{
    std::string out = image.fsck("-nv").output;
    fsck_figures f;
    size_t at = out.rfind(" files, ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
        EXPECT_EQ(
            sscanf(out.c_str() + at, " files, %" SCNu64 "/%" SCNu64 " clusters", &f.used, &f.total),
            2)
            << out;
    }
    return f;
}

struct space_case {
    const char* name;
    testlib::card_layout layout;
    // 0 leaves the length unchecked.
    uint32_t fat_length;
};

// 33296 KiB are 66592 sectors; less 43 and 2 * 512, that leaves 65525 one-sector clusters. With
// the two leading entries the FAT is 65527 * 4 = 262108 bytes long, 28 past a whole 32-byte chunk.
testlib::card_layout fat32_65525_clusters()
{
    // 43 reserved sectors, 2 FATs of 512 sectors, 65525 data clusters.
    testlib::card_layout layout = fat32_layout(33296ull << 10, 1);
    layout.extra_mkfs_args = "-R 43";
    return layout;
}

TEST(FatSpace, SizeAndFreeSpaceAgreeWithFsck)
{
    const space_case cases[] = {
        {"FAT16, FAT of 129994 bytes", fat16_layout(32 * MiB, 1), 129994},
        {"FAT16, 2 KiB clusters", fat16_layout(64 * MiB, 4), 0},
        {"FAT32, FAT of 516096 bytes", fat32_layout(64 * MiB, 1), 516096},
        {"FAT32, 65525 clusters, FAT of 262108 bytes", fat32_65525_clusters(), 262108},
    };
    for (const space_case& c : cases) {
        SCOPED_TRACE(c.name);
        card_fixture card(c.layout);
        card.image.put_file("/A.BIN", testlib::pattern_bytes(10000, 1));
        card.image.make_dir("/DIR");
        card.image.put_file("/DIR/B.BIN", testlib::pattern_bytes(30000, 2));
        fsck_figures f = figures_of(card.image);
        ASSERT_NE(card.mount(), nullptr);
        if (c.fat_length) {
            EXPECT_EQ(card.vol->fat_length, c.fat_length);
        }
        uint64_t cluster = card.vol->bytes_per_cluster;
        EXPECT_EQ(fat_volume_size(card.vol), f.total * cluster);
        EXPECT_EQ(fat_volume_free(card.vol), (f.total - f.used) * cluster);

        // The last entries of a FAT whose length is not a multiple of 32
        // bytes count too.
        card.set_fat_entry(fat_entry_count(card.vol) - 1, 0xFFF7);
        EXPECT_EQ(fat_volume_free(card.vol), (f.total - f.used - 1) * cluster);
        card.set_fat_entry(fat_entry_count(card.vol) - 1, 0);
    }
}

TEST(FatSpace, Fat32With65525ClustersOf4096Bytes)
{
    card_fixture card(fat32_layout(512 * MiB, 8));
    // Patched before the mount, which reads these fields. Each FAT has room for 130816 entries, so
    // the size must follow the data area: 65525 * 4096.
    card.set32(32, 32 + 2 * 1022 + 65525 * 8);  // total sectors
    card.set32(36, 1022);                       // sectors per FAT
    ASSERT_NE(card.mount(), nullptr);
    EXPECT_EQ(fat_volume_size(card.vol), 268390400u);
}

TEST(FatSpace, UnreadableFatOrNoVolumeGivesZero)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    EXPECT_EQ(fat_volume_size(nullptr), 0u);
    EXPECT_EQ(fat_volume_free(nullptr), 0u);
    // One failed chunk voids the whole count; no partial sum comes back.
    card.device.fail_read_at(3);
    EXPECT_EQ(fat_volume_free(card.vol), 0u);
    // The rest after the whole chunks.
    card.device.fail_read_at(static_cast<int>(card.vol->fat_length / 32) + 1);
    EXPECT_EQ(fat_volume_free(card.vol), 0u);
    // The armed failure is spent after one read, so the same volume can be counted again.
    EXPECT_NE(fat_volume_free(card.vol), 0u);
}

TEST(FatSpace, CountersCountZeroEntriesOfTheirWidth)
{
    uint8_t chunk[32] = {};
    chunk[0] = 1;   // entry 0 of either width
    chunk[6] = 1;   // FAT16 entry 3, FAT32 entry 1
    // For FAT32 this sets bit 24 of entry 7, below the four reserved bits, so the entry is not
    // free.
    chunk[31] = 1;  // the last entry of either width
    free_counter c16{0, 32}, c32{0, 32};
    EXPECT_EQ(count_free16(chunk, 0, &c16), 1);
    EXPECT_EQ(count_free32(chunk, 0, &c32), 1);
    // 16 entries less 0, 3 and 15; for FAT32, 8 less 0, 1 and 7.
    EXPECT_EQ(c16.count, 13u);
    EXPECT_EQ(c32.count, 5u);
    // The count adds up over calls, chunk after chunk: 5 + 5.
    EXPECT_EQ(count_free32(chunk, 0, &c32), 1);
    EXPECT_EQ(c32.count, 10u);
}

}  // namespace
