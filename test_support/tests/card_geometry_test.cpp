// The geometry read from a boot sector without the FAT library, against the
// figures of volumes mkfs.fat made (worked out by hand once) and against the
// layout the library mounts from the same card.
#include "test_support/card_geometry.h"

#include <gtest/gtest.h>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "test_support/card_fixture.h"

namespace {

using testlib::card_fixture;
using testlib::card_geometry;
using testlib::card_layout;
using testlib::geometry_of;
using testlib::MiB;

constexpr uint64_t AT8192 = 8192 * 512;

// mkfs.fat's volumes of 32 MiB (FAT16) and 64 MiB (FAT32), 512-byte
// clusters, bare and at sector 8192 of a whole disk.
struct known_case {
    const char* name;
    int fat_bits;
    bool mbr;
    uint64_t volume_offset, fat_start, root_start, data_start;
    uint32_t clusters, root_cluster;  // root_cluster: FAT32 only
};

const known_case known_cases[] = {
    {"fat16 at 0", 16, false, 0, 512, 260608, 276992, 64995, 0},
    {"fat16 at 8192", 16, true, AT8192, AT8192 + 512, AT8192 + 260608, AT8192 + 276992, 64995, 0},
    {"fat32 at 0", 32, false, 0, 16384, 1049600, 1049600, 129022, 2},
    {"fat32 at 8192", 32, true, AT8192, AT8192 + 16384, AT8192 + 1049600, AT8192 + 1049600, 129022,
     2},
};

TEST(CardGeometry, FiguresOfVolumesMadeByMkfs)
{
    for (const known_case& c : known_cases) {
        SCOPED_TRACE(c.name);
        card_layout layout = c.fat_bits == 16 ? testlib::fat16_layout(32 * MiB, 1)
                                              : testlib::fat32_layout(64 * MiB, 1);
        layout.mbr = c.mbr;
        testlib::card_image card(layout);
        const card_geometry v = geometry_of(card);
        EXPECT_EQ(v.volume_offset, c.volume_offset);
        EXPECT_EQ(v.start_sector, c.volume_offset / 512);
        EXPECT_EQ(v.bytes_per_sector, 512);
        EXPECT_EQ(v.cluster_bytes, 512u);
        EXPECT_EQ(v.fats, 2);
        EXPECT_EQ(v.fat_start, c.fat_start);
        EXPECT_EQ(v.root_start, c.root_start);
        EXPECT_EQ(v.data_start, c.data_start);
        EXPECT_EQ(v.cluster_offset(2), c.data_start);
        EXPECT_EQ(v.cluster_offset(10), c.data_start + 8 * 512);
        EXPECT_EQ(v.clusters, c.clusters);
        EXPECT_EQ(v.fat32(), c.fat_bits == 32);
        if (v.fat32()) {
            EXPECT_EQ(v.root_cluster, c.root_cluster);
        }
    }
}

// Cluster sizes, FAT copies, root sizes and partition starts of every kind:
// the geometry and the library's mount agree on every figure.
TEST(CardGeometry, AgreesWithTheLibrarysMount)
{
    struct shape {
        const char* name;
        card_layout layout;
    };
    auto with = [](card_layout layout, bool mbr, int fat_copies) {
        layout.mbr = mbr;
        layout.fat_copies = fat_copies;
        return layout;
    };
    const shape shapes[] = {
        {"fat16, 2 KiB clusters, 1 FAT", with(testlib::fat16_layout(64 * MiB, 4), false, 1)},
        {"fat16, 1024 root entries, on a disk",
         with(testlib::fat16_layout(100 * MiB, 8, 1024), true, 2)},
        {"fat32, 4 KiB clusters, on a disk", with(testlib::fat32_layout(300 * MiB, 8), true, 2)},
        {"fat32, 32 KiB clusters, 1 FAT", with(testlib::fat32_layout(4096 * MiB, 64), false, 1)},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        card_fixture card(s.layout);
        const card_geometry v = geometry_of(card.image);
        ASSERT_NE(card.mount(), nullptr);
        const fat_volume* vol = card.vol;
        EXPECT_EQ(v.volume_offset, card.image.volume_offset());
        EXPECT_EQ(v.fats, s.layout.fat_copies);
        EXPECT_EQ(v.fats, vol->fat_copies);
        EXPECT_EQ(v.cluster_bytes, 512u * s.layout.sectors_per_cluster);
        EXPECT_EQ(v.cluster_bytes, vol->bytes_per_cluster);
        EXPECT_EQ(v.fat_start, vol->fat_start);
        EXPECT_EQ(v.fat_bytes, vol->fat_copy_bytes);
        EXPECT_EQ(v.data_start, vol->data_start);
        EXPECT_EQ(v.cluster_offset(5), fat_cluster_to_offset(vol, 5));
        EXPECT_EQ(v.entries(), fat_entry_count(vol));
        EXPECT_EQ(v.fat32(), s.layout.fat_bits == 32);
        if (v.fat32()) {
            EXPECT_EQ(v.root_cluster, vol->root_cluster);
        } else {
            EXPECT_EQ(v.root_start, vol->root_start);
            if (s.layout.root_entries) {
                EXPECT_EQ(v.root_entries, s.layout.root_entries);
            }
        }
    }
}

}  // namespace
