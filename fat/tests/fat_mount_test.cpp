/*
 * Mounts mkfs.fat images, some with boot-sector fields changed first, and checks the layout that
 * fat_mount works out or the way it refuses. The tables hold the cases: a test builds a fresh
 * card_fixture per row, applies the row's edit, mounts with stdout captured and compares the
 * printed trace and the volume's fields. The trace matters as much as the result, since the number
 * before the closing "3" tells which check refused the volume. Mounting has shared state: a second
 * mount is refused until fat_unmount, and the same record is then handed out again. The last tests
 * follow the FAT32 free count and next-free hint from mount through allocation to unmount.
 */
#include <gtest/gtest.h>

#include <functional>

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

// Boot-sector field offsets.
constexpr uint32_t BYTES_PER_SECTOR_AT = 11, SECTORS_PER_CLUSTER_AT = 13, RESERVED_AT = 14,
                   FAT_COUNT_AT = 16, ROOT_ENTRIES_AT = 17, TOTAL16_AT = 19, FAT16_AT = 22,
                   TOTAL32_AT = 32, FAT32_AT = 36, ROOT_CLUSTER_AT = 44;

// mkfs.fat --invariant on 32 MiB, FAT16, 512-byte clusters: 1 reserved
// sector, 2 FATs of 254 sectors, 512 root entries (32 sectors), 65536 sectors.
const char* const FAT16_LINES =
    "aa\n"
    "fat_read_header\n"
    "read pos:0 offset:0\n"
    "byter per sector:512\n"
    "reserved sector:1\n"
    "sectors per cluster:1\n"
    "fat copy:2\n"
    "max root entry:512\n"
    "sector cnt 16:0\n"
    "sector per fat :254\n"
    "sector count:65536\n"
    // FAT16 boot sectors hold drive number, boot signature and serial
    // number at 36, and the volume label at 44.
    "sectors per fat32:-852950912\n"
    "cluster root dir:1095639119\n"
    "PARTITION_TYPE_FAT16 data cluster cnt:64995\n";

// mkfs.fat --invariant on 64 MiB, FAT32, 512-byte clusters: 32 reserved
// sectors, 2 FATs of 1009 sectors, 131072 sectors.
const char* const FAT32_LINES =
    "aa\n"
    "fat_read_header\n"
    "read pos:8192 offset:4194304\n"
    "byter per sector:512\n"
    "reserved sector:32\n"
    "sectors per cluster:1\n"
    "fat copy:2\n"
    "max root entry:0\n"
    "sector cnt 16:0\n"
    "sector per fat :0\n"
    "sector count:131072\n"
    "sectors per fat32:1009\n"
    "cluster root dir:2\n"
    "PARTITION_TYPE_FAT32 data cluster count:129022\n";

// Offsets and sizes are in bytes, and the offsets count from the start of the device, not of the
// partition. FAT16 rows have root_cluster 0 and FAT32 rows root_start 0, as a volume has one kind
// of root or the other. fat_length covers the entries in use, not the whole FAT: 64995 clusters
// plus the two reserved entries, at 2 bytes, give 129994, while the 254 sectors hold 130048.
struct layout_case {
    const char* name;
    int fat_bits;
    bool mbr;
    const char* lines;  // null: not checked
    uint8_t type;
    uint64_t fat_start, data_start, root_start;
    uint32_t fat_length, root_cluster;
    uint64_t volume_size;
};

// Byte offset of a partition that starts at sector 8192: 4194304, the offset the FAT32 trace above
// prints.
constexpr uint64_t AT8192 = 8192 * 512;

// On FAT16 the FAT starts after 1 reserved sector (512), the root after 1 + 508 sectors (260608)
// and the data after 32 more (276992). On FAT32 they are 32 sectors (16384) and 32 + 2018 sectors
// (1049600). The partitioned rows add AT8192 to the same numbers, so a mount that forgets the
// partition start fails there.
const layout_case LAYOUT_CASES[] = {
    {"fat16 at 0", 16, false, FAT16_LINES, PARTITION_TYPE_FAT16, 512, 276992, 260608, 129994, 0,
     32 << 20},
    {"fat16 at 8192", 16, true, nullptr, PARTITION_TYPE_FAT16, AT8192 + 512, AT8192 + 276992,
     AT8192 + 260608, 129994, 0, 32 << 20},
    {"fat32 at 0", 32, false, nullptr, PARTITION_TYPE_FAT32, 16384, 1049600, 0, 516096, 2,
     64 << 20},
    {"fat32 at 8192", 32, true, FAT32_LINES, PARTITION_TYPE_FAT32, AT8192 + 16384, AT8192 + 1049600,
     0, 516096, 2, 64 << 20},
};

TEST(FatMount, LaysOutVolumesMadeByMkfs)
{
    for (const layout_case& c : LAYOUT_CASES) {
        SCOPED_TRACE(c.name);
        auto layout = c.fat_bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1);
        layout.mbr = c.mbr;
        card_fixture card(layout);
        card.device.set_logging(true);
        // Logging is switched on just before the mount, so the first entry in the log is the
        // mount's own first read.
        std::string out = stdout_of([&] { card.vol = fat_mount(card.handle()); });
        ASSERT_NE(card.vol, nullptr) << out;
        if (c.lines) {
            EXPECT_EQ(out, c.lines);
        }
        // The boot-sector fields come in one read of 37 bytes at byte 11.
        ASSERT_FALSE(card.device.log().empty());
        // Bytes 11 to 47 reach from the bytes-per-sector field to the end of the 4-byte root
        // cluster field at 44.
        const testlib::device_request& first = card.device.log().front();
        EXPECT_EQ(first.offset, card.image.volume_offset() + 11);
        EXPECT_EQ(first.length, 37u);
        EXPECT_EQ(card.vol->part->type, c.type);
        EXPECT_EQ(card.vol->fat_start, c.fat_start);
        EXPECT_EQ(card.vol->fat_length, c.fat_length);
        EXPECT_EQ(card.vol->data_start, c.data_start);
        EXPECT_EQ(card.vol->root_start, c.root_start);
        EXPECT_EQ(card.vol->root_cluster, c.root_cluster);
        EXPECT_EQ(card.vol->volume_size, c.volume_size);
        EXPECT_EQ(card.vol->bytes_per_sector, 512);
        EXPECT_EQ(card.vol->bytes_per_cluster, 512);
        EXPECT_EQ(card.vol->fat_copies, 2);
        // Cluster numbers start at 2, so cluster 2 has to map to the very start of the data area.
        EXPECT_EQ(fat_cluster_to_offset(card.vol, 2), c.data_start);
    }
}

// The read of the boot-sector fields is the whole cost on FAT16. FAT32 makes three reads, as the
// FS-information test below counts.
TEST(FatMount, Fat16MountMakesOneRead)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    EXPECT_EQ(card.device.stats().reads, 1);
}

// 64 sectors of 512 bytes make 32768, one more than a signed 16-bit field can hold.
TEST(FatMount, HoldsLargeClustersExactly)
{
    card_fixture card(fat32_layout(4096 * MiB, 64));
    ASSERT_NE(card.mount(), nullptr);
    EXPECT_EQ(card.vol->bytes_per_cluster, 32768);
}

// Edits the fields of a mkfs.fat image so that the data cluster count or
// the field pair in use is the one under test.
struct count_case {
    const char* name;
    int fat_bits;
    std::function<void(card_fixture&)> edit;
    const char* type_line;  // null: refused with the "6" line
    uint32_t fat_length;
};

// With one sector per cluster, the total is the sectors before the data plus the wanted cluster
// count: 1 + 508 + 32 on FAT16, 32 + 2018 on FAT32. The counts sit on both sides of the limits:
// 4084 is too few for FAT16, 4085 to 65524 is FAT16, and 65525 is FAT32. The expected fat_length
// adds two reserved entries to the count.
const count_case COUNT_CASES[] = {
    {"4084 clusters", 16, [](card_fixture& c) { c.set32(TOTAL32_AT, 1 + 508 + 32 + 4084); },
     nullptr, 0},
    {"4085 clusters", 16, [](card_fixture& c) { c.set32(TOTAL32_AT, 1 + 508 + 32 + 4085); },
     "PARTITION_TYPE_FAT16 data cluster cnt:4085\n", 2 * 4087},
    {"65524 clusters", 16,
     [](card_fixture& c) {
         // The 254 sectors mkfs.fat gave hold 65024 entries, too few for 65526. 256 sectors hold
         // 65536, and the two FATs then take 512 sectors of the total.
         c.set16(FAT16_AT, 256);
         c.set32(TOTAL32_AT, 1 + 512 + 32 + 65524);
     },
     "PARTITION_TYPE_FAT16 data cluster cnt:65524\n", 2 * 65526},
    {"65525 clusters", 32, [](card_fixture& c) { c.set32(TOTAL32_AT, 32 + 2018 + 65525); },
     "PARTITION_TYPE_FAT32 data cluster count:65525\n", 4 * 65527},
    {"16-bit total sectors alone", 16,
     [](card_fixture& c) {
         // The 32-bit field has to be zero here, because it wins when both are set, as the next
         // case shows.
         c.set32(TOTAL32_AT, 0);
         c.set16(TOTAL16_AT, 1 + 508 + 32 + 5000);
     },
     "PARTITION_TYPE_FAT16 data cluster cnt:5000\n", 2 * 5002},
    {"both total fields: the 32-bit one wins", 16,
     [](card_fixture& c) { c.set16(TOTAL16_AT, 1 + 508 + 32 + 5000); },
     "PARTITION_TYPE_FAT16 data cluster cnt:64995\n", 2 * 64997},
    {"both FAT size fields: the 16-bit one wins", 32,
     [](card_fixture& c) { c.set16(FAT16_AT, 1010); },
     "PARTITION_TYPE_FAT32 data cluster count:129020\n", 4 * 129022},
};

// Both the printed type line and fat_length are checked, so a right count with a wrong entry width
// still fails.
TEST(FatMount, ClassifiesByDataClusterCount)
{
    for (const count_case& c : COUNT_CASES) {
        SCOPED_TRACE(c.name);
        card_fixture card(c.fat_bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        c.edit(card);
        std::string out = stdout_of([&] { card.vol = fat_mount(card.handle()); });
        if (!c.type_line) {
            EXPECT_EQ(card.vol, nullptr);
            // The count is written out because the 4084 row is the one row without a type line;
            // another refused row would need its own number here.
            EXPECT_NE(out.find("\n6  data_cluster_count:4084\n3\n"), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(card.vol, nullptr) << out;
        EXPECT_NE(out.find(c.type_line), std::string::npos) << out;
        EXPECT_EQ(card.vol->fat_length, c.fat_length);
    }
}

// The 512 root entries of 32 bytes take 16384 bytes between the FATs and the data on FAT16. The
// first card lives in a block of its own, so its fixture is destroyed before the FAT32 card
// mounts.
TEST(FatMount, Fat16DataFollowsRootEntriesAndFat32HasNoRootArea)
{
    {
        card_fixture card16(fat16_layout(32 * MiB, 1));
        ASSERT_NE(card16.mount(), nullptr);
        EXPECT_EQ(card16.vol->root_cluster, 0u);
        EXPECT_EQ(card16.vol->data_start, card16.vol->root_start + 512 * 32);
    }

    // Both FAT size fields set on FAT32: the data area follows the 16-bit one.
    card_fixture card32(fat32_layout(64 * MiB, 1));
    card32.set16(FAT16_AT, 1010);
    ASSERT_NE(card32.mount(), nullptr);
    EXPECT_EQ(card32.vol->root_start, 0u);
    // The FAT32 field still says 1009 sectors, so a mount that took it would put the data 1024
    // bytes too early: one sector for each of the two FATs.
    EXPECT_EQ(card32.vol->data_start, card32.vol->fat_start + 2 * 1010 * 512);
    EXPECT_EQ(card32.vol->fat_copy_bytes, 1010u * 512);
}

struct refusal_case {
    const char* name;
    int fat_bits;
    std::function<void(card_fixture&)> edit;
    const char* after;  // what follows the ten boot-sector lines
};

// A row breaks one field of a good volume and names the number printed for it. Some need their
// sums: 65100 reserved sectors plus 540 pass the 65536 total; two FATs of 0x80000000 sectors add
// up to 0 in 32 bits and would look like no FAT at all; 100 FAT sectors hold 25600 entries for
// 65303 clusters; and 129024 is the first cluster past the FAT, whose last is 129023.
const refusal_case REFUSAL_CASES[] = {
    {"no total sectors", 16, [](card_fixture& c) { c.set32(TOTAL32_AT, 0); }, "4\n3\n"},
    {"no FAT size", 32, [](card_fixture& c) { c.set32(FAT32_AT, 0); }, "5\n3\n"},
    {"bytes per sector 0", 16, [](card_fixture& c) { c.set16(BYTES_PER_SECTOR_AT, 0); }, "7\n3\n"},
    {"sectors per cluster 0", 32, [](card_fixture& c) { c.set8(SECTORS_PER_CLUSTER_AT, 0); },
     "8\n3\n"},
    {"no FAT copies", 32, [](card_fixture& c) { c.set8(FAT_COUNT_AT, 0); }, "9\n3\n"},
    {"cluster of 64 KiB", 32, [](card_fixture& c) { c.set8(SECTORS_PER_CLUSTER_AT, 128); },
     "10\n3\n"},
    {"no data area", 16, [](card_fixture& c) { c.set16(RESERVED_AT, 65100); }, "11\n3\n"},
    {"FAT areas wrap 32 bits", 32, [](card_fixture& c) { c.set32(FAT32_AT, 0x80000000u); },
     "11\n3\n"},
    {"FAT too short for its clusters", 16, [](card_fixture& c) { c.set16(FAT16_AT, 100); },
     "12\n3\n"},
    {"FAT16 root of 2048 entries", 16, [](card_fixture& c) { c.set16(ROOT_ENTRIES_AT, 2048); },
     "13\n3\n"},
    {"FAT32 boot sector on too few clusters", 32,
     [](card_fixture& c) { c.set32(TOTAL32_AT, 32 + 2018 + 60000); }, "14\n3\n"},
    {"FAT32 root cluster 0", 32, [](card_fixture& c) { c.set32(ROOT_CLUSTER_AT, 0); }, "15\n3\n"},
    {"FAT32 root cluster beyond the FAT", 32,
     [](card_fixture& c) { c.set32(ROOT_CLUSTER_AT, 129024); }, "15\n3\n"},
};

TEST(FatMount, RefusesBootSectorsItCannotUse)
{
    for (const refusal_case& c : REFUSAL_CASES) {
        SCOPED_TRACE(c.name);
        card_fixture card(c.fat_bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        c.edit(card);
        part_handle* part = card.handle();
        std::string out = stdout_of([&] { card.vol = fat_mount(part); });
        EXPECT_EQ(card.vol, nullptr);
        // A refused mount must also leave the handle without a FAT type, or a caller could take
        // the partition for a usable one.
        EXPECT_EQ(part->type, PARTITION_TYPE_NO_TABLE);
        // "aa", "fat_read_header", the read pos line, ten field lines, marker, "3".
        size_t lines = 0, at = 0;
        // Steps past 13 newlines, leaving `at` on the first character of the refusal marker. The
        // comparison then runs to the end of the output, so extra lines fail too.
        for (; lines < 13; ++lines)
            at = out.find('\n', at) + 1;
        EXPECT_EQ(out.substr(at), c.after) << out;
    }
    // The record is free again: a good volume mounts.
    card_fixture card(fat16_layout(32 * MiB, 1));
    EXPECT_NE(card.mount(), nullptr);
}

// A missing callback is refused before "aa" is printed, so the output is "1" alone. The callbacks
// are cleared in copies of the handle, which leaves the fixture's own handle fit for the
// read-failure part.
TEST(FatMount, RefusesMissingCallbacksAndFailedRead)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_mount(nullptr), nullptr); }), "1\n");
    part_handle no_write = *card.handle();
    no_write.write = nullptr;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_mount(&no_write), nullptr); }), "1\n");
    part_handle no_interval = *card.handle();
    no_interval.write_interval = nullptr;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_mount(&no_interval), nullptr); }), "1\n");

    card.device.fail_read_at(1);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_mount(card.handle()), nullptr); }),
              "aa\nfat_read_header\nread pos:0 offset:0\n33\n3\n");
    // The fault hits the first read alone, so this mount goes through and shows that the failed
    // one did not keep the record.
    EXPECT_NE(card.mount(), nullptr);
}

// The refusal prints nothing and must not disturb the mounted volume, hence the checks of its part
// and fat_start afterwards. Unmounting clears part, which frees the record, and the last mount
// returns the same pointer.
TEST(FatMount, SecondMountIsRefusedSilentlyUntilUnmount)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    fat_volume* first = card.vol;
    part_handle* part = first->part;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_mount(part), nullptr); }), "");
    EXPECT_EQ(first->part, part);
    EXPECT_EQ(first->fat_start, 16384u);

    std::string out = stdout_of([&] { fat_unmount(first); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(first->part, nullptr);
    EXPECT_EQ(first->fat_start, 16384u);  // layout kept until the next mount
    // The volume was unmounted directly and not through the fixture, so the fixture's pointer is
    // dropped by hand.
    card.vol = nullptr;
    stdout_of([] { fat_unmount(nullptr); });
    EXPECT_EQ(card.mount(), first);
}

// FAT32 FS-information sector (sector 1 on mkfs.fat volumes): read at
// mount, written back at unmount when allocation or freeing changed it.
TEST(FatMount, FsInfoIsWrittenBackOnlyWhenChanged)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    uint64_t fsinfo = 512;
    uint32_t free_before = card.get32(fsinfo + 488);

    ASSERT_NE(card.mount(), nullptr);
    EXPECT_EQ(card.device.stats().reads, 3);  // fields, FS-info sector number, FS-info
    EXPECT_EQ(card.vol->fsinfo_offset, fsinfo);
    EXPECT_EQ(card.vol->fsinfo_free, free_before);
    card.device.reset_stats();
    card.unmount();
    EXPECT_EQ(card.device.stats().writes, 0);

    ASSERT_NE(card.mount(), nullptr);
    // With the cursor at 3 the five clusters are 3 to 7, and the call returns the chain's head, 7,
    // which links down to 3. After they are freed the search goes on from 8, so the second call
    // takes 8 and 9 and not the freed ones. That leaves two clusters fewer and 10 as the next
    // free.
    alloc_cursor = 3;
    stdout_of([&] { ASSERT_EQ(fat_grow_chain(card.vol, 0, 5), 7u); });
    stdout_of([&] { fat_free_clusters(card.vol, 7); });  // gives back 7, 6, 5, 4 and 3
    stdout_of([&] { ASSERT_EQ(fat_grow_chain(card.vol, 0, 2), 9u); });
    card.device.reset_stats();
    card.device.set_logging(true);
    card.unmount();
    // One 8-byte write at 488 carries both the free count and the next-free number at 492.
    ASSERT_EQ(card.device.log().size(), 1u);
    EXPECT_TRUE(card.device.log()[0].write);
    EXPECT_EQ(card.device.log()[0].offset, fsinfo + 488);
    EXPECT_EQ(card.device.log()[0].length, 8u);
    EXPECT_EQ(card.get32(fsinfo + 488), free_before - 2);
    EXPECT_EQ(card.get32(fsinfo + 492), 10u);  // next free
}

// Breaks the three signatures one at a time, at 0, 484 and 508 in the sector. An offset of 0
// stands for no FS information: allocation still works, and the sector stays the same byte for
// byte although clusters were taken.
TEST(FatMount, FsInfoWithWrongSignaturesIsLeftAlone)
{
    for (uint32_t at : {0u, 484u, 508u}) {
        SCOPED_TRACE(at);
        card_fixture card(fat32_layout(64 * MiB, 1));
        card.set32(512 + at, 0x12345678);
        auto sector = card.image.read_bytes(512, 512);
        ASSERT_NE(card.mount(), nullptr);
        EXPECT_EQ(card.vol->fsinfo_offset, 0u);
        alloc_cursor = 3;
        stdout_of([&] { ASSERT_NE(fat_grow_chain(card.vol, 0, 5), 0u); });
        card.unmount();
        EXPECT_EQ(card.image.read_bytes(512, 512), sector);
    }
}

}  // namespace
