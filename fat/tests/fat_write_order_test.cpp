// The write phase of every write the library makes (fat/fat_device.h):
// what a deferring device needs to put a power-cut-safe order on the card.
// Each operation's writes are classed by where they land and compared with
// the phase that place must have.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fat/le.h"

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using namespace testlib;

namespace {

constexpr auto A = write_phase::allocate;
constexpr auto R = write_phase::reference;
constexpr auto L = write_phase::release;
constexpr auto S = write_phase::summary;

// A FAT32 card (512-byte clusters) with a five-cluster file, a directory
// and a second file to move.
class order_card : public card_fixture {
public:
    order_card() : card_fixture(fat32_layout(64 * MiB, 1))
    {
        image.put_file("/DATA.BIN", std::vector<uint8_t>(5 * 512, 7));
        image.put_file("/MOVE.BIN", std::vector<uint8_t>(100, 8));
        image.make_dir("/SUB");
        mount();
    }

    // Runs op with the device logging; the phase of each write, keyed by a
    // name for the place it lands in (place names the places of interest,
    // anything else is "other").
    std::multimap<std::string, write_phase> phases_of(
        const std::function<void()>& op, const std::function<std::string(uint64_t)>& place)
    {
        device.reset_stats();
        device.set_logging(true);
        stdout_of(op);
        device.set_logging(false);
        std::multimap<std::string, write_phase> out;
        for (const device_request& r : device.log()) {
            if (r.write)
                out.emplace(place(r.offset), r.phase);
        }
        return out;
    }

    // Which FAT entry a FAT write lands on, in any copy; 0 when none.
    uint32_t fat_cluster(uint64_t offset) const
    {
        if (offset < vol->fat_start || offset >= vol->data_start)
            return 0;
        return static_cast<uint32_t>((offset - vol->fat_start) % vol->fat_copy_bytes / width());
    }

    bool in_cluster(uint64_t offset, uint32_t cluster) const
    {
        uint64_t start = fat_cluster_to_offset(vol, cluster);
        return offset >= start && offset < start + vol->bytes_per_cluster;
    }
};

// Every write of a place has the expected phase, and each expected place
// was written.
void expect_phases(const std::multimap<std::string, write_phase>& got,
                   const std::map<std::string, write_phase>& expected, const char* what)
{
    for (const auto& [place, phase] : expected)
        EXPECT_TRUE(got.count(place)) << what << ": nothing written to " << place;
    for (const auto& [place, phase] : got) {
        auto it = expected.find(place);
        ASSERT_NE(it, expected.end()) << what << ": a write to " << place;
        EXPECT_EQ(phase, it->second) << what << ": " << place;
    }
}

TEST(FatWriteOrder, EachWriteCarriesThePhaseOfWhereItLands)
{
    order_card card;
    fat_dirent root = root_entry();
    dir_ptr dir;
    stdout_of([&] { dir = open_dir(card.vol, root); });
    const fat_dirent data = card.entry("/DATA.BIN");
    const uint32_t data_last = card.chain(data.first_cluster).back();

    // Make directory: the new cluster, zeroed and given "." and "..", and
    // its FAT entry come first; the parent's entry refers to it.
    fat_dirent made{};
    uint32_t new_cluster = alloc_cursor;
    auto got = card.phases_of([&] { ASSERT_EQ(fat_dir_create(dir.get(), "newdir", &made), 1); },
                              [&](uint64_t at) -> std::string {
                                  if (card.in_cluster(at, made.first_cluster))
                                      return "new cluster";
                                  if (card.fat_cluster(at))
                                      return "FAT";
                                  return "parent entry";
                              });
    EXPECT_GE(made.first_cluster, new_cluster);
    expect_phases(got, {{"new cluster", A}, {"FAT", A}, {"parent entry", R}}, "make directory");

    // Growing a file with clusters: its new run first, then the link from
    // its last cluster, then the size that the link makes true.
    fat_file_handle* fh = nullptr;
    stdout_of([&] { fh = fat_file_open(card.vol, &data); });
    ASSERT_NE(fh, nullptr);
    got = card.phases_of([&] { ASSERT_EQ(fat_file_resize(fh, 20 * 512), 1); },
                         [&](uint64_t at) -> std::string {
                             uint32_t c = card.fat_cluster(at);
                             if (c == data_last)
                                 return "link";
                             return c ? "new run" : "entry";
                         });
    expect_phases(got, {{"new run", A}, {"link", R}, {"entry", L}}, "grow in place");

    // Shrinking it: the entry, then its new end, then the clusters after.
    got = card.phases_of([&] { ASSERT_EQ(fat_file_resize(fh, 3 * 512), 1); },
                         [&](uint64_t at) -> std::string {
                             uint32_t c = card.fat_cluster(at);
                             if (!c)
                                 return "entry";
                             return c == card.chain(data.first_cluster)[2] ? "new end" : "freed";
                         });
    expect_phases(got, {{"entry", R}, {"new end", R}, {"freed", L}}, "shrink");
    fat_file_close(fh);

    // Move: the new entry refers first; the old one is released after.
    fat_dirent moved = card.entry("/MOVE.BIN");
    const uint64_t old_slot = moved.entry_offset;
    fat_dirent sub = card.entry("/SUB");
    dir_ptr sub_dir;
    stdout_of([&] { sub_dir = open_dir(card.vol, sub); });
    got = card.phases_of(
        [&] { ASSERT_EQ(fat_file_move(card.vol, &moved, sub_dir.get(), nullptr), 1); },
        [&](uint64_t at) -> std::string { return at == old_slot ? "old entry" : "new entry"; });
    expect_phases(got, {{"new entry", R}, {"old entry", L}}, "move");

    sub_dir.reset();  // the lookup below needs a handle of the two

    // Delete: the entry goes first, its clusters are released after.
    const fat_dirent gone = card.entry("/DATA.BIN");
    got = card.phases_of(
        [&] { ASSERT_EQ(fat_file_delete(card.vol, &gone), 1); },
        [&](uint64_t at) -> std::string { return card.fat_cluster(at) ? "FAT" : "entry"; });
    expect_phases(got, {{"entry", R}, {"FAT", L}}, "delete");

    // Unmount: the FS-information sector last, then a barrier.
    dir.reset();
    card.device.reset_stats();
    got = card.phases_of([&] { card.unmount(); },
                         [](uint64_t) { return std::string("FS information"); });
    expect_phases(got, {{"FS information", S}}, "unmount");
    EXPECT_EQ(card.device.stats().barriers, 1);
}

// A card whose root and /FULL each fill their one 512-byte cluster, with old
// bytes in the free clusters after them: the next entry in either directory
// takes a new cluster.
class full_dirs_card : public card_fixture {
public:
    full_dirs_card() : card_fixture(fat32_layout(64 * MiB, 1))
    {
        image.make_dir("/FULL");
        std::vector<std::pair<std::string, size_t>> files;
        files.reserve(15);
        for (int i = 0; i < 14; ++i)  // with "." and "..": 16 slots
            files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
        image.put_files("/FULL", files);
        files.push_back({"G.TXT", 0});  // with FULL: 16 slots
        image.put_files("", files);
        mount();
        // Old bytes that read as entries where the new clusters come from.
        for (uint32_t c = alloc_cursor; c < alloc_cursor + 8; ++c) {
            if (fat_entry(c) == 0)
                image.write_bytes(fat_cluster_to_offset(vol, c), std::vector<uint8_t>(512, 0x41));
        }
    }

    std::vector<uint32_t> fat_entries() const
    {
        std::vector<uint8_t> bytes = fat_copy(0);
        std::vector<uint32_t> out(bytes.size() / width());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = width() == 4 ? get_le32(&bytes[i * 4]) & 0x0FFFFFFF : get_le16(&bytes[i * 2]);
        return out;
    }

    // Whether a write refers to cluster c, as the card holds it now: it
    // lands on a FAT entry (any copy) that names c, or on a short directory
    // entry, outside c, whose first cluster is c.
    bool refers_to(const device_request& w, uint32_t c) const
    {
        const uint64_t start = fat_cluster_to_offset(vol, c);
        if (w.offset >= start && w.offset < start + vol->bytes_per_cluster)
            return false;
        if (w.offset >= vol->fat_start && w.offset < vol->data_start) {
            for (uint64_t at = w.offset - w.offset % width(); at < w.offset + w.length;
                 at += width()) {
                std::vector<uint8_t> b = image.read_bytes(at, width());
                uint32_t value =
                    width() == 4 ? get_le32(b.data()) & 0x0FFFFFFF : get_le16(b.data());
                uint32_t entry =
                    static_cast<uint32_t>((at - vol->fat_start) % vol->fat_copy_bytes / width());
                if (value == c && entry != c)
                    return true;
            }
            return false;
        }
        if (w.offset < vol->data_start)
            return false;
        const uint64_t slot = w.offset - (w.offset - vol->data_start) % 32;
        std::vector<uint8_t> e = image.read_bytes(slot, 32);
        return e[0] != 0 && e[0] != 0xE5 && e[11] != 0x0F &&
               (uint32_t{get_le16(&e[20])} << 16 | get_le16(&e[26])) == c;
    }
};

struct grow_case {
    const char* name;
    // Adds an entry (or finds its slot) in a full directory.
    std::function<void(full_dirs_card&)> op;
};

// A directory grows into a cluster that held old bytes. Each byte of the
// new cluster is written (zeroed, or given "." and "..") before any write
// that refers to it, in the order the writes are made, whatever phase they
// carry: a deferring device that starts a new stretch of phases between two
// of them must not put the link on the card first.
TEST(FatWriteOrder, NewDirectoryClustersAreWrittenBeforeTheyAreReferred)
{
    const std::vector<grow_case> cases = {
        {"slot in a full subdirectory",
         [](full_dirs_card& card) {
             dir_ptr dir = open_dir(card.vol, card.entry("/FULL"));
             EXPECT_NE(fat_find_entry_slot(card.vol, dir.get(), "a_new_file.txt"), 0u);
         }},
        {"slot in a full root",
         [](full_dirs_card& card) {
             dir_ptr dir = open_dir(card.vol, root_entry());
             EXPECT_NE(fat_find_entry_slot(card.vol, dir.get(), "X.TXT"), 0u);
         }},
        {"file made in a full root",
         [](full_dirs_card& card) {
             dir_ptr dir = open_dir(card.vol, root_entry());
             fat_dirent made{};
             EXPECT_EQ(fat_file_create(dir.get(), "a_new_file.txt", &made), 1);
         }},
        {"directory made in a full subdirectory",
         [](full_dirs_card& card) {
             dir_ptr dir = open_dir(card.vol, card.entry("/FULL"));
             fat_dirent made{};
             EXPECT_EQ(fat_dir_create(dir.get(), "newdir", &made), 1);
         }},
    };
    for (const grow_case& c : cases) {
        SCOPED_TRACE(c.name);
        full_dirs_card card;
        const std::vector<uint32_t> before = card.fat_entries();
        card.device.set_logging(true);
        stdout_of([&] { c.op(card); });
        card.device.set_logging(false);
        const std::vector<uint32_t> after = card.fat_entries();
        std::vector<device_request> writes;
        for (const device_request& r : card.device.log()) {
            if (r.write)
                writes.push_back(r);
        }
        int grown = 0;
        for (uint32_t cl = 2; cl < before.size(); ++cl) {
            if (before[cl] != 0 || after[cl] == 0)
                continue;
            ++grown;
            const uint64_t start = fat_cluster_to_offset(card.vol, cl);
            std::vector<bool> written(card.vol->bytes_per_cluster, false);
            for (const device_request& w : writes) {
                if (card.refers_to(w, cl))
                    break;
                for (uint64_t at = std::max(w.offset, start);
                     at < std::min(w.offset + w.length, start + written.size()); ++at)
                    written[at - start] = true;
            }
            EXPECT_EQ(std::count(written.begin(), written.end(), false), 0)
                << "bytes of cluster " << cl << " not written before it is referred to";
        }
        EXPECT_GE(grown, 1) << "the directory did not grow";
        card.expect_clean();
    }
}

struct op_case {
    const char* name;
    std::function<void(order_card&)> op;
};

// Writes between two flushes land in any order, and a deferring device
// flushes only between phases: within one operation, no byte may be
// written twice in one phase, or a cut could land the earlier bytes alone.
TEST(FatWriteOrder, NoByteIsWrittenTwiceInOnePhase)
{
    auto move_to_sub = [](order_card& card, const char* path, const char* name) {
        fat_dirent moved = card.entry(path);
        dir_ptr sub = open_dir(card.vol, card.entry("/SUB"));
        EXPECT_EQ(fat_file_move(card.vol, &moved, sub.get(), name), 1);
    };
    const std::vector<op_case> cases = {
        {"create a file",
         [](order_card& card) {
             dir_ptr dir = open_dir(card.vol, root_entry());
             fat_dirent made{};
             EXPECT_EQ(fat_file_create(dir.get(), "a new file.txt", &made), 1);
         }},
        {"make a directory",
         [](order_card& card) {
             dir_ptr dir = open_dir(card.vol, root_entry());
             fat_dirent made{};
             EXPECT_EQ(fat_dir_create(dir.get(), "a new directory", &made), 1);
         }},
        {"move a file", [&](order_card& card) { move_to_sub(card, "/MOVE.BIN", nullptr); }},
        {"move a file under a long name",
         [&](order_card& card) { move_to_sub(card, "/MOVE.BIN", "moved under a long name.bin"); }},
        {"move a directory",
         [](order_card& card) {
             dir_ptr root = open_dir(card.vol, root_entry());
             fat_dirent made{};
             ASSERT_EQ(fat_dir_create(root.get(), "OTHER", &made), 1);
             fat_dirent sub = card.entry("/SUB");
             dir_ptr other = open_dir(card.vol, card.entry("/OTHER"));
             card.device.reset_stats();  // only the move's writes
             EXPECT_EQ(fat_file_move(card.vol, &sub, other.get(), "moved directory"), 1);
         }},
        {"rename in place",
         [](order_card& card) {
             fat_dirent moved = card.entry("/MOVE.BIN");
             dir_ptr root = open_dir(card.vol, root_entry());
             EXPECT_EQ(fat_file_move(card.vol, &moved, root.get(), "move.bin"), 1);
         }},
        {"write past the end",
         [](order_card& card) {
             fat_dirent data = card.entry("/DATA.BIN");
             fat_file_handle* fh = fat_file_open(card.vol, &data);
             ASSERT_NE(fh, nullptr);
             uint32_t end = 0;
             EXPECT_EQ(fat_file_seek(fh, &end, 2), 1);
             card.device.reset_stats();  // only the write's writes
             std::vector<uint8_t> bytes(3000, 9);
             EXPECT_EQ(fat_file_write(fh, bytes.data(), static_cast<uint32_t>(bytes.size())), 3000);
             fat_file_close(fh);
         }},
        {"grow by resize",
         [](order_card& card) {
             fat_dirent data = card.entry("/DATA.BIN");
             fat_file_handle* fh = fat_file_open(card.vol, &data);
             ASSERT_NE(fh, nullptr);
             EXPECT_EQ(fat_file_resize(fh, 40 * 512), 1);
             fat_file_close(fh);
         }},
        {"shrink",
         [](order_card& card) {
             fat_dirent data = card.entry("/DATA.BIN");
             fat_file_handle* fh = fat_file_open(card.vol, &data);
             ASSERT_NE(fh, nullptr);
             EXPECT_EQ(fat_file_resize(fh, 700), 1);
             fat_file_close(fh);
         }},
        {"delete",
         [](order_card& card) {
             const fat_dirent gone = card.entry("/DATA.BIN");
             EXPECT_EQ(fat_file_delete(card.vol, &gone), 1);
         }},
    };
    for (const op_case& c : cases) {
        SCOPED_TRACE(c.name);
        order_card card;
        card.device.set_logging(true);
        // The library's lines kept back, and shown with a failure inside op.
        const std::string printed = stdout_of([&] { c.op(card); });
        if (testing::Test::HasFailure())
            std::cout << printed;
        card.device.set_logging(false);
        std::vector<device_request> writes;
        for (const device_request& r : card.device.log()) {
            if (r.write)
                writes.push_back(r);
        }
        ASSERT_FALSE(writes.empty());
        for (size_t i = 0; i < writes.size(); ++i) {
            for (size_t j = i + 1; j < writes.size(); ++j) {
                const device_request& a = writes[i];
                const device_request& b = writes[j];
                bool overlap = a.offset < b.offset + b.length && b.offset < a.offset + a.length;
                EXPECT_FALSE(overlap && a.phase == b.phase)
                    << "writes " << i << " and " << j << " (offsets " << a.offset << "+" << a.length
                    << " and " << b.offset << "+" << b.length << ") overlap in phase "
                    << static_cast<int>(a.phase);
            }
        }
        card.expect_clean();
    }
}

}  // namespace
