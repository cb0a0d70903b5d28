#include <gtest/gtest.h>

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

constexpr uint32_t END_OF_CHAIN32 = 0x0FFFFFFF;

// The FAT entry's device offset, as printed.
std::string at(const card_fixture& card, uint32_t cluster)
{
    return std::to_string(card.vol->fat_start + uint64_t{cluster} * card.width());
}

// The public step gives 0 for every value that names no next cluster; the
// checked one tells the chain's end from a link that breaks it (free,
// reserved, bad, or naming no cluster).
TEST(FatChain, NextClusterClassifiesEntryValues)
{
    constexpr fat_status ok = fat_status::ok, end = fat_status::end, corrupt = fat_status::corrupt;
    struct value_case {
        uint32_t value, next;
        fat_status status;
    };
    auto check = [](card_fixture& card, const value_case& c) {
        card.set_fat_entry(100, c.value);
        EXPECT_EQ(fat_next_cluster(card.vol, 100), c.next) << std::hex << c.value;
        fat_result<uint32_t> checked = fat_next_cluster_checked(card.vol, 100);
        EXPECT_EQ(checked.status, c.status) << std::hex << c.value;
        EXPECT_EQ(checked.value, c.next) << std::hex << c.value;
    };
    // FAT32, 129022 data clusters: entry count 129024. Values at or beyond
    // it, compared in their low 28 bits, end the chain.
    const value_case fat32_cases[] = {
        {0, 0, corrupt},          {1, 0, corrupt},          {5, 5, ok},
        {129023, 129023, ok},     {129024, 0, corrupt},     {0x0FFFFFEF, 0, corrupt},
        {0x0FFFFFF0, 0, corrupt}, {0x0FFFFFF6, 0, corrupt}, {0x0FFFFFF7, 0, corrupt},
        {0x0FFFFFF8, 0, end},     {END_OF_CHAIN32, 0, end}, {0x10000005, 5, ok},
        {0xFFFFFFFF, 0, end},     {0xF0000000, 0, corrupt},
    };
    {
        card_fixture card(fat32_layout(64 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        for (const value_case& c : fat32_cases)
            check(card, c);
    }
    // FAT16 of fewer clusters: the reserved values name none of them.
    {
        const value_case small_fat16_cases[] = {
            {0xFFEF, 0, corrupt}, {0xFFF0, 0, corrupt}, {0xFFF5, 0, corrupt},
            {0xFFF7, 0, corrupt}, {0xFFF8, 0, end},
        };
        card_fixture card(fat16_layout(16 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        for (const value_case& c : small_fat16_cases)
            check(card, c);
    }
    // FAT16 edited to 65524 data clusters: entry count 65526 (0xFFF6), so
    // 0xFFEF and 0xFFF0 to 0xFFF5 name clusters.
    const value_case fat16_cases[] = {
        {0, 0, corrupt},      {1, 0, corrupt},      {7, 7, ok},           {0xFFEF, 0xFFEF, ok},
        {0xFFF0, 0xFFF0, ok}, {0xFFF5, 0xFFF5, ok}, {0xFFF6, 0, corrupt}, {0xFFF7, 0, corrupt},
        {0xFFF8, 0, end},     {0xFFFF, 0, end},
    };
    card_fixture card(fat16_layout(32 * MiB, 1));
    card.set16(22, 256);
    card.set32(32, 1 + 512 + 32 + 65524);
    ASSERT_NE(card.mount(), nullptr);
    ASSERT_EQ(fat_entry_count(card.vol), 0xFFF6u);
    for (const value_case& c : fat16_cases)
        check(card, c);

    // A failed read is neither the end nor a broken link.
    card.set_fat_entry(100, 7);
    card.device.fail_read_at(1);
    EXPECT_EQ(fat_next_cluster_checked(card.vol, 100).status, fat_status::io_error);
    card.device.fail_read_at(1);
    EXPECT_EQ(fat_next_cluster(card.vol, 100), 0u);
}

TEST(FatChain, NumbersOutsideTheFatAreNoClusters)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    uint32_t entries = fat_entry_count(card.vol);
    card.device.reset_stats();
    for (uint32_t c : {0u, 1u, entries, 0xFFFFFFFFu}) {
        EXPECT_EQ(fat_next_cluster(card.vol, c), 0u);
        EXPECT_EQ(fat_next_cluster_checked(card.vol, c).status, fat_status::corrupt);
        EXPECT_EQ(fat_cluster_to_offset(card.vol, c), 0u);
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, c), 0); }), "");
        EXPECT_EQ(stdout_of([&] { fat_terminate_clusters(card.vol, c); }),
                  "fat_terminate_clusters\n");
    }
    EXPECT_EQ(card.device.stats().reads + card.device.stats().writes, 0);
    EXPECT_EQ(fat_next_cluster(nullptr, 5), 0u);
    EXPECT_EQ(fat_cluster_to_offset(nullptr, 5), 0u);
    EXPECT_EQ(fat_free_clusters(nullptr, 5), 0);
    EXPECT_EQ(fat_cluster_to_offset(card.vol, 2), card.vol->data_start);
    EXPECT_EQ(fat_cluster_to_offset(card.vol, entries - 1),
              card.vol->data_start + uint64_t{entries - 3} * 512);
}

TEST(FatChain, FreeingWalksTheChainAndPrintsEachFat32Entry)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    card.set_fat_entry(10, 20);
    card.set_fat_entry(20, 15);
    card.set_fat_entry(15, END_OF_CHAIN32);
    card.set_fat_entry(11, 0x1234);  // neighbour, not on the chain
    std::string out = stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, 10), 1); });
    EXPECT_EQ(out,
              "fat_free_clusters:10\n"
              " free fat entry:0\n write offset:" +
                  at(card, 10) +
                  "\n"
                  " free fat entry:0\n write offset:" +
                  at(card, 20) +
                  "\n"
                  " free fat entry:0\n write offset:" +
                  at(card, 15) + "\n");
    for (uint32_t c : {10u, 20u, 15u}) {
        EXPECT_EQ(card.fat_entry(c, 0), 0u);
        EXPECT_EQ(card.fat_entry(c, 1), 0u);
    }
    EXPECT_EQ(card.fat_entry(11), 0x1234u);

    // Already free: nothing written, only the first line.
    card.device.reset_stats();
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, 10), 1); }),
              "fat_free_clusters:10\n");
    EXPECT_EQ(card.device.stats().writes, 0);
}

TEST(FatChain, FreeingStopsAtReservedOrBadEntries)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        uint32_t bad = bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
        uint32_t reserved = bits == 16 ? 0xFFF0 : 0x0FFFFFF0;
        for (uint32_t stop : {bad, reserved}) {
            card.set_fat_entry(30, 31);
            card.set_fat_entry(31, 32);
            card.set_fat_entry(32, stop);
            card.set_fat_entry(33, 34);  // not reached
            stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, 30), 0); });
            EXPECT_EQ(card.fat_entry(30), 0u);
            EXPECT_EQ(card.fat_entry(31), 0u);
            EXPECT_EQ(card.fat_entry(32), stop);
            EXPECT_EQ(card.fat_entry(33), 34u);
        }
        // FAT16 prints no line per entry.
        card.set_fat_entry(40, 0xFFFF);
        if (bits == 16) {
            EXPECT_EQ(stdout_of([&] { fat_free_clusters(card.vol, 40); }),
                      "fat_free_clusters:40\n");
        }
    }
}

// Chains that loop back or name clusters outside the FAT end the walks and
// nothing outside the FAT areas is read or written.
TEST(FatChain, CorruptChainsEndWithoutLeavingTheFat)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    card.device.set_range(card.vol->fat_start, card.vol->root_start);

    // Out of range: the walk frees the cluster holding the value and stops.
    card.set_fat_entry(50, 51);
    card.set_fat_entry(51, 0xFFEF);
    stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, 50), 1); });
    EXPECT_EQ(card.fat_entry(50), 0u);
    EXPECT_EQ(card.fat_entry(51), 0u);

    // A loop: freeing ends at the first entry it has freed already.
    card.set_fat_entry(60, 61);
    card.set_fat_entry(61, 62);
    card.set_fat_entry(62, 60);
    stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, 60), 1); });
    for (uint32_t c : {60u, 61u, 62u})
        EXPECT_EQ(card.fat_entry(c), 0u);
    EXPECT_EQ(card.device.stats().out_of_range, 0);

    // A loop whose writes fail: the walk is bounded by the entry count.
    card.set_fat_entry(60, 61);
    card.set_fat_entry(61, 60);
    card.device.set_range(card.vol->fat_start, card.vol->fat_start + card.vol->fat_length);
    card.device.reset_stats();
    stdout_of([&] { fat_free_clusters(card.vol, 60); });
    EXPECT_LE(card.device.stats().reads, static_cast<int>(fat_entry_count(card.vol)));
    EXPECT_EQ(card.fat_entry(60), 61u);

    // Cutting a loop keeps the cluster it cuts at.
    card.device.set_range(card.vol->fat_start, card.vol->root_start);
    card.device.reset_stats();
    card.set_fat_entry(70, 71);
    card.set_fat_entry(71, 72);
    card.set_fat_entry(72, 70);
    stdout_of([&] { fat_terminate_clusters(card.vol, 70); });
    EXPECT_EQ(card.fat_entry(70), 0xFFFFu);
    EXPECT_EQ(card.fat_entry(71), 0u);
    EXPECT_EQ(card.fat_entry(72), 0u);
    card.set_fat_entry(80, 80);
    stdout_of([&] { fat_terminate_clusters(card.vol, 80); });
    EXPECT_EQ(card.fat_entry(80), 0xFFFFu);
    EXPECT_EQ(card.device.stats().out_of_range, 0);
    EXPECT_TRUE(card.fat_copies_equal());
}

TEST(FatChain, TerminateKeepsTheFirstClusterAndFreesTheRest)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    // One cluster: rewritten, nothing freed.
    card.set_fat_entry(200, END_OF_CHAIN32);
    EXPECT_EQ(stdout_of([&] { fat_terminate_clusters(card.vol, 200); }),
              "fat_terminate_clusters\nfat_terminate_clusters:0\n"
              "terminate write offset :" +
                  at(card, 200) + " fat_entry:268435455\n");
    EXPECT_EQ(card.fat_entry(200), END_OF_CHAIN32);
    EXPECT_EQ(card.fat_entry(200, 1), END_OF_CHAIN32);

    // Five clusters.
    for (uint32_t c = 300; c < 304; ++c)
        card.set_fat_entry(c, c + 1);
    card.set_fat_entry(304, END_OF_CHAIN32);
    std::string out = stdout_of([&] { fat_terminate_clusters(card.vol, 300); });
    EXPECT_EQ(out.substr(0, out.find("fat_free_clusters")),
              "fat_terminate_clusters\nfat_terminate_clusters:301\n"
              "terminate write offset :" +
                  at(card, 300) + " fat_entry:268435455\n");
    EXPECT_EQ(card.fat_entry(300), END_OF_CHAIN32);
    for (uint32_t c = 301; c < 305; ++c)
        EXPECT_EQ(card.fat_entry(c), 0u);
    EXPECT_TRUE(card.fat_copies_equal());

    // A failed end-of-chain write frees nothing.
    card.set_fat_entry(400, 401);
    card.set_fat_entry(401, END_OF_CHAIN32);
    card.device.fail_write_at(1);
    stdout_of([&] { fat_terminate_clusters(card.vol, 400); });
    EXPECT_EQ(card.fat_entry(400), 401u);
    EXPECT_EQ(card.fat_entry(401), END_OF_CHAIN32);
}

// Chains of files written by mtools, given back as a resize or delete
// would: fsck.fat finds the FAT copies equal and the free count right.
TEST(FatChain, GivingBackFileClustersKeepsTheVolumeConsistent)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        card.image.put_file("/A.BIN", testlib::pattern_bytes(5 * 512, 1));
        card.image.put_file("/B.BIN", testlib::pattern_bytes(4 * 512, 2));
        card.image.put_file("/C.BIN", testlib::pattern_bytes(3 * 512, 3));
        auto keep = card.image.get_file("/C.BIN");
        ASSERT_NE(card.mount(), nullptr);
        uint64_t free_before = fat_volume_free(card.vol);
        uint32_t first_a = card.first_cluster("A       BIN");
        uint32_t first_b = card.first_cluster("B       BIN");
        ASSERT_EQ(card.chain(first_a).size(), 5u);

        // A cut to one cluster, B emptied.
        card.set_short_entry("A       BIN", first_a, 100);
        stdout_of([&] { fat_terminate_clusters(card.vol, first_a); });
        card.set_short_entry("B       BIN", 0, 0);
        stdout_of([&] { EXPECT_EQ(fat_free_clusters(card.vol, first_b), 1); });
        EXPECT_EQ(fat_volume_free(card.vol), free_before + 8 * 512);
        if (bits == 32) {
            EXPECT_EQ(card.vol->fsinfo_free * 512ull, free_before + 8 * 512);
        }
        EXPECT_TRUE(card.fat_copies_equal());
        card.unmount();
        EXPECT_TRUE(testlib::fsck_clean(card.image));
        EXPECT_EQ(card.image.get_file("/C.BIN"), keep);
        EXPECT_EQ(card.image.get_file("/A.BIN").size(), 100u);
    }
}

}  // namespace
