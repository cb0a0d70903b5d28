#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::card_fixture;
using testlib::dir_ptr;
using testlib::fat16_layout;
using testlib::fat32_layout;
using testlib::file_ptr;
using testlib::MiB;
using testlib::open_dir;
using testlib::root_entry;
using testlib::stdout_of;

namespace {

constexpr uint32_t END_OF_CHAIN32 = 0x0FFFFFFF;

std::string step_lines(const card_fixture& card, uint32_t cluster, uint32_t entry, uint32_t link,
                       uint32_t remaining, uint32_t count)
{
    std::string fat = std::to_string(card.vol->fat_start);
    return "append   offset:" + fat + " cur cluster:" + std::to_string(cluster) +
           " entry:" + std::to_string(entry) + "\n" + "fat offset:" + fat +
           " cluster current:" + std::to_string(cluster) +
           " need entry:" + std::to_string(count - 1) + "\n" +
           "append fat_entry32:" + std::to_string(entry) +
           "  write_offset:" + std::to_string(card.vol->fat_start + 4ull * cluster) +
           " cluster_next:" + std::to_string(link) + "  " + std::to_string(remaining) + " " +
           std::to_string(count) + "\n\n";
}

TEST(FatAlloc, SingleClustersComeFromTheCursorAndLink)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    alloc_cursor = 2;  // cluster 2 is never handed out
    uint32_t entries = fat_entry_count(card.vol);
    uint32_t first = 0, second = 0;
    std::string out = stdout_of([&] { first = fat_grow_chain(card.vol, 0, 1); });
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(out, "count:1\nLAST:268435455\n" +
                       step_lines(card, 3, END_OF_CHAIN32, 0, entries, 1) +
                       "fat append end cluster next:3 cluster_num:0\n");
    out = stdout_of([&] { second = fat_grow_chain(card.vol, first, 1); });
    EXPECT_EQ(second, 4u);
    EXPECT_EQ(out,
              "count:1\nLAST:268435455\n" + step_lines(card, 4, END_OF_CHAIN32, 0, entries, 1) +
                  "last fat entry32:4 write offset:" + std::to_string(card.vol->fat_start + 12) +
                  "\n" + "fat append end cluster next:4 cluster_num:3\n");
    EXPECT_EQ(alloc_cursor, 5u);
    EXPECT_EQ(card.chain(3), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(card.fat_entry(4), END_OF_CHAIN32);
    EXPECT_TRUE(card.fat_copies_equal());
}

TEST(FatAlloc, RunsAreChainedBackwardsInTwoWrites)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    alloc_cursor = 3;
    uint32_t entries = fat_entry_count(card.vol);
    uint32_t head = 0;
    std::string out = stdout_of([&] { head = fat_grow_chain(card.vol, 0, 2); });
    EXPECT_EQ(head, 4u);
    EXPECT_EQ(out, "count:2\nLAST:268435455\n" +
                       step_lines(card, 3, END_OF_CHAIN32, 0, entries, 2) +
                       step_lines(card, 4, 3, 3, entries - 1, 2) +
                       "cluster fst:3 cluster next:4  cluster cnt:2 writesize:4\n");
    EXPECT_EQ(card.fat_entry(3), END_OF_CHAIN32);
    EXPECT_EQ(card.fat_entry(4), 3u);
    EXPECT_EQ(alloc_cursor, 5u);

    // 1024 clusters: one read to see they are free, then per FAT copy one
    // end-of-chain write and one 4092-byte write.
    card.device.set_logging(true);
    card.device.reset_stats();
    stdout_of([&] { head = fat_grow_chain(card.vol, 0, 1024); });
    EXPECT_EQ(head, 5u + 1023);
    EXPECT_EQ(alloc_cursor, 5u + 1024);
    EXPECT_EQ(card.device.stats().reads, 1);
    EXPECT_EQ(card.device.stats().writes, 4);
    int run_writes = 0;
    for (const auto& r : card.device.log())
        run_writes += r.write && r.length == 4092;
    EXPECT_EQ(run_writes, 2);
    std::vector<uint32_t> chain = card.chain(head);
    ASSERT_EQ(chain.size(), 1024u);
    EXPECT_EQ(chain.front(), 1028u);
    EXPECT_EQ(chain.back(), 5u);
    EXPECT_EQ(card.fat_entry(5), END_OF_CHAIN32);
    EXPECT_TRUE(card.fat_copies_equal());

    // A run linked after the last cluster of the chain 4 -> 3.
    stdout_of([&] { head = fat_grow_chain(card.vol, 3, 3); });
    EXPECT_EQ(card.chain(4), (std::vector<uint32_t>{4, 3, head, head - 1, head - 2}));
}

TEST(FatAlloc, LongRunsAreWrittenInAsFewCallsAsLengthsAllow)
{
    card_fixture card(fat32_layout(64 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    alloc_cursor = 3;
    card.device.reset_stats();
    card.device.set_logging(true);
    uint32_t head = 0;
    stdout_of([&] { head = fat_grow_chain(card.vol, 0, 40000); });
    ASSERT_EQ(head, 40002u);
    // The check that the run is free reads 4 KiB (1024 entries) a call: 40
    // calls for 40000 entries. 16383 entries fit one write call: the run of
    // 39999 entries takes 3 calls per copy.
    EXPECT_EQ(card.device.stats().reads, 40);
    EXPECT_EQ(card.device.stats().writes, 2 + 6);
    for (const auto& r : card.device.log())
        EXPECT_LE(r.length, 0xFFFFu);
    std::vector<uint32_t> chain = card.chain(head);
    ASSERT_EQ(chain.size(), 40000u);
    for (uint32_t k = 0; k < chain.size(); ++k)
        ASSERT_EQ(chain[k], head - k);
    EXPECT_TRUE(card.fat_copies_equal());
}

TEST(FatAlloc, Fat16RunsUseTheSameBackwardLayout)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    alloc_cursor = 3;
    card.device.reset_stats();
    uint32_t head = 0;
    std::string out = stdout_of([&] { head = fat_grow_chain(card.vol, 0, 4); });
    EXPECT_EQ(head, 6u);
    EXPECT_EQ(out, "count:4\ncluster fst:3 cluster next:6  cluster cnt:4 writesize:6\n");
    EXPECT_EQ(card.device.stats().writes, 4);  // two per FAT copy
    EXPECT_EQ(card.chain(6), (std::vector<uint32_t>{6, 5, 4, 3}));
    EXPECT_EQ(card.fat_entry(3), 0xFFFFu);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, 3, 1), 7u); }),
              "count:1\nfat append end cluster next:7 cluster_num:3\n");
    EXPECT_EQ(card.chain(6), (std::vector<uint32_t>{6, 5, 4, 3, 7}));
    EXPECT_TRUE(card.fat_copies_equal());
}

TEST(FatAlloc, RefusesNothingToDoAndRunsThatDoNotFit)
{
    card_fixture card(fat16_layout(32 * MiB, 1));
    ASSERT_NE(card.mount(), nullptr);
    uint32_t entries = fat_entry_count(card.vol);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_grow_chain(nullptr, 0, 1), 0u); }), "");
    alloc_cursor = 100;
    card.device.reset_stats();
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, 0, 0), 0u); }), "count:0\n");
    // A run reaching past the end of the FAT, a cursor at the end, and a
    // link target outside the FAT: nothing handed out, nothing written.
    alloc_cursor = entries - 10;
    stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, 0, 11), 0u); });
    alloc_cursor = entries;
    stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, 0, 1), 0u); });
    EXPECT_EQ(alloc_cursor, entries);
    alloc_cursor = 100;
    stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, entries, 1), 0u); });
    EXPECT_EQ(alloc_cursor, 100u);
    EXPECT_EQ(card.device.stats().writes, 0);

    // The last clusters of the FAT can be handed out.
    alloc_cursor = entries - 10;
    stdout_of([&] { EXPECT_EQ(fat_grow_chain(card.vol, 0, 10), entries - 1); });
    EXPECT_EQ(alloc_cursor, entries);
}

// A card holding files made by mcopy: runs go only over free clusters,
// upward from the cursor, and the files stay as they were.
TEST(FatAlloc, HandsOutOnlyFreeClustersOnAUsedVolume)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        std::vector<std::vector<uint8_t>> files;
        for (int i = 0; i < 4; ++i) {
            files.push_back(testlib::pattern_bytes((3 + 2 * i) * 512 - 7, i));
            card.image.put_file("/F" + std::to_string(i) + ".BIN", files.back());
        }
        card.image.mtools("mdel", "::/F1.BIN");  // a gap of five clusters
        card.image.put_file("/RUN.BIN", {});
        card.image.put_file("/ONE.BIN", {});
        ASSERT_NE(card.mount(), nullptr);
        std::set<uint32_t> used;
        for (int i : {0, 2, 3})
            for (uint32_t c : card.chain(card.first_cluster("F" + std::to_string(i) + "      BIN")))
                used.insert(c);
        ASSERT_EQ(used.size(), 3u + 7 + 9);
        uint32_t gap = card.first_cluster("F0      BIN") + 3;
        ASSERT_EQ(card.fat_entry(gap), 0u);
        uint64_t free_before = fat_volume_free(card.vol);

        alloc_cursor = 3;
        uint32_t one = 0, run = 0;
        stdout_of([&] { one = fat_grow_chain(card.vol, 0, 4); });
        EXPECT_EQ(one - 3, gap);  // fits the gap
        stdout_of([&] { run = fat_grow_chain(card.vol, 0, 300); });
        ASSERT_NE(run, 0u);
        EXPECT_GT(run - 299, *used.rbegin());  // past every file
        for (uint32_t c : card.chain(run))
            EXPECT_EQ(used.count(c), 0u) << c;
        EXPECT_EQ(alloc_cursor, run + 1);

        card.set_short_entry("ONE     BIN", one, 4 * 512);
        card.set_short_entry("RUN     BIN", run, 300 * 512);
        EXPECT_EQ(fat_volume_free(card.vol), free_before - 304 * 512);
        EXPECT_TRUE(card.fat_copies_equal());
        card.unmount();
        EXPECT_TRUE(testlib::fsck_clean(card.image));
        for (int i : {0, 2, 3})
            EXPECT_EQ(card.image.get_file("/F" + std::to_string(i) + ".BIN"), files[i]);
        auto listing = card.image.mtools("mdir", "-a ::/").output;
        EXPECT_NE(listing.find("153600"), std::string::npos) << listing;
    }
}

// Fault injection: the n-th read or write fails. A failed allocation
// returns 0, leaves the cursor, hands out nothing in use and keeps the
// FS-information count equal to what the first FAT says.
TEST(FatAlloc, FailuresAtEveryStepLeaveNoCrossLinks)
{
    for (bool reads : {true, false}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE((reads ? "read " : "write ") + std::to_string(n));
            card_fixture card(fat32_layout(64 * MiB, 1));
            auto data = testlib::pattern_bytes(6 * 512, 9);
            card.image.put_file("/KEEP.BIN", data);
            ASSERT_NE(card.mount(), nullptr);
            std::vector<uint32_t> kept = card.chain(card.first_cluster("KEEP    BIN"));
            uint32_t last_kept = kept.back();
            alloc_cursor = 3;
            if (reads)
                card.device.fail_read_at(n);
            else
                card.device.fail_write_at(n);
            uint32_t head = 0;
            stdout_of([&] { head = fat_grow_chain(card.vol, last_kept, 2000); });
            card.device.fail_read_at(0);
            card.device.fail_write_at(0);
            bool failed = head == 0;
            if (failed) {
                EXPECT_EQ(alloc_cursor, 3u);
            } else {
                EXPECT_EQ(card.chain(kept.front()).size(), kept.size() + 2000);
                card.set_short_entry("KEEP    BIN", kept.front(), (6 + 2000) * 512);
            }
            std::vector<uint32_t> chain = card.chain(kept.front());
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), chain.begin()));
            EXPECT_EQ(uint64_t{card.vol->fsinfo_free} * 512, fat_volume_free(card.vol));
            card.unmount();
            auto now = card.image.get_file("/KEEP.BIN");
            ASSERT_GE(now.size(), data.size());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), now.begin()));
            if (!failed) {
                EXPECT_TRUE(testlib::fsck_clean(card.image));  // all copies agree
                break;
            }
        }
    }
}

TEST(FatAlloc, ZeroFillsOneClusterSixteenBytesAtATime)
{
    card_fixture card(fat32_layout(512 * MiB, 8));
    ASSERT_NE(card.mount(), nullptr);
    uint64_t at = fat_cluster_to_offset(card.vol, 10);
    card.image.write_bytes(at - 1, std::vector<uint8_t>(4098, 0xAB));
    card.device.reset_stats();
    card.device.set_logging(true);
    fat_zero_cluster(card.vol, 10);
    EXPECT_EQ(card.device.stats().writes, 256);
    for (const auto& r : card.device.log())
        EXPECT_EQ(r.length, 16u);
    auto bytes = card.image.read_bytes(at - 1, 4098);
    EXPECT_EQ(bytes.front(), 0xAB);
    EXPECT_EQ(bytes.back(), 0xAB);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4096);

    // No such cluster: nothing is written anywhere.
    card.device.reset_stats();
    fat_zero_cluster(card.vol, 1);
    fat_zero_cluster(card.vol, fat_entry_count(card.vol));
    fat_zero_cluster(nullptr, 10);
    EXPECT_EQ(card.device.stats().writes, 0);
    uint8_t buffer[16] = {1};
    EXPECT_EQ(zero_chunk(buffer, 0, nullptr), 16);
    EXPECT_EQ(buffer[0], 1);
}

// The used entry a run check must find, wherever it lies in the entries
// read: first, last, inside or across an 8-byte word, with only one of its
// bytes set, in runs that are not whole words, and past one read call.
TEST(FatAlloc, RunCheckFindsTheLastUsedEntryWhereverItLies)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        const uint32_t width = card.width();
        const uint32_t per_call = 0xFFFF / width;
        std::vector<uint32_t> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 31, 33, 65};
        lengths.push_back(per_call + 3);
        for (uint32_t base : {100u, 101u, 102u, 103u}) {
            for (uint32_t n : lengths) {
                std::set<uint32_t> at = {0, 1, 2, 3, 4, n / 2, n - 2, n - 1};
                if (n > per_call)
                    at.insert({per_call - 1, per_call});
                auto last_used = [&] {
                    fat_result<uint32_t> last = fat_table_last_used(card.vol, base, n);
                    EXPECT_EQ(last.status, fat_status::ok);
                    return last.value;
                };
                EXPECT_EQ(last_used(), 0u) << "all free, " << n << " from " << base;
                for (uint32_t p : at) {
                    if (p >= n)
                        continue;
                    for (uint32_t byte = 0; byte < width; ++byte) {
                        SCOPED_TRACE(testing::Message() << n << " entries from " << base
                                                        << ", used at +" << p << ", byte " << byte);
                        card.set_fat_entry(base + p, 1u << (8 * byte));
                        EXPECT_EQ(last_used(), base + p);
                        // An earlier used entry does not hide it.
                        if (p > 0) {
                            card.set_fat_entry(base, 0xFFFF);
                            EXPECT_EQ(last_used(), base + p);
                            card.set_fat_entry(base, 0);
                        }
                        card.set_fat_entry(base + p, 0);
                        if (HasFailure())
                            return;
                    }
                }
            }
        }
    }
}

// Allocation passes a candidate run whose one used entry is its first, its
// last or one inside, and takes the free run right after it.
TEST(FatAlloc, RunsStartPastTheLastUsedEntryOfACandidate)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        uint32_t base = 200;
        for (uint32_t n : {2u, 3u, 5u, 7u, 8u, 9u, 17u, 33u}) {
            for (uint32_t p : {0u, 1u, n / 2, n - 2, n - 1}) {
                SCOPED_TRACE(testing::Message() << "run of " << n << ", used at +" << p);
                card.set_fat_entry(base + p, 0xFFFF);
                alloc_cursor = base;
                uint32_t head = 0;
                stdout_of([&] { head = fat_grow_chain(card.vol, 0, n); });
                uint32_t first = base + p + 1;
                EXPECT_EQ(head, first + n - 1);
                std::vector<uint32_t> chain = card.chain(head);
                ASSERT_EQ(chain.size(), n);
                EXPECT_EQ(chain.back(), first);
                base = head + 3;  // the next case starts on fresh free entries
            }
        }
        EXPECT_TRUE(card.fat_copies_equal());
    }
}

// Runs written as value, value + 1, ... in both FAT copies, nothing beside
// them touched: counts odd and even, values where 16 or 32 bits wrap and
// near the top of the 28-bit cluster range, runs longer than one call.
TEST(FatAlloc, TableWritesFillEveryCopyWithTheRunOfValues)
{
    struct write_case {
        uint32_t value;
        uint32_t count;
    };
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        card_fixture card(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1));
        ASSERT_NE(card.mount(), nullptr);
        const uint32_t width = card.width();
        const uint32_t per_call = 0xFFFF / width;
        const uint32_t mask = width == 2 ? 0xFFFF : 0xFFFFFFFF;
        std::vector<write_case> cases;
        for (uint32_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 16u, 17u}) {
            for (uint32_t value : {5u, 0x0FFFFFF0u, 0x0FFFFFFCu, 0x0FFFFFFEu, 0x0FFFFFFFu, 0xFFFCu,
                                   0xFFFFFFFDu, 0xFFFFFFFFu})
                cases.push_back({value, count});
        }
        cases.push_back({7, per_call + 3});
        cases.push_back({0x0FFFFFF8, per_call + 2});
        cases.push_back({0xFFFFFFF0, per_call + 1});
        uint32_t cluster = 300;
        for (const write_case& c : cases) {
            for (uint32_t start : {cluster, cluster + 1}) {
                SCOPED_TRACE(testing::Message() << c.count << " entries from " << start
                                                << ", value " << std::hex << c.value);
                card.set_fat_entry(start - 1, 0x1234);
                card.set_fat_entry(start + c.count, 0x4321);
                ASSERT_EQ(fat_table_write(card.vol, start, c.value, c.count), fat_status::ok);
                for (unsigned copy = 0; copy < 2; ++copy) {
                    std::vector<uint8_t> fat = card.fat_copy(copy);
                    auto entry = [&](uint32_t k) {
                        const uint8_t* p = &fat[uint64_t{k} * width];
                        return width == 2 ? uint32_t{get_le16(p)} : get_le32(p);
                    };
                    EXPECT_EQ(entry(start - 1), 0x1234u) << "copy " << copy;
                    EXPECT_EQ(entry(start + c.count), 0x4321u) << "copy " << copy;
                    // A single FAT32 entry keeps the reserved top bits it had: none.
                    const uint32_t kept = width == 4 && c.count == 1 ? 0x0FFFFFFF : mask;
                    uint32_t wrong = 0;
                    for (uint32_t i = 0; i < c.count; ++i)
                        wrong += entry(start + i) != ((c.value + i) & kept);
                    EXPECT_EQ(wrong, 0u) << "copy " << copy << ", entry 0: " << entry(start);
                }
                if (HasFailure())
                    return;
            }
            // Long runs all start at one place: three would not fit a FAT16.
            if (c.count < per_call)
                cluster += c.count + 4;
        }
    }
}

}  // namespace

// A FAT16 volume may have up to 65,524 clusters, numbered up to 0xFFF5, as
// fsck.fat and mtools count them (mkfs.fat stops short of it: the boot
// sector is edited). Runs handed out there, and the links written when such
// a file grows, are followed like any others.
TEST(FatAlloc, Fat16ClustersUpTo0xFFF5AreOrdinary)
{
    card_fixture card(fat16_layout(34 * MiB, 2, 512));
    constexpr uint32_t fat_sectors = 256, clusters = 65524;
    card.set8(13, 1);   // sectors per cluster
    card.set16(14, 1);  // reserved sectors
    card.set8(16, 2);   // FAT copies
    card.set16(17, 512);
    card.set16(19, 0);
    card.set16(22, fat_sectors);
    card.set32(32, 1 + 2 * fat_sectors + 32 + clusters);
    std::vector<uint8_t> fats_and_root((2 * fat_sectors + 32) * 512, 0);
    for (uint32_t copy : {0u, fat_sectors * 512})
        std::fill_n(fats_and_root.begin() + copy, 4, 0xFF), fats_and_root[copy] = 0xF8;
    card.image.write_bytes(card.image.volume_offset() + 512, fats_and_root);
    ASSERT_TRUE(testlib::fsck_clean(card.image));
    ASSERT_NE(card.mount(), nullptr);
    ASSERT_EQ(fat_entry_count(card.vol), 0xFFF6u);

    dir_ptr root = open_dir(card.vol, root_entry());
    fat_dirent e;
    ASSERT_EQ(fat_file_create(root.get(), "edge.bin", &e), 1);
    file_ptr fh(fat_file_open(card.vol, &e));
    alloc_cursor = 0xFFEE;
    stdout_of([&] { ASSERT_EQ(fat_file_resize(fh.get(), 6 * 512), 1); });  // 0xFFEE..0xFFF3
    EXPECT_EQ(fh->entry.first_cluster, 0xFFF3u);
    const std::vector<uint8_t> data = testlib::pattern_bytes(8 * 512, 3);
    uint32_t at = 0;
    ASSERT_EQ(fat_file_seek(fh.get(), &at, 0), 1);
    // Past the run: linked one cluster at a time, 0xFFF4 and 0xFFF5.
    stdout_of([&] { ASSERT_EQ(fat_file_write(fh.get(), data.data(), 8 * 512), 8 * 512); });
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(fat_file_seek(fh.get(), &at, 0), 1);
    EXPECT_EQ(fat_file_read(fh.get(), back.data(), 8 * 512), 8 * 512);
    EXPECT_EQ(back, data);
    EXPECT_EQ(card.chain(0xFFF3).size(), 8u);
    EXPECT_EQ(card.fat_entry(0xFFEE), 0xFFF4u);
    EXPECT_EQ(card.fat_entry(0xFFF5), 0xFFFFu);
    fh.reset();
    root.reset();
    card.expect_clean();
    EXPECT_EQ(card.image.get_file("/edge.bin"), data);
}
