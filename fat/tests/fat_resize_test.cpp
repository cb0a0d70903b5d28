#include <gtest/gtest.h>

#include <set>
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

// A card with a five-cluster file, DATA.BIN, an empty file, EMPTY.BIN, and
// a neighbour, NEXT.BIN, that no resize may touch. Clusters of 512 bytes.
class resize_card : public card_fixture {
public:
    // Any fat_bits other than 16 gives FAT32. Both layouts use one sector per cluster, so the
    // cluster counts in the tests hold for either width.
    explicit resize_card(int fat_bits = 32)
        : card_fixture(fat_bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1))
    {
        // The files go into the image before mount(), so the volume is mounted with them already
        // there. data and next are declared further down but are initialized before this body
        // runs.
        image.put_file("/DATA.BIN", data);
        image.put_file("/EMPTY.BIN", {});
        image.put_file("/NEXT.BIN", next);
        mount();
    }

    // A handle on a file, its entry looked up by path.
    fat_file_handle open(const char* path)
    {
        // Built by hand instead of by fat_file_open: position and position_cluster start at zero,
        // and tests plant their own values in them.
        fat_file_handle fh{};
        fh.vol = vol;
        fh.entry = entry(path);
        return fh;
    }
    // Returns what fat_file_resize returned. The trace it prints is captured either way, and
    // handed over when out is given.
    int resize(fat_file_handle& fh, uint32_t size, std::string* out = nullptr)
    {
        int result = 0;
        std::string o = stdout_of([&] { result = fat_file_resize(&fh, size); });
        if (out)
            *out = o;
        return result;
    }
    // Unmounts, then asks fsck.fat and mtools about the card.
    void expect_consistent()
    {
        EXPECT_TRUE(fat_copies_equal());
        expect_clean();
        EXPECT_EQ(image.get_file("/NEXT.BIN"), next);
    }

    // 2460 bytes: four full clusters and 412 bytes of a fifth, so the last cluster has room to
    // grow into without a new one.
    std::vector<uint8_t> data = testlib::pattern_bytes(5 * 512 - 100, 1);
    std::vector<uint8_t> next = testlib::pattern_bytes(3 * 512, 2);
};

// 0x2000000 is 33554432 bytes, exactly 65536 clusters of 512. The seek grows the file to that size
// and moves to its new end, where no cluster is held: position_cluster is 0.
TEST(FatResize, SeekPastTheEndGivesAnEmptyFileOneRun)
{
    resize_card card;
    fat_file_handle fh = card.open("/EMPTY.BIN");
    ASSERT_EQ(fh.entry.first_cluster, 0u);
    uint32_t offset = 0x2000000;
    std::string out = stdout_of([&] { EXPECT_EQ(fat_file_seek(&fh, &offset, 0), 1); });
    EXPECT_EQ(offset, 33554432u);
    EXPECT_EQ(fh.position, 33554432u);
    EXPECT_EQ(fh.position_cluster, 0u);
    EXPECT_EQ(fh.entry.size, 33554432u);
    uint32_t head = fh.entry.first_cluster;
    EXPECT_NE(out.find("new:" + std::to_string(head) + " num:0 cnt:65536\n"), std::string::npos);
    std::vector<uint32_t> chain = card.chain(head);
    ASSERT_EQ(chain.size(), 65536u);
    // The run is linked downwards: the head is its highest cluster and the last link is 65535
    // below it. With the length checked above, this shows one unbroken stretch if each link goes
    // to the next lower cluster.
    EXPECT_EQ(chain.back(), head - 65535);
    card.expect_consistent();
    auto listing = card.image.mtools("mdir", "::/").output;
    EXPECT_NE(listing.find("33554432"), std::string::npos) << listing;
}

// Sizes on both sides of a cluster boundary, to pin the rounding up: 512 bytes fit one cluster,
// 513 need two, and 512 * 40 - 1 = 20479 still need all 40.
TEST(FatResize, EmptyFileSizes)
{
    struct size_case {
        uint32_t size, clusters;
    };
    for (int bits : {16, 32}) {
        for (size_case c : {size_case{1, 1}, {512, 1}, {513, 2}, {512 * 40 - 1, 40}}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, size " + std::to_string(c.size));
            resize_card card(bits);
            fat_file_handle fh = card.open("/EMPTY.BIN");
            std::string out;
            ASSERT_EQ(card.resize(fh, c.size, &out), 1);
            EXPECT_EQ(card.chain(fh.entry.first_cluster).size(), c.clusters);
            if (c.clusters == 1) {
                // The one cluster is cut again after the entry is written.
                EXPECT_NE(out.find("fat_terminate_clusters\nfat_terminate_clusters:0\n"),
                          std::string::npos)
                    << out;
            }
            card.expect_consistent();
            EXPECT_EQ(card.image.get_file("/EMPTY.BIN").size(), c.size);
        }
    }
}

TEST(FatResize, EmptyFileToZeroWritesNothing)
{
    resize_card card;
    fat_file_handle fh = card.open("/EMPTY.BIN");
    // A position past the end of the empty file, to show that it is pulled back to 0 even when
    // nothing has to be written.
    fh.position = 10;
    card.device.reset_stats();
    EXPECT_EQ(card.resize(fh, 0), 1);
    EXPECT_EQ(card.device.stats().writes, 0);
    EXPECT_EQ(fh.position, 0u);
}

// A file that has clusters keeps its chain: growing appends the missing
// clusters after its last one, shrinking cuts after the last one needed.
TEST(FatResize, FileWithClustersKeepsItsChain)
{
    // clusters is the chain length expected after the resize; the file starts with five.
    struct change {
        const char* name;
        uint32_t size;
        size_t clusters;
    };
    const change changes[] = {
        {"grow to 12 clusters", 12 * 512, 12},
        {"same cluster count", 5 * 512, 5},
        {"shrink to 3 clusters", 3 * 512 - 1, 3},
        {"shrink to 2 clusters", 513, 2},
        {"one cluster", 512, 1},
        {"one byte", 1, 1},
        {"empty", 0, 0},
    };
    for (int bits : {16, 32}) {
        for (const change& c : changes) {
            SCOPED_TRACE(std::to_string(bits) + " bits: " + c.name);
            // A new card for each change, so that every case starts from the same five-cluster
            // chain.
            resize_card card(bits);
            fat_file_handle fh = card.open("/DATA.BIN");
            std::vector<uint32_t> before = card.chain(fh.entry.first_cluster);
            ASSERT_EQ(before.size(), 5u);
            std::string out;
            ASSERT_EQ(card.resize(fh, c.size, &out), 1);
            EXPECT_EQ(fh.entry.size, c.size);
            std::vector<uint32_t> after = card.chain(fh.entry.first_cluster);
            ASSERT_EQ(after.size(), c.clusters);
            // The part of the chain common to old and new must be the same clusters in the same
            // order: five when growing, three when shrinking to three, none for the empty file.
            for (size_t k = 0; k < std::min<size_t>(5, c.clusters); ++k)
                EXPECT_EQ(after[k], before[k]);
            // Growing from 5 to 12 clusters takes a run of 7. Its last link is its lowest cluster,
            // so the head that the trace names is after.back() + 6; num is the old last cluster,
            // to which the run is attached.
            if (c.clusters > 5) {
                EXPECT_NE(out.find("new:" + std::to_string(after.back() + 6) +
                                   " num:" + std::to_string(before.back()) + " cnt:7\n"),
                          std::string::npos)
                    << out;
            }
            // Clusters cut off must be free again in the FAT: shrinking to two checks before[2] to
            // before[4]. The loop does nothing when the file keeps five or more.
            for (size_t k = c.clusters; k < 5; ++k)
                EXPECT_EQ(card.fat_entry(before[k]), 0u);
            card.expect_consistent();
            auto now = card.image.get_file("/DATA.BIN");
            ASSERT_EQ(now.size(), c.size);
            // Growth makes the file longer than its data, so the comparison stops at the shorter
            // of the two; bytes past the old 2460 are not checked.
            size_t kept = std::min<size_t>(now.size(), card.data.size());
            EXPECT_TRUE(std::equal(now.begin(), now.begin() + kept, card.data.begin()));
        }
    }
}

TEST(FatResize, PositionBeyondTheNewSizeIsPulledBack)
{
    resize_card card;
    fat_file_handle fh = card.open("/DATA.BIN");
    fh.position = 2000;
    // A planted value, there to show whether the resize keeps or clears it. Size 2048 still covers
    // position 2000, so both stay; size 1000 does not, so the position becomes 1000 and the
    // cluster is dropped.
    fh.position_cluster = 7;
    ASSERT_EQ(card.resize(fh, 2048), 1);
    EXPECT_EQ(fh.position, 2000u);
    EXPECT_EQ(fh.position_cluster, 7u);
    ASSERT_EQ(card.resize(fh, 1000), 1);
    EXPECT_EQ(fh.position, 1000u);
    EXPECT_EQ(fh.position_cluster, 0u);
    // A cut that leaves the position where it was may still free the
    // cluster held for it: the one after the new end.
    ASSERT_EQ(card.resize(fh, 2048), 1);
    // Byte 512 is the first of the second cluster, and a size of 512 keeps just the first one. The
    // position equals the new size and stays, but a cluster held for it would be stale.
    fh.position = 512;
    fh.position_cluster = 7;
    ASSERT_EQ(card.resize(fh, 512), 1);
    EXPECT_EQ(fh.position, 512u);
    EXPECT_EQ(fh.position_cluster, 0u);
}

// Origin 0 counts from the start, 1 from the position and 2 from the end. offset is both input and
// output: on success it receives the new absolute position, on failure it keeps its value.
TEST(FatResize, SeekOrigins)
{
    resize_card card;
    fat_file_handle fh = card.open("/DATA.BIN");
    ASSERT_EQ(card.resize(fh, 100), 1);
    fh.position_cluster = 9;
    // The sum is taken modulo 2^32, which makes negative offsets work: 100 + 0xFFFFFFF0 wraps to
    // 84.
    uint32_t offset = 0xFFFFFFF0;  // -16 from the end
    EXPECT_EQ(fat_file_seek(&fh, &offset, 2), 1);
    EXPECT_EQ(offset, 84u);
    EXPECT_EQ(fh.position, 84u);
    EXPECT_EQ(fh.position_cluster, 0u);
    EXPECT_EQ(fh.entry.size, 100u);

    offset = 16;
    EXPECT_EQ(fat_file_seek(&fh, &offset, 1), 1);
    EXPECT_EQ(offset, 100u);  // at the end: no growth
    EXPECT_EQ(fh.entry.size, 100u);

    // From 5 by -10 wraps to 4294967291, beyond what the volume holds.
    fh.position = 5;
    offset = static_cast<uint32_t>(-10);
    // The wrapped target lies past the end, so the seek tries to grow the file and fails; offset,
    // position and size must all be as before.
    stdout_of([&] { EXPECT_EQ(fat_file_seek(&fh, &offset, 1), 0); });
    EXPECT_EQ(offset, static_cast<uint32_t>(-10));
    EXPECT_EQ(fh.position, 5u);
    EXPECT_EQ(fh.entry.size, 100u);

    offset = 1;
    EXPECT_EQ(fat_file_seek(&fh, &offset, 3), 0);
    EXPECT_EQ(fh.position, 5u);
    EXPECT_EQ(fat_file_seek(nullptr, &offset, 0), 0);
    EXPECT_EQ(fat_file_seek(&fh, nullptr, 0), 0);
    EXPECT_EQ(fat_file_resize(nullptr, 0), 0);
}

// A closed handle is refused by every call that could change the file,
// before anything is read or written.
TEST(FatResize, ClosedHandleIsRefused)
{
    resize_card card;
    fat_file_handle* fh = nullptr;
    fat_dirent entry = card.open("/DATA.BIN").entry;
    stdout_of([&] { fh = fat_file_open(card.vol, &entry); });
    ASSERT_NE(fh, nullptr);
    fat_file_close(fh);
    // Reset after the close, so that the counts below cover the refused calls alone.
    card.device.reset_stats();
    // Empty, shorter, the same cluster count and longer: each would take a different path through
    // a resize on an open handle.
    for (uint32_t size : {0u, 100u, 5u * 512, 64u * 512}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(fat_file_resize(fh, size), 0);
        for (unsigned origin : {0u, 1u, 2u}) {
            uint32_t offset = size;
            EXPECT_EQ(fat_file_seek(fh, &offset, origin), 0);
            EXPECT_EQ(offset, size);
        }
    }
    EXPECT_EQ(card.device.stats().reads, 0);
    EXPECT_EQ(card.device.stats().writes, 0);
    card.expect_consistent();
    EXPECT_EQ(card.image.get_file("/DATA.BIN"), card.data);
}

// 4294967295 bytes round up to 8388608 clusters. Adding 511 in 32 bits before dividing would wrap
// to 510 and ask for no clusters at all. The card is far too small, so the request must fail
// without a write and leave the entry empty.
TEST(FatResize, SizeNearFourGibibytesCountsClustersWithoutOverflow)
{
    resize_card card;
    fat_file_handle fh = card.open("/EMPTY.BIN");
    card.device.reset_stats();
    std::string out;
    EXPECT_EQ(card.resize(fh, 0xFFFFFFFF, &out), 0);
    EXPECT_NE(out.find("new:0 num:0 cnt:8388608\n"), std::string::npos) << out;
    EXPECT_EQ(fh.entry.first_cluster, 0u);
    EXPECT_EQ(fh.entry.size, 0u);
    EXPECT_EQ(card.device.stats().writes, 0);
}

// The n-th write fails while a file with clusters grows: the file keeps
// its data and its clusters, no cluster is handed out twice, and a failed
// allocation leaves the cursor.
TEST(FatResize, FailedWritesWhileGrowingLoseNothing)
{
    // Has no upper bound: n rises until a resize succeeds, which ends the loop. Each round uses a
    // new card, so one failure does not carry over into the next.
    for (int n = 1;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        resize_card card;
        fat_file_handle fh = card.open("/DATA.BIN");
        std::vector<uint32_t> before = card.chain(fh.entry.first_cluster);
        std::vector<uint32_t> neighbour = card.chain(card.first_cluster("NEXT    BIN"));
        card.device.fail_write_at(n);
        int result = card.resize(fh, 20 * 512);
        card.device.fail_write_at(0);
        std::vector<uint32_t> after = card.chain(fh.entry.first_cluster);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        std::set<uint32_t> file(after.begin(), after.end());
        for (uint32_t c : neighbour)
            EXPECT_EQ(file.count(c), 0u);
        // A failure with the chain still at its old length means that no new run was attached, and
        // the cursor must be back at 3. If the chain did get longer, the cursor is not checked.
        if (result == 0 && after.size() == before.size()) {
            EXPECT_EQ(alloc_cursor, 3u);
        }
        auto now = card.image.get_file("/DATA.BIN");
        // After a failure the size on the card may be the old or a larger one, but the old data
        // must be there at the start.
        ASSERT_GE(now.size(), card.data.size());
        EXPECT_TRUE(std::equal(card.data.begin(), card.data.end(), now.begin()));
        if (result == 1) {
            EXPECT_EQ(after.size(), 20u);
            card.expect_consistent();
            break;
        }
    }
}

}  // namespace

// A chain longer than its file (a link durable, its size not yet, after a
// power cut): read to the end, resized to the same size, written on. The
// cut frees the cluster the handle holds for a position at a cluster's end,
// so the write must find its cluster again from the entry.
TEST(FatResize, SameSizeCutForgetsTheClusterHeldForThePosition)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        resize_card card(bits);
        fat_file_handle fh = card.open("/DATA.BIN");
        std::vector<uint32_t> chain = card.chain(fh.entry.first_cluster);
        ASSERT_EQ(chain.size(), 5u);
        fh.entry.size = 2 * 512;  // what the durable entry says
        std::vector<uint8_t> read(2 * 512);
        ASSERT_EQ(fat_file_read(&fh, read.data(), 2 * 512), 2 * 512);
        ASSERT_EQ(card.resize(fh, 2 * 512), 1);
        const std::vector<uint8_t> more = testlib::pattern_bytes(100, 3);
        std::string out = stdout_of([&] {
            EXPECT_EQ(fat_file_write(&fh, more.data(), static_cast<uint32_t>(more.size())), 100);
        });
        std::vector<uint8_t> expected = card.data;
        expected.resize(2 * 512 + more.size());
        std::copy(more.begin(), more.end(), expected.begin() + 2 * 512);
        EXPECT_EQ(card.chain(fh.entry.first_cluster).size(), 3u);
        card.expect_consistent();
        EXPECT_EQ(card.image.get_file("/DATA.BIN"), expected);
    }
}

// The top four bits of a FAT32 entry are reserved: kept when the library
// writes the entry, ignored when it reads it. Here every value of the chain
// carries them, its end 0xFFFFFFFF, and a free entry 0xF0000000.
TEST(FatResize, Fat32EntriesKeepTheirReservedTopBits)
{
    resize_card card(32);
    fat_file_handle fh = card.open("/DATA.BIN");
    std::vector<uint32_t> chain = card.chain(fh.entry.first_cluster);
    ASSERT_EQ(chain.size(), 5u);
    for (size_t k = 0; k + 1 < chain.size(); ++k)
        card.set_fat_entry(chain[k], 0xF0000000 | chain[k + 1]);
    card.set_fat_entry(chain.back(), 0xFFFFFFFF);
    uint64_t free_before = fat_volume_free(card.vol);
    const uint32_t spare = chain.back() + 100;
    ASSERT_EQ(card.fat_entry(spare), 0u);
    card.set_fat_entry(spare, 0xF0000000);
    EXPECT_EQ(fat_volume_free(card.vol), free_before) << "a free entry, whatever its top bits";

    ASSERT_EQ(card.resize(fh, 7 * 512), 1);
    std::vector<uint32_t> grown = card.chain(fh.entry.first_cluster);
    ASSERT_EQ(grown.size(), 7u);
    EXPECT_EQ(card.fat_entry(chain.back()), 0xF0000000 | grown[5]) << "the link kept them";
    ASSERT_EQ(card.resize(fh, 2 * 512), 1);
    EXPECT_EQ(card.fat_entry(chain[1]), 0xFFFFFFFFu) << "the new end kept them";
    EXPECT_EQ(card.fat_entry(chain[2]), 0xF0000000u) << "a freed entry kept them";
    EXPECT_EQ(card.chain(fh.entry.first_cluster).size(), 2u);
    card.expect_consistent();
    auto now = card.image.get_file("/DATA.BIN");
    EXPECT_TRUE(std::equal(now.begin(), now.end(), card.data.begin()));
}
