#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::card_fixture;
using testlib::fat16_layout;
using testlib::fat32_layout;
using testlib::file_ptr;
using testlib::MiB;
using testlib::pattern_bytes;
using testlib::stdout_of;

namespace {

using bytes = std::vector<uint8_t>;

// FAT16 with 1 KiB clusters, FAT32 with 512-byte clusters.
struct fat_kind {
    int bits;
    uint32_t cluster;
};
constexpr fat_kind KINDS[] = {{16, 1024}, {32, 512}};

testlib::card_layout spec_of(const fat_kind& k)
{
    return k.bits == 16 ? fat16_layout(16 * MiB, 2) : fat32_layout(40 * MiB, 1);
}

std::string kind_name(const fat_kind& k)
{
    return "FAT" + std::to_string(k.bits);
}

int32_t write_file(fat_file_handle* fh, const uint8_t* data, uint32_t length)
{
    int32_t r = 0;
    stdout_of([&] { r = fat_file_write(fh, data, length); });
    return r;
}

int32_t write_file(fat_file_handle* fh, const bytes& data)
{
    return write_file(fh, data.data(), static_cast<uint32_t>(data.size()));
}

// Writes data in calls of at most chunk bytes; each must write all it is given.
void write_in_chunks(fat_file_handle* fh, const bytes& data, uint32_t chunk)
{
    for (size_t at = 0; at < data.size(); at += chunk) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - at));
        ASSERT_EQ(write_file(fh, data.data() + at, n), static_cast<int32_t>(n)) << "at " << at;
        ASSERT_EQ(fh->position, at + n);
    }
}

// Reads from the position in calls of chunk bytes until a call returns 0 or -1.
bytes read_rest(fat_file_handle* fh, uint32_t chunk)
{
    bytes out, buf(chunk);
    int32_t r;
    while ((r = fat_file_read(fh, buf.data(), chunk)) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    return out;
}

size_t lines_equal_to(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        n += text.compare(at, end - at, line) == 0;
        at = end + 1;
    }
    return n;
}

bytes concat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes slice(const bytes& b, size_t from, size_t to)
{
    return bytes(b.data() + std::min(from, b.size()), b.data() + std::min(to, b.size()));
}

// A card of one FAT kind, files put on it with mtools before start().
class io_card : public card_fixture {
public:
    explicit io_card(const fat_kind& k) : card_fixture(spec_of(k)), B(k.cluster) {}

    void start()
    {
        ASSERT_NE(mount(), nullptr);
        ASSERT_EQ(vol->bytes_per_cluster, B);
    }
    file_ptr open(const std::string& path)
    {
        fat_dirent e = entry(path);
        file_ptr fh(fat_file_open(vol, &e));
        EXPECT_NE(fh, nullptr) << path;
        return fh;
    }
    file_ptr seek_to(const std::string& path, uint32_t position)
    {
        file_ptr fh = open(path);
        EXPECT_EQ(fat_file_seek(fh.get(), &position, 0), 1);
        return fh;
    }
    // Unmounts and asks fsck.fat about the card.
    void expect_clean()
    {
        EXPECT_TRUE(fat_copies_equal());
        card_fixture::expect_clean();
    }
    // The 32 bytes of a root short entry ("NAME    EXT").
    bytes short_slot(const std::string& name11)
    {
        return image.read_bytes(short_entry_offset(name11), 32);
    }

    const uint32_t B;
};

TEST(FatFileIo, MtoolsFilesReadBackIdentical)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const std::vector<uint32_t> sizes{0, 1, B - 1, B, B + 1, 3 * B, 3 * B + 200};
        io_card card(k);
        for (size_t i = 0; i < sizes.size(); ++i)
            card.image.put_file("/F" + std::to_string(i) + ".BIN", pattern_bytes(sizes[i], i + 1));
        card.start();
        for (size_t i = 0; i < sizes.size(); ++i) {
            const bytes data = pattern_bytes(sizes[i], i + 1);
            // In one call asking for more than there is, in calls that end
            // inside clusters, and in calls of one cluster.
            for (uint32_t chunk : {sizes[i] + 7, 100u, B}) {
                SCOPED_TRACE("size " + std::to_string(sizes[i]) + " chunk " +
                             std::to_string(chunk));
                file_ptr fh = card.open("/F" + std::to_string(i) + ".BIN");
                EXPECT_EQ(read_rest(fh.get(), chunk), data);
                EXPECT_EQ(fh->position, sizes[i]);
                uint8_t byte;
                EXPECT_EQ(fat_file_read(fh.get(), &byte, 1), 0);
            }
        }
    }
}

TEST(FatFileIo, ReadResultsAndPosition)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes two = pattern_bytes(2 * B, 1), odd = pattern_bytes(2 * B + 10, 2);
        io_card card(k);
        card.image.put_file("/TWO.BIN", two);
        card.image.put_file("/ODD.BIN", odd);
        card.image.put_file("/EMPTY.BIN", {});
        card.start();
        bytes buf(3 * B);

        file_ptr empty = card.open("/EMPTY.BIN");
        EXPECT_EQ(fat_file_read(empty.get(), buf.data(), 10), 0);
        EXPECT_EQ(fat_file_read(empty.get(), buf.data(), 0), -1);
        EXPECT_EQ(fat_file_read(empty.get(), nullptr, 10), -1);
        EXPECT_EQ(fat_file_read(nullptr, buf.data(), 10), -1);
        empty.reset();

        // Ending exactly at the end of the last cluster: no cluster at hand,
        // and the next read finds the end.
        file_ptr fh = card.open("/TWO.BIN");
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 2 * B), static_cast<int32_t>(2 * B));
        EXPECT_EQ(slice(buf, 0, 2 * B), two);
        EXPECT_EQ(fh->position, 2 * B);
        EXPECT_EQ(fh->position_cluster, 0u);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 1), 0);
        // Ending on the boundary inside the file: the next cluster is at hand.
        uint32_t zero = 0;
        ASSERT_EQ(fat_file_seek(fh.get(), &zero, 0), 1);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), B), static_cast<int32_t>(B));
        EXPECT_EQ(fh->position_cluster, fat_next_cluster(card.vol, fh->entry.first_cluster));
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 5), 5);
        EXPECT_EQ(slice(buf, 0, 5), slice(two, B, B + 5));
        fh.reset();

        // Asking for more than remains gives what remains.
        fh = card.seek_to("/ODD.BIN", B + 3);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 3 * B), static_cast<int32_t>(B + 7));
        EXPECT_EQ(slice(buf, 0, B + 7), slice(odd, B + 3, 2 * B + 10));
        EXPECT_EQ(fh->position, 2 * B + 10);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 1), 0);
        // A position past the end reads nothing.
        fh->position = 2 * B + 11;
        fh->position_cluster = 0;
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 1), 0);
        EXPECT_EQ(fh->position, 2 * B + 11);

        // A closed handle is refused.
        fat_file_handle* closed = fh.release();
        fat_file_close(closed);
        EXPECT_EQ(fat_file_read(closed, buf.data(), 1), -1);
    }
}

// c.bin fills the hole a.bin left and continues after b.bin, so its chain
// jumps over b.bin's cluster.
TEST(FatFileIo, ReadAndWriteFollowAFragmentedChain)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        io_card card(k);
        card.image.put_file("/A.BIN", pattern_bytes(2 * B, 1));
        card.image.put_file("/B.BIN", pattern_bytes(B, 2));
        ASSERT_EQ(card.image.mtools("mdel", "::/A.BIN").status, 0);
        if (k.bits == 32) {
            // mtools allocates from the FS-information sector's hint: make
            // it unknown, so the search starts at the hole.
            uint32_t fsinfo = get_le16(card.image.read_bytes(48, 2).data());
            card.set32(fsinfo * 512 + 492, 0xFFFFFFFF);
        }
        const bytes c = pattern_bytes(5 * B - 30, 3);
        card.image.put_file("/C.BIN", c);
        card.start();

        std::vector<uint32_t> chain = card.chain(card.first_cluster("C       BIN"));
        ASSERT_EQ(chain.size(), 5u);
        ASSERT_NE(chain[2], chain[1] + 1) << "mtools made no jump";

        for (uint32_t chunk : {5 * B, 100u, B + 1}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            file_ptr fh = card.open("/C.BIN");
            EXPECT_EQ(read_rest(fh.get(), chunk), c);
        }
        // From a position just before the jump, the chain walked from the start.
        file_ptr fh = card.seek_to("/C.BIN", 2 * B - 7);
        EXPECT_EQ(read_rest(fh.get(), 20), slice(c, 2 * B - 7, c.size()));

        // An overwrite across the jump lands in the file, not in b.bin.
        const bytes patch = pattern_bytes(40, 9);
        uint32_t at = 2 * B - 20;
        ASSERT_EQ(fat_file_seek(fh.get(), &at, 0), 1);
        EXPECT_EQ(write_file(fh.get(), patch), 40);
        fh.reset();
        card.expect_clean();
        bytes expected = c;
        std::copy(patch.begin(), patch.end(), expected.begin() + at);
        EXPECT_EQ(card.image.get_file("/C.BIN"), expected);
        EXPECT_EQ(card.image.get_file("/B.BIN"), pattern_bytes(B, 2));
    }
}

// The size says three clusters; the FAT ends the chain after two.
TEST(FatFileIo, ChainShorterThanTheSize)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes data = pattern_bytes(3 * B, 1);
        io_card card(k);
        card.image.put_file("/CUT.BIN", data);
        card.start();
        std::vector<uint32_t> chain = card.chain(card.first_cluster("CUT     BIN"));
        ASSERT_EQ(chain.size(), 3u);
        card.set_fat_entry(chain[1], card.width() == 4 ? 0x0FFFFFFF : 0xFFFF);
        bytes buf(4 * B);

        file_ptr fh = card.open("/CUT.BIN");
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 3 * B), static_cast<int32_t>(2 * B));
        EXPECT_EQ(slice(buf, 0, 2 * B), slice(data, 0, 2 * B));
        EXPECT_EQ(fh->position, 2 * B);
        EXPECT_EQ(fh->position_cluster, 0u);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 1), -1);
        EXPECT_EQ(fh->position, 2 * B);
        fh.reset();

        fh = card.seek_to("/CUT.BIN", B + 5);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 3 * B), static_cast<int32_t>(B - 5));
        fh.reset();
        fh = card.seek_to("/CUT.BIN", 2 * B + 1);
        EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 1), -1);

        // A write beyond the chain's end is refused before anything is written.
        card.device.reset_stats();
        EXPECT_EQ(write_file(fh.get(), buf.data(), 10), -1);
        EXPECT_EQ(card.device.stats().writes, 0);
        EXPECT_EQ(fh->position, 2 * B + 1);
    }
}

// An entry naming a cluster outside the data area: its offset would be the
// start of the device, where the boot sector lies.
TEST(FatFileIo, FirstClusterOutsideTheDataAreaIsRefused)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        io_card card(k);
        card.image.put_file("/BAD.BIN", pattern_bytes(100, 1));
        card.start();
        const bytes boot = card.image.read_bytes(0, 512);
        const uint32_t beyond = fat_entry_count(card.vol);
        for (uint32_t first : {1u, beyond}) {
            SCOPED_TRACE("first cluster " + std::to_string(first));
            card.set_short_entry("BAD     BIN", first, 100);
            file_ptr fh = card.open("/BAD.BIN");
            ASSERT_EQ(fh->entry.first_cluster, first);
            card.device.reset_stats();
            bytes buf(100);
            EXPECT_EQ(fat_file_read(fh.get(), buf.data(), 100), -1);
            EXPECT_EQ(write_file(fh.get(), buf), -1);
            EXPECT_EQ(card.device.stats().writes, 0);
            EXPECT_EQ(fh->position, 0u);
        }
        EXPECT_EQ(card.image.read_bytes(0, 512), boot);
    }
}

TEST(FatFileIo, LibraryWritesReadBackWithMtools)
{
    struct write_case {
        uint32_t size_clusters_num, size_extra;  // size = clusters * B + extra
        uint32_t chunk_clusters, chunk_extra;    // chunk = clusters * B + extra
    };
    const write_case cases[] = {
        {0, 1, 0, 1},      // one byte
        {1, 0, 1, 0},      // exactly one cluster
        {1, 1, 5, 0},      // one byte into a second cluster
        {3, 0, 3, 0},      // several clusters in one call
        {2, 300, 0, 100},  // calls that cross boundaries
        {5, 0, 0, 512},    // on FAT32 each call ends on a boundary, the next appends
    };
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        io_card card(k);
        for (size_t i = 0; i < std::size(cases); ++i)
            card.image.put_file("/W" + std::to_string(i) + ".BIN", {});
        card.start();

        std::vector<bytes> written;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const write_case& c = cases[i];
            uint32_t size = c.size_clusters_num * B + c.size_extra;
            uint32_t chunk = c.chunk_clusters * B + c.chunk_extra;
            SCOPED_TRACE("size " + std::to_string(size) + " chunk " + std::to_string(chunk));
            written.push_back(pattern_bytes(size, i + 10));
            file_ptr fh = card.open("/W" + std::to_string(i) + ".BIN");
            write_in_chunks(fh.get(), written.back(), chunk);
            EXPECT_EQ(fh->entry.size, size);
            EXPECT_EQ(card.chain(fh->entry.first_cluster).size(), (size + B - 1) / B);
        }
        // A file the library made itself.
        fat_dirent root{};
        root.attributes = FAT_ATTR_DIRECTORY;
        fat_dir_handle* dir = fat_dir_open(card.vol, &root);
        ASSERT_NE(dir, nullptr);
        fat_dirent made{};
        stdout_of([&] { ASSERT_EQ(fat_file_create(dir, "made by library.bin", &made), 1); });
        fat_dir_close(dir);
        const bytes own = pattern_bytes(2 * B + 77, 99);
        {
            file_ptr fh(fat_file_open(card.vol, &made));
            ASSERT_NE(fh, nullptr);
            EXPECT_EQ(write_file(fh.get(), own), static_cast<int32_t>(own.size()));
        }

        card.expect_clean();
        for (size_t i = 0; i < written.size(); ++i)
            EXPECT_EQ(card.image.get_file("/W" + std::to_string(i) + ".BIN"), written[i]) << i;
        EXPECT_EQ(card.image.get_file("/made by library.bin"), own);
    }
}

// The write that finds the position at the end of a whole-cluster chain
// links one cluster before it writes; a write ending on a boundary takes
// none ahead of need.
TEST(FatFileIo, AppendAtAClusterBoundary)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes old = pattern_bytes(2 * B, 1), appended = pattern_bytes(10, 2);
        const bytes first = pattern_bytes(B, 3), second = pattern_bytes(B + 1, 4);
        io_card card(k);
        card.image.put_file("/OLD.BIN", old);
        card.image.put_file("/NEW.BIN", {});
        card.start();

        file_ptr fh = card.open("/OLD.BIN");
        uint32_t end = 0;
        ASSERT_EQ(fat_file_seek(fh.get(), &end, 2), 1);
        ASSERT_EQ(end, 2 * B);
        card.device.set_logging(true);
        card.device.reset_stats();
        EXPECT_EQ(write_file(fh.get(), appended), 10);
        card.device.set_logging(false);
        std::vector<uint32_t> chain = card.chain(fh->entry.first_cluster);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(fh->position_cluster, chain[2]);
        EXPECT_EQ(fh->entry.size, 2 * B + 10);
        // The new cluster is linked before its data is written.
        const auto& log = card.device.log();
        auto data_write =
            std::find_if(log.begin(), log.end(), [&](const testlib::device_request& r) {
                return r.write && r.offset == fat_cluster_to_offset(card.vol, chain[2]);
            });
        auto link_write =
            std::find_if(log.begin(), log.end(), [&](const testlib::device_request& r) {
                return r.write && r.offset == fat_entry_offset(card.vol, chain[1]);
            });
        ASSERT_NE(data_write, log.end());
        ASSERT_NE(link_write, log.end());
        EXPECT_LT(link_write - log.begin(), data_write - log.begin());
        fh.reset();

        fh = card.open("/NEW.BIN");
        EXPECT_EQ(write_file(fh.get(), first), static_cast<int32_t>(B));
        EXPECT_EQ(fh->position_cluster, 0u);
        EXPECT_EQ(card.chain(fh->entry.first_cluster).size(), 1u);
        EXPECT_EQ(write_file(fh.get(), second), static_cast<int32_t>(B + 1));
        EXPECT_EQ(card.chain(fh->entry.first_cluster).size(), 3u);
        fh.reset();

        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/OLD.BIN"), concat(old, appended));
        EXPECT_EQ(card.image.get_file("/NEW.BIN"), concat(first, second));
    }
}

// Writes inside the size touch only the file's data.
TEST(FatFileIo, OverwriteInsideLeavesTheEntryAndTheFatAlone)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes old = pattern_bytes(3 * B, 1);
        io_card card(k);
        card.image.put_file("/IN.BIN", old);
        card.start();
        const bytes slot = card.short_slot("IN      BIN");
        const bytes fat = card.fat_copy(0);

        bytes expected = old;
        struct patch {
            uint32_t at, length;
        };
        // Across a boundary, the very first byte, and the whole last cluster,
        // which ends on the end of the chain.
        for (patch p : {patch{B - 10, 20}, {0, 1}, {2 * B, B}}) {
            const bytes data = pattern_bytes(p.length, p.at + 5);
            file_ptr fh = card.seek_to("/IN.BIN", p.at);
            card.device.set_logging(true);
            card.device.reset_stats();
            EXPECT_EQ(write_file(fh.get(), data), static_cast<int32_t>(p.length));
            card.device.set_logging(false);
            EXPECT_EQ(fh->entry.size, 3 * B);
            EXPECT_EQ(fh->position, p.at + p.length);
            for (const testlib::device_request& r : card.device.log()) {
                if (r.write) {
                    EXPECT_GE(r.offset, fat_cluster_to_offset(card.vol, fh->entry.first_cluster));
                }
            }
            std::copy(data.begin(), data.end(), expected.begin() + p.at);
        }
        EXPECT_EQ(card.short_slot("IN      BIN"), slot);
        EXPECT_EQ(card.fat_copy(0), fat);
        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/IN.BIN"), expected);
    }
}

TEST(FatFileIo, GrowingToThreeClustersRewritesTheEntryOnce)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes data = pattern_bytes(3 * B, 1);
        io_card card(k);
        card.image.put_file("/GROW.BIN", {});
        card.start();
        const uint64_t free_before = fat_volume_free(card.vol);
        const uint64_t slot = card.short_entry_offset("GROW    BIN");

        file_ptr fh = card.open("/GROW.BIN");
        ASSERT_EQ(fh->entry.first_cluster, 0u);
        card.device.set_logging(true);
        card.device.reset_stats();
        std::string out = stdout_of([&] {
            EXPECT_EQ(fat_file_write(fh.get(), data.data(), 3 * B), static_cast<int32_t>(3 * B));
        });
        card.device.set_logging(false);

        // Three allocations of one cluster each.
        EXPECT_EQ(lines_equal_to(out, "count:1"), 3u) << out;
        std::vector<uint32_t> chain = card.chain(fh->entry.first_cluster);
        EXPECT_EQ(chain.size(), 3u);
        EXPECT_EQ(fh->entry.size, 3 * B);
        EXPECT_EQ(fh->position_cluster, 0u);
        // One write of the short entry, after the last data write.
        const auto& log = card.device.log();
        std::vector<size_t> entry_writes;
        size_t last_data = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].write && log[i].offset == slot)
                entry_writes.push_back(i);
            if (log[i].write && log[i].offset == fat_cluster_to_offset(card.vol, chain.back()))
                last_data = i;
        }
        ASSERT_EQ(entry_writes.size(), 1u);
        EXPECT_GT(entry_writes[0], last_data);
        EXPECT_EQ(card.image.read_bytes(slot + 28, 4),
                  (bytes{static_cast<uint8_t>(3 * B), static_cast<uint8_t>(3 * B >> 8), 0, 0}));
        EXPECT_EQ(fat_volume_free(card.vol), free_before - 3 * B);
        fh.reset();

        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/GROW.BIN"), data);
    }
}

TEST(FatFileIo, WriteRefusals)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        io_card card(k);
        card.image.put_file("/TEN.BIN", pattern_bytes(10, 1));
        card.start();
        const bytes data = pattern_bytes(20, 2);
        file_ptr fh = card.open("/TEN.BIN");
        card.device.reset_stats();
        EXPECT_EQ(write_file(nullptr, data), -1);
        EXPECT_EQ(write_file(fh.get(), nullptr, 20), -1);
        EXPECT_EQ(write_file(fh.get(), data.data(), 0), -1);
        // Never a gap: a position above the size, or at or above 4 GiB.
        for (uint64_t position : {11ull, 1ull << 32, (1ull << 32) + 5}) {
            fh->position = position;
            fh->position_cluster = 0;
            EXPECT_EQ(write_file(fh.get(), data), -1) << position;
            EXPECT_EQ(fh->position, position);
        }
        EXPECT_EQ(card.device.stats().writes, 0);
        fh->position = 0;
        fat_file_handle* closed = fh.release();
        fat_file_close(closed);
        EXPECT_EQ(write_file(closed, data), -1);
        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/TEN.BIN"), pattern_bytes(10, 1));
    }
}

// The size field holds at most 4 GiB less one byte: a write carrying it
// further writes what fits, then nothing.
TEST(FatFileIo, WriteStopsAtFourGiBLessOneByte)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes old = pattern_bytes(B, 1), data = pattern_bytes(32, 2);
        io_card card(k);
        card.image.put_file("/BIG.BIN", old);
        card.start();
        file_ptr fh = card.open("/BIG.BIN");
        // A handle as it would be at 16 bytes before the limit, in the last
        // cluster of a huge file (the card's file is one cluster).
        const uint32_t cluster = fh->entry.first_cluster;
        fh->entry.size = 0xFFFFFFF0;
        fh->position = 0xFFFFFFF0;
        EXPECT_EQ(write_file(fh.get(), data), 15);
        EXPECT_EQ(fh->position, 0xFFFFFFFFu);
        EXPECT_EQ(fh->entry.size, 0xFFFFFFFFu);
        EXPECT_EQ(fh->position_cluster, cluster);
        EXPECT_EQ(card.image.read_bytes(card.short_entry_offset("BIG     BIN") + 28, 4),
                  (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        card.device.reset_stats();
        EXPECT_EQ(write_file(fh.get(), data), 0);
        EXPECT_EQ(card.device.stats().writes, 0);
        EXPECT_EQ(fh->position, 0xFFFFFFFFu);

        // Back to the real size, to leave a sound card.
        stdout_of([&] { EXPECT_EQ(fat_file_resize(fh.get(), B), 1); });
        fh.reset();
        card.expect_clean();
        bytes expected = old;
        std::copy(data.begin(), data.begin() + 15, expected.begin() + (B - 16));
        EXPECT_EQ(card.image.get_file("/BIG.BIN"), expected);
    }
}

// Allocation stops at the end of the FAT: the cursor never wraps.
TEST(FatFileIo, FullVolumeWritesWhatFits)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes data = pattern_bytes(3 * B, 1);
        io_card card(k);
        card.image.put_file("/PART.BIN", {});
        card.image.put_file("/NONE.BIN", {});
        card.start();
        // Only the last cluster is left to hand out.
        alloc_cursor = fat_entry_count(card.vol) - 1;

        file_ptr fh = card.open("/PART.BIN");
        EXPECT_EQ(write_file(fh.get(), data), static_cast<int32_t>(B));
        EXPECT_EQ(fh->position, B);
        EXPECT_EQ(fh->entry.size, B);
        EXPECT_EQ(fh->entry.first_cluster, fat_entry_count(card.vol) - 1);
        EXPECT_EQ(write_file(fh.get(), data), 0);
        EXPECT_EQ(fh->position, B);
        fh.reset();

        fh = card.open("/NONE.BIN");
        card.device.reset_stats();
        EXPECT_EQ(write_file(fh.get(), data), 0);
        EXPECT_EQ(card.device.stats().writes, 0);
        EXPECT_EQ(fh->position, 0u);
        EXPECT_EQ(fh->entry.first_cluster, 0u);
        fh.reset();

        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/PART.BIN"), slice(data, 0, B));
        EXPECT_EQ(card.image.get_file("/NONE.BIN"), bytes{});
    }
}

// A read failing at any device call: the count, the position and the data
// agree, and reading on from there gives the rest of the file.
TEST(FatFileIo, FailedDeviceReadsKeepPositionAndResultInStep)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes data = pattern_bytes(3 * B + 50, 1);
        io_card card(k);
        card.image.put_file("/R.BIN", data);
        card.start();
        bytes buf(data.size());
        file_ptr fh = card.seek_to("/R.BIN", 10);
        card.device.reset_stats();
        ASSERT_EQ(fat_file_read(fh.get(), buf.data(), 4 * B),
                  static_cast<int32_t>(data.size() - 10));
        const int reads = card.device.stats().reads;
        fh.reset();

        for (int n = 1; n <= reads; ++n) {
            SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads) + " fails");
            fh = card.seek_to("/R.BIN", 10);
            card.device.fail_read_at(n);
            int32_t r = fat_file_read(fh.get(), buf.data(), 4 * B);
            card.device.fail_read_at(0);
            bytes got;
            if (r >= 0) {
                EXPECT_EQ(fh->position, 10u + r);
                got.assign(buf.begin(), buf.begin() + r);
            } else {
                EXPECT_EQ(fh->position, 10u);
            }
            EXPECT_EQ(concat(got, read_rest(fh.get(), 4 * B)), slice(data, 10, data.size()));
            fh.reset();
        }
    }
}

// A write failing at any device call, into a file that has half a cluster
// and grows to three: the result is the position's advance, the card and
// the handle agree on the size (max of the old size and the position; a
// failed entry rewrite takes size and position back to the old size), the
// card holds the bytes the result counts, and writing on from the position
// completes the file.
TEST(FatFileIo, FailedDeviceWritesKeepPositionSizeAndResultInStep)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE(kind_name(k));
        const uint32_t B = k.cluster;
        const bytes old = pattern_bytes(B / 2, 1), data = pattern_bytes(3 * B, 2);

        enum class target { file_data, fat, entry };
        std::vector<target> targets;  // what each write of a clean run goes to
        {
            io_card card(k);
            card.image.put_file("/F.BIN", old);
            card.start();
            file_ptr fh = card.open("/F.BIN");
            const uint64_t slot = card.short_entry_offset("F       BIN");
            const uint64_t fat_end =
                card.vol->fat_start + card.vol->fat_copies * card.vol->fat_copy_bytes;
            auto target_of = [&](uint64_t offset) {
                if (offset == slot)
                    return target::entry;
                if (offset >= card.vol->fat_start && offset < fat_end)
                    return target::fat;
                return target::file_data;
            };
            card.device.set_logging(true);
            card.device.reset_stats();
            ASSERT_EQ(write_file(fh.get(), data), static_cast<int32_t>(3 * B));
            card.device.set_logging(false);
            for (const testlib::device_request& r : card.device.log()) {
                if (r.write)
                    targets.push_back(target_of(r.offset));
            }
        }
        ASSERT_EQ(std::count(targets.begin(), targets.end(), target::entry), 1);

        for (size_t n = 1; n <= targets.size(); ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(targets.size()) +
                         " fails");
            io_card card(k);
            card.image.put_file("/F.BIN", old);
            card.start();
            file_ptr fh = card.open("/F.BIN");
            card.device.fail_write_at(static_cast<int>(n));
            int32_t r = write_file(fh.get(), data);
            card.device.fail_write_at(0);

            ASSERT_GE(r, 0);
            EXPECT_EQ(fh->position, static_cast<uint64_t>(r));
            uint32_t size = std::max<uint32_t>(old.size(), r);
            EXPECT_EQ(fh->entry.size, size);
            if (targets[n - 1] == target::entry) {
                EXPECT_EQ(r, static_cast<int32_t>(old.size()));
                EXPECT_EQ(fh->position_cluster, 0u);
            }
            {
                fat_dirent on_card = card.entry("/F.BIN");
                EXPECT_EQ(on_card.size, size);
                fat_file_handle second = *fh;  // the pool has one handle
                second.entry = on_card;
                second.position = 0;
                second.position_cluster = 0;
                EXPECT_EQ(read_rest(&second, B),
                          concat(slice(data, 0, r), slice(old, r, old.size())));
            }

            const bytes rest = slice(data, r, data.size());
            EXPECT_EQ(write_file(fh.get(), rest), static_cast<int32_t>(rest.size()));
            EXPECT_EQ(fh->entry.size, 3 * B);
            fh.reset();
            card.unmount();
            EXPECT_EQ(card.image.get_file("/F.BIN"), data);
            // A half-done allocation may leave a cluster taken but unlinked,
            // or the FAT copies apart: that is the allocator's to answer for.
            if (targets[n - 1] != target::fat) {
                EXPECT_TRUE(testlib::fsck_clean(card.image));
            }
        }
    }
}

}  // namespace

// A file written and read cluster by cluster steps along its chain once:
// the write goes on from where the last one left the chain's end, the read
// from the FAT sector read last. A cut between two writes is seen.
TEST(FatFileIo, LongWritesAndReadsStepTheChainOnce)
{
    const fat_kind k = KINDS[1];  // FAT32, 512-byte clusters
    ASSERT_EQ(k.bits, 32);
    const uint32_t B = k.cluster;
    io_card card(k);
    card.image.put_file("/LONG.BIN", {});
    card.start();
    const bytes data = pattern_bytes(512 * B, 7);
    file_ptr fh = card.open("/LONG.BIN");
    card.device.reset_stats();
    for (uint32_t at = 0; at < data.size(); at += 4 * B) {
        bytes part(data.begin() + at, data.begin() + at + 4 * B);
        ASSERT_EQ(write_file(fh.get(), part), static_cast<int32_t>(4 * B));
    }
    // A few reads a cluster for its allocation, none for walking the chain.
    EXPECT_LE(card.device.stats().reads, 8 * 512);
    fh.reset();

    fh = card.open("/LONG.BIN");
    card.device.reset_stats();
    bytes back(data.size());
    for (uint32_t at = 0; at < back.size(); at += 4 * B)
        ASSERT_EQ(fat_file_read(fh.get(), back.data() + at, 4 * B), static_cast<int32_t>(4 * B));
    EXPECT_EQ(back, data);
    // One read a cluster, and one a FAT sector of 128 links.
    EXPECT_LE(card.device.stats().reads, 512 + 8);
    fh.reset();

    // Cut to 100 clusters between writes, then written on at its end.
    fh = card.open("/LONG.BIN");
    int resized = 0;
    testlib::quietly([&] { resized = fat_file_resize(fh.get(), 100 * B); });
    ASSERT_EQ(resized, 1);
    uint32_t end = 0;
    ASSERT_EQ(fat_file_seek(fh.get(), &end, 2), 1);
    const bytes more = pattern_bytes(3 * B, 8);
    ASSERT_EQ(write_file(fh.get(), more), static_cast<int32_t>(3 * B));
    fh.reset();
    card.expect_clean();
    EXPECT_EQ(card.image.get_file("/LONG.BIN"),
              concat(bytes(data.begin(), data.begin() + 100 * B), more));
}
