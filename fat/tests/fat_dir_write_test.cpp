// Directory entry writing and the search for free slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_entry.h"
#include "fat/fat_table.h"
#include "fat/tests/entry_slots.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using namespace testlib;
using namespace entry_slots;

namespace {

// A FAT16 volume made by hand over a sparse scratch file: entries are
// written into its fixed root region, no mount needed.
class scratch_volume {
    temp_dir dir_;  // outlives the device over its file

public:
    explicit scratch_volume(uint64_t root_start = 0x10000)
    {
        make_file(dir_.file("volume.img"), root_start + 0x10000);
        device.emplace(dir_.file("volume.img"));
        vol.part = device->handle(0, PARTITION_TYPE_FAT16);
        fat_select_ops(&vol);
        vol.root_start = root_start;
        vol.data_start = root_start + 0x4000;
        vol.bytes_per_cluster = 512;
    }
    slot read_slot(uint64_t offset)
    {
        slot s;
        EXPECT_TRUE(vol.part->read(offset, s.data(), 32));
        return s;
    }
    // Decodes the slots written at `offset` back into an entry.
    fat_dirent read_back(uint64_t offset, size_t slots)
    {
        fat_dirent e{};
        fat_dir_read_state state{&e, 0, 0, 0, 0};
        for (size_t i = 0; i < slots; ++i) {
            slot s = read_slot(offset + 32 * i);
            if (!fat_entry_decode(s.data(), offset + 32 * i, &state))
                break;
        }
        EXPECT_TRUE(state.complete);
        return e;
    }

    std::optional<test_device> device;
    fat_volume vol{};
};

fat_dirent make_entry(const std::string& name, uint32_t cluster, uint32_t size, uint64_t offset,
                      uint8_t attributes = 0x20)
{
    fat_dirent e{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.attributes = attributes;
    e.first_cluster = cluster;
    e.size = size;
    e.entry_offset = offset;
    return e;
}

std::string short_name_of(const slot& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), 11);
}

}  // namespace

TEST(FatDirWriteEntry, EntrySetLayout)
{
    struct {
        std::string name;
        uint32_t cluster;
        std::string short_name;
        std::vector<uint8_t> sequences;
    } cases[] = {
        {"test0.avi", 0, "test0   avi", {0x41}},
        {"thirteen_char", 0x21, "thirte21   ", {0x41}},
        {"exactly_thirty_one_characters.x", 0x1234, "exactl34x  ", {0x43, 0x02, 0x01}},
        {"verylongname.avi", 0x34, "verylo34avi", {0x42, 0x01}},
        {"verylongname.avi", 0xAB, "veryloabavi", {0x42, 0x01}},
        {"movie.mpeg", 0, "movie   mpe", {0x41}},
        // fsck.fat takes no dot in a base and no leading space, and an 8.3
        // name reads up to its first space: dots and spaces are left out.
        {"a.b.c", 0, "ab      c  ", {0x41}},
        {"name.", 0, "name       ", {0x41}},
        {".bashrc", 0, "bashrc     ", {0x41}},
        {"  .. x.y z", 0, "x       yz ", {0x41}},
        {"Copy of a.txt", 0x12, "Copyofa txt", {0x41}},
        {"New Folder (2)", 0x12, "NewFol12   ", {0x42, 0x01}},
        // clang-format off
        {"\xE5" "abc.txt", 0, "\x05" "abc    txt", {0x41}},
        // clang-format on
        {".", 5, ".          ", {}},
        {"..", 0, "..         ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_volume v;
        const uint64_t at = v.vol.root_start + 64;
        fat_dirent e = make_entry(c.name, c.cluster, 0x01020304, at, 0x21);
        ASSERT_EQ(fat_entry_write(&v.vol, &e), 1);
        EXPECT_EQ(lfn_entry_count(e.name), c.sequences.size());

        slot s = v.read_slot(at + 32 * c.sequences.size());
        EXPECT_EQ(short_name_of(s), c.short_name);
        EXPECT_EQ(s[11], 0x21);
        EXPECT_EQ(get_le16(&s[20]), c.cluster >> 16);
        EXPECT_EQ(get_le16(&s[26]), c.cluster & 0xFFFF);
        EXPECT_EQ(get_le32(&s[28]), 0x01020304u);
        for (int i : {12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24, 25})
            EXPECT_EQ(s[i], 0) << "byte " << i;

        uint8_t sum = fat_short_name_checksum(s.data());
        for (size_t i = 0; i < c.sequences.size(); ++i) {
            slot l = v.read_slot(at + 32 * i);
            EXPECT_EQ(l[0], c.sequences[i]);
            EXPECT_EQ(l[11], 0x0F);
            EXPECT_EQ(l[12], 0);
            EXPECT_EQ(l[13], sum);
            EXPECT_EQ(l[26], 0);
            EXPECT_EQ(l[27], 0);
        }
        // Read back, the set gives the name again.
        fat_dirent back = v.read_back(at, c.sequences.size() + 1);
        EXPECT_STREQ(back.name, c.sequences.empty() ? c.short_name.substr(0, c.name.size()).c_str()
                                                    : c.name.c_str());
        EXPECT_EQ(back.entry_offset, at);
        EXPECT_EQ(back.first_cluster, c.cluster);
        // The slots before and after the set are untouched.
        EXPECT_EQ(v.read_slot(at - 32), slot{});
        EXPECT_EQ(v.read_slot(at + 32 * (c.sequences.size() + 1)), slot{});
    }
}

// A tail that makes an 8.3 name unique ends the base, which is cut to make
// room for it; the extension stays.
TEST(FatDirWriteEntry, ShortNameTails)
{
    struct {
        std::string name;
        unsigned tail;
        std::string short_name;
    } cases[] = {
        {"verylongname.avi", 1, "verylo~1avi"},
        {"verylongname.avi", 10, "veryl~10avi"},
        {"movie.mpeg", 1, "movie~1 mpe"},
        {"ab.txt", 12, "ab~12   txt"},
        {"abcdefgh", 65536, "ab~65536   "},
        {".txt", 3, "txt~3      "},
        {"Copy of my film.avi", 1, "Copyof~1avi"},
        // clang-format off
        {"\xE5" "bcdefghij", 2, "\x05" "bcdef~2   "},
        // clang-format on
    };
    for (const auto& c : cases) {
        fat_dirent e = make_entry(c.name, 0x34, 0, 0);
        fat_short_name s = fat_derive_short_name(e, c.tail);
        EXPECT_EQ(std::string(s.begin(), s.end()), c.short_name) << c.name << " ~" << c.tail;
    }
}

TEST(FatDirWriteEntry, LongEntryCharacters)
{
    scratch_volume v;
    const uint64_t at = v.vol.root_start;
    fat_dirent e = make_entry("test0.avi", 0, 0, at);
    ASSERT_EQ(fat_entry_write(&v.vol, &e), 1);
    slot l = v.read_slot(at);
    // t e s t 0 . a v i, one 0x0000, then 0xFFFF fill.
    const uint8_t expected[32] = {0x41, 't', 0,     'e',  0, 's', 0,    't',  0,    '0', 0,
                                  0x0F, 0,   l[13], '.',  0, 'a', 0,    'v',  0,    'i', 0,
                                  0,    0,   0xFF,  0xFF, 0, 0,   0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(l, std::to_array(expected));

    // Thirteen characters fill the entry: no 0x0000.
    fat_dirent full = make_entry("thirteen_char", 0, 0, at + 0x100);
    ASSERT_EQ(fat_entry_write(&v.vol, &full), 1);
    slot f = v.read_slot(at + 0x100);
    EXPECT_EQ(f[28], 'a');
    EXPECT_EQ(f[30], 'r');
    EXPECT_EQ(f[31], 0);
}

TEST(FatDirWriteEntry, PrintsLowThirtyTwoBitsOfOffsets)
{
    scratch_volume v(0x100000000ull);  // offsets above 4 GiB
    fat_dirent e = make_entry("a_name_of_twenty_chr", 0, 0, v.vol.root_start + 0x40);
    int written = 0;
    EXPECT_EQ(testlib::stdout_of([&] { written = fat_entry_write(&v.vol, &e); }),
              "lfn write offset:128 lfn_entry_count:2\nlfn2 offset:64\nlfn2 offset:96\n");
    EXPECT_EQ(written, 1);
}

TEST(FatDirWriteEntry, RefusesBadArgumentsAndFailedShortWrite)
{
    scratch_volume v;
    fat_dirent e = make_entry("test0.avi", 0, 0, v.vol.root_start);
    EXPECT_EQ(fat_entry_write(nullptr, &e), 0);
    EXPECT_EQ(fat_entry_write(&v.vol, nullptr), 0);
    fat_dirent root{};  // entry_offset 0 names no slot
    root.attributes = FAT_ATTR_DIRECTORY;
    EXPECT_EQ(fat_entry_write(&v.vol, &root), 0);

    v.device->fail_write_at(1);  // the short entry, written first
    EXPECT_EQ(fat_entry_write(&v.vol, &e), 0);
    EXPECT_EQ(v.read_slot(v.vol.root_start), slot{});  // no long entry either
    EXPECT_EQ(v.device->stats().writes, 1);
}

// Rewriting an entry in place (new size and first cluster) keeps every
// neighbour, whoever wrote the entry.
TEST(FatDirWriteRewrite, KeepsNeighbours)
{
    const std::string forty = "a_very_long_file_name_of_forty_chars.bin";
    struct {
        const char* what;
        std::string name;  // as copied by mtools, or created by the library
        bool library;
        std::string read_name;  // as the library reads it
    } cases[] = {
        {"8.3 entry by mtools", "TEST7.AVI", false, "TEST7.AVI"},
        {"8.3 entry with case flags by mtools", "test7.avi", false, "test7.avi"},
        {"long name by mtools", "a_twenty_char_name.x", false, "a_twenty_char_name.x"},
        {"long name over 31 by mtools", forty, false, forty.substr(0, 31)},
        {"long name by this library", "verylongname.avi", true, "verylongname.avi"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        card_fixture c(fat32_layout(40 * MiB, 1));
        c.image.put_files("", {{"before_the_entry.txt", 10}});
        if (!k.library)
            c.image.put_files("", {{k.name, 100}});
        c.image.put_files("", {{"after_the_entry.txt", 20}, {"Z.TXT", 30}});
        ASSERT_NE(c.mount(), nullptr);
        dir_ptr root = open_dir(c.vol, root_entry());
        if (k.library) {
            fat_dirent created;
            ASSERT_EQ(fat_file_create(root.get(), k.name.c_str(), &created), 1);
        }
        fat_dirent e = c.entry("/" + k.read_name);
        if (e.first_cluster == 0)
            e.first_cluster = fat_grow_chain(c.vol, 0, 1);
        ASSERT_NE(e.first_cluster, 0u);
        e.size = 300;  // inside the file's one cluster
        ASSERT_EQ(fat_entry_write(c.vol, &e), 1);

        std::vector<fat_dirent> entries = list(root.get());
        std::vector<std::string> names = names_of(entries);
        EXPECT_EQ(names.size(), 4u);
        const fat_dirent* rewritten = find_entry(entries, k.read_name);
        ASSERT_NE(rewritten, nullptr);
        EXPECT_EQ(rewritten->size, 300u);
        EXPECT_EQ(rewritten->first_cluster, e.first_cluster);
        EXPECT_EQ(rewritten->entry_offset, e.entry_offset);
        for (auto [name, size] : {std::pair{"before_the_entry.txt", 10u},
                                  {"after_the_entry.txt", 20u},
                                  {"Z.TXT", 30u}}) {
            const fat_dirent* n = find_entry(entries, name);
            ASSERT_NE(n, nullptr) << name;
            EXPECT_EQ(n->size, size) << name;
        }
        c.unmount();
        EXPECT_TRUE(c.mdir_lists("/" + k.name)) << c.mdir();  // the whole name is kept
        std::vector<uint8_t> data = c.image.get_file("/" + k.name);
        EXPECT_EQ(data.size(), 300u);
        if (!k.library) {
            data.resize(100);
            EXPECT_EQ(data, testlib::pattern_bytes(100, 1));
        }
        EXPECT_EQ(c.image.get_file("/before_the_entry.txt"), testlib::pattern_bytes(10, 1));
        EXPECT_EQ(c.image.get_file("/after_the_entry.txt"), testlib::pattern_bytes(20, 1));
        EXPECT_EQ(c.image.get_file("/Z.TXT"), testlib::pattern_bytes(30, 2));
        c.expect_clean();
    }
}

TEST(FatDirWriteSlotSearch, FirstFittingRunAndGrowth)
{
    card_fixture c(fat32_layout(40 * MiB, 1));  // 512-byte clusters: 16 slots
    c.image.make_dir("/d");
    std::vector<std::pair<std::string, size_t>> files;
    files.reserve(13);
    for (int i = 0; i < 13; ++i)  // with "." and "..": 15 slots, one left
        files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
    c.image.put_files("/d", files);
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent d = c.entry("/d");
    dir_ptr dir = open_dir(c.vol, d);
    const uint64_t first = fat_cluster_to_offset(c.vol, d.first_cluster);

    // The root has room at its start.
    dir_ptr root = open_dir(c.vol, root_entry());
    uint64_t root_slot = fat_find_entry_slot(c.vol, root.get(), "x.txt");
    EXPECT_EQ(root_slot, fat_cluster_to_offset(c.vol, c.vol->root_cluster) + 32);  // after d

    // One free slot fits only a set without long entries.
    EXPECT_EQ(fat_find_entry_slot(c.vol, dir.get(), "."), first + 15 * 32);

    // Garbage where the new cluster will come from: it must be zeroed.
    uint32_t next_free = d.first_cluster + 1;
    c.image.write_bytes(fat_cluster_to_offset(c.vol, next_free), std::vector<uint8_t>(4096, 0xAA));
    uint64_t grown = fat_find_entry_slot(c.vol, dir.get(), "test0.avi");
    ASSERT_NE(grown, 0u);
    uint32_t added = fat_next_cluster(c.vol, d.first_cluster);
    ASSERT_GE(added, 2u);
    EXPECT_EQ(grown, fat_cluster_to_offset(c.vol, added));
    EXPECT_EQ(c.image.read_bytes(grown, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(dir->next_cluster, d.first_cluster);  // the handle is not moved
    // The end marker left behind would hide the new cluster from others.
    EXPECT_EQ(c.image.read_bytes(first + 15 * 32, 1)[0], 0xE5);

    fat_dirent e = make_entry("test0.avi", 0, 0, grown);
    ASSERT_EQ(fat_entry_write(c.vol, &e), 1);
    // The run never spans clusters: the next set of two goes after test0.avi.
    EXPECT_EQ(fat_find_entry_slot(c.vol, dir.get(), "test1.avi"), grown + 64);
    EXPECT_EQ(c.device.stats().out_of_range, 0);
    c.unmount();
    EXPECT_TRUE(c.mdir_lists("/d/test0.avi")) << c.mdir("/d");
    EXPECT_TRUE(c.mdir_lists("/d/F22.TXT")) << c.mdir("/d");
    c.expect_clean();
}

TEST(FatDirWriteSlotSearch, ReusesDeletedSlots)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    c.image.put_files("", {{"A.TXT", 0}, {"a_long_name_to_delete.txt", 0}, {"B.TXT", 0}});
    ASSERT_EQ(c.image.mtools("mdel", "::/a_long_name_to_delete.txt").status, 0);
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    const uint64_t root_at = fat_cluster_to_offset(c.vol, c.vol->root_cluster);
    EXPECT_EQ(fat_find_entry_slot(c.vol, root.get(), "a_long_name_to_insert.txt"), root_at + 32);
}

TEST(FatDirWriteSlotSearch, Fat16RootDoesNotGrow)
{
    struct {
        int files;
        const char* name;
        uint64_t slot;  // index of the slot found; 0: none
    } cases[] = {
        {30, "test0.avi", 30},  // exactly the last two slots
        {31, "test0.avi", 0},
        {32, "X.TXT", 0},
    };
    for (const auto& k : cases) {
        card_fixture c(fat16_layout(8 * MiB, 2, 32));
        std::vector<std::pair<std::string, size_t>> files;
        files.reserve(static_cast<size_t>(k.files));
        for (int i = 0; i < k.files; ++i)
            files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
        c.image.put_files("", files);
        ASSERT_NE(c.mount(), nullptr);
        dir_ptr root = open_dir(c.vol, root_entry());
        uint64_t found = fat_find_entry_slot(c.vol, root.get(), k.name);
        EXPECT_EQ(found, k.slot ? c.vol->root_start + 32 * k.slot : 0) << k.files;
    }
}

TEST(FatDirWriteSlotSearch, FailsOnReadErrorAndBadArguments)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    EXPECT_EQ(fat_find_entry_slot(nullptr, root.get(), "a"), 0u);
    EXPECT_EQ(fat_find_entry_slot(c.vol, root.get(), nullptr), 0u);
    c.device.fail_read_at(1);
    EXPECT_EQ(fat_find_entry_slot(c.vol, root.get(), "a"), 0u);
}
