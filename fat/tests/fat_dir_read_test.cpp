// Directory entry decoding and directory reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_entry.h"
#include "fat/fat_table.h"
#include "fat/tests/entry_slots.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using namespace testlib;
using namespace entry_slots;

namespace {

struct decoded {
    fat_dirent entry;
    size_t slots_used;  // chunks handed to the decoder up to the completed entry
    bool complete;
};

// Hands the slots to the decoder as one reading call would, the slot at
// index i lying at device offset 0x1000 + 32 * i.
decoded decode(const std::vector<slot>& slots)
{
    decoded d{};
    fat_dir_read_state state{&d.entry, 0, 0, 0, 0};
    for (size_t i = 0; i < slots.size(); ++i) {
        slot chunk = slots[i];
        ++d.slots_used;
        if (!fat_entry_decode(chunk.data(), 0x1000 + 32 * i, &state))
            break;
    }
    d.complete = state.complete;
    EXPECT_EQ(state.bytes_read, 32 * d.slots_used);
    return d;
}

std::vector<slot> with_short(std::vector<slot> longs, const slot& short_entry)
{
    longs.push_back(short_entry);
    return longs;
}

uint8_t checksum_of(std::string_view name11)
{
    return fat_short_name_checksum(reinterpret_cast<const uint8_t*>(name11.data()));
}

// An 8.3 name whose checksum is 0, so a long-name run carries 0.
std::string name_with_zero_checksum()
{
    std::string name = "ZERO    BIN";
    for (int a = 'A'; a <= 'Z'; ++a)
        for (int b = 'A'; b <= 'Z'; ++b) {
            name[4] = static_cast<char>(a);
            name[5] = static_cast<char>(b);
            if (checksum_of(name) == 0)
                return name;
        }
    ADD_FAILURE() << "no name with checksum 0";
    return name;
}

}  // namespace

TEST(FatDirReadDecode, ShortNameChecksum)
{
    struct {
        const char* name11;
        uint8_t sum;
    } cases[] = {
        {"MIXED   TXT", 0x46},  // as written by mtools beside its long entries
        {"A_VERY~1BIN", 0xF0},
        {"test0   avi", 0xAF},
        // clang-format off
        {"\x05" "BC     TXT", 0xC2},
        // clang-format on
    };
    for (const auto& c : cases)
        EXPECT_EQ(checksum_of(c.name11), c.sum) << c.name11;
    // Rotation, not a plain sum: the order of the bytes matters.
    EXPECT_NE(checksum_of("AB         "), checksum_of("BA         "));
}

TEST(FatDirReadDecode, ShortEntries)
{
    struct {
        std::string name11;
        uint8_t case_flags;
        const char* expected;
    } cases[] = {
        {"README  TXT", 0x18, "readme.txt"},
        {"README  TXT", 0x00, "README.TXT"},
        {"README  TXT", 0x08, "readme.TXT"},
        {"README  TXT", 0x10, "README.txt"},
        {"FOO        ", 0x00, "FOO"},
        {"AB CD   TXT", 0x00, "AB.TXT"},
        // clang-format off
        {"\x05" "BC     TXT", 0x00, "\xE5" "BC.TXT"},
        // clang-format on
        {"A1B2    T Z", 0x18, "a1b2.t"},
        {".          ", 0x00, "."},
        {"..         ", 0x00, ".."},
    };
    for (const auto& c : cases) {
        decoded d = decode({short_slot(c.name11, 0x20, c.case_flags)});
        EXPECT_TRUE(d.complete);
        EXPECT_STREQ(d.entry.name, c.expected) << c.name11;
        EXPECT_EQ(d.entry.entry_offset, 0x1000u);
    }
}

// The quick test that lets a name lookup pass over 8.3 entries must never
// pass over one that carries the name: bases with dots, spaces, other case,
// a 0x05 lead byte and names shorter or longer than the base.
TEST(FatDirReadDecode, ShortNameFilterKeepsEveryMatch)
{
    struct {
        const char* name11;
        uint8_t case_flags;
        const char* name;
        bool carries;
    } cases[] = {
        {"TEST35  AVI", 0x18, "test35.avi", true},
        {"TEST35  AVI", 0, "TeSt35.AvI", true},
        {"TEST3   AVI", 0, "test35.avi", false},
        {"TEST0   AVI", 0, "test35.avi", false},
        {"test35  avi", 0, "TEST35.AVI", true},
        {"README     ", 0, "readme", true},
        {"README     ", 0, "readme.", false},
        {"A.B     TXT", 0, "a.b.txt", true},
        {"AB CD   TXT", 0, "ab.txt", true},
        {"ABCDEFGHTXT", 0, "abcdefgh.txt", true},
        {"ABCDEFGHTXT", 0, "abcdefghi.txt", false},
        // clang-format off
        {"\x05" "BC     TXT", 0, "\xe5" "bc.txt", true},
        {"\x05" "BC     TXT", 0, "xbc.txt", false},
        // clang-format on
        {"        TXT", 0, ".txt", true},
        {"[@]`    ~^ ", 0, "[@]`.~^", true},
        {"[@]`    ~^ ", 0, "{`}@.^~", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slot s = short_slot(c.name11, 0x20, c.case_flags);
        EXPECT_EQ(fat_short_name_is(s.data(), c.name), c.carries);
        if (c.carries) {
            EXPECT_TRUE(fat_short_name_filter(c.name).may_carry(s.data()));
        }
    }
    // It does tell names apart that differ before their first dot.
    slot other = short_slot("TEST0   AVI");
    EXPECT_FALSE(fat_short_name_filter("test35.avi").may_carry(other.data()));
}

TEST(FatDirReadDecode, ShortEntryFields)
{
    decoded d = decode({short_slot("DATA    BIN", 0x21, 0, 0x00120034, 0x01020304)});
    EXPECT_EQ(d.entry.attributes, 0x21);
    EXPECT_EQ(d.entry.first_cluster, 0x00120034u);
    EXPECT_EQ(d.entry.size, 0x01020304u);
}

TEST(FatDirReadDecode, FreeAndDeletedSlotsAreSkipped)
{
    slot end_marker{};
    // clang-format off
    slot deleted = short_slot("\xE5" "LD     TXT");
    // clang-format on
    // The 0x00 end marker does not end the listing: later slots are decoded.
    decoded d = decode({end_marker, deleted, end_marker, short_slot("NEXT    TXT")});
    EXPECT_TRUE(d.complete);
    EXPECT_STREQ(d.entry.name, "NEXT.TXT");
    EXPECT_EQ(d.slots_used, 4u);
    EXPECT_EQ(d.entry.entry_offset, 0x1000u + 3 * 32);
}

TEST(FatDirReadDecode, LongNameAssembly)
{
    const std::string short_name = "LONGNA~1TXT";
    const uint8_t sum = checksum_of(short_name);
    const slot short_entry = short_slot(short_name, 0x20, 0, 7, 100);
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const std::string thirty_one = forty.substr(0, 31);
    const std::string zero_name = name_with_zero_checksum();

    std::vector<slot> missing_first = long_slots("name of twenty chars", sum);
    missing_first.pop_back();  // the sequence-1 part
    std::vector<slot> broken = long_slots("broken run name", sum);
    broken.push_back(slot{});  // a free slot between the run and its short entry
    // The second long entry of one name, a free slot, then a one-entry name.
    std::vector<slot> restarted{long_slot(0x42, sum, "run name"), slot{},
                                long_slot(0x41, sum, "cut")};
    std::vector<slot> two_runs = long_slots("abandoned", static_cast<uint8_t>(sum + 1));
    for (const slot& s : long_slots("second run", sum))
        two_runs.push_back(s);

    struct {
        const char* what;
        std::vector<slot> slots;
        std::string expected;
        size_t offset_slot;  // slot index of entry_offset
    } cases[] = {
        {"one long entry", with_short(long_slots("test0.avi", sum), short_entry), "test0.avi", 0},
        {"13 characters, no 0x0000", with_short(long_slots("thirteen_char", sum), short_entry),
         "thirteen_char", 0},
        {"31 characters whole", with_short(long_slots(thirty_one, sum), short_entry), thirty_one,
         0},
        {"40 characters cut to 31", with_short(long_slots(forty, sum), short_entry), thirty_one, 0},
        {"checksum mismatch gives the 8.3 name",
         with_short(long_slots("other name", static_cast<uint8_t>(sum + 1)), short_entry),
         "LONGNA~1.TXT", 1},
        {"sequence-1 part missing gives the 8.3 name", with_short(missing_first, short_entry),
         "LONGNA~1.TXT", 1},
        {"a free slot abandons the run", with_short(broken, short_entry), "LONGNA~1.TXT", 3},
        {"a run begun after a free slot stands alone", with_short(restarted, short_entry), "cut",
         2},
        {"a new checksum starts a new run", with_short(two_runs, short_entry), "second run", 1},
        {"a run with checksum 0 assembles whole",
         with_short(long_slots("checksum zero long name", 0), short_slot(zero_name)),
         "checksum zero long name", 0},
    };
    for (const auto& c : cases) {
        decoded d = decode(c.slots);
        EXPECT_TRUE(d.complete) << c.what;
        EXPECT_EQ(d.slots_used, c.slots.size()) << c.what;
        EXPECT_EQ(std::string(d.entry.name), c.expected) << c.what;
        EXPECT_EQ(d.entry.entry_offset, 0x1000u + 32 * c.offset_slot) << c.what;
    }
    decoded d = decode(with_short(long_slots("test0.avi", sum), short_entry));
    EXPECT_EQ(d.entry.first_cluster, 7u);
    EXPECT_EQ(d.entry.size, 100u);
}

TEST(FatDirReadDecode, AbandonedRunDoesNotNameALaterShortEntry)
{
    // The abandoned run's checksum is 0 and so is the short name's: the
    // partial name must not be taken for it.
    std::string zero_name = name_with_zero_checksum();
    std::vector<slot> slots = long_slots("left behind", 0);
    slots.push_back(slot{});
    slots.push_back(short_slot(zero_name));
    decoded d = decode(slots);
    EXPECT_EQ(std::string(d.entry.name), zero_name.substr(0, 6) + ".BIN");
    EXPECT_EQ(d.entry.entry_offset, 0x1000u + 32 * (slots.size() - 1));
}

namespace {

// Reads the first bytes of an entry's first cluster straight from the image.
std::vector<uint8_t> cluster_head(card_fixture& c, const fat_dirent& e, size_t length)
{
    return c.image.read_bytes(fat_cluster_to_offset(c.vol, e.first_cluster), length);
}

class FatDirRead : public testing::TestWithParam<int> {
protected:
    card_layout layout() const
    {
        return GetParam() == 16 ? fat16_layout(8 * MiB, 2, 512) : fat32_layout(40 * MiB, 1);
    }
};

}  // namespace

TEST_P(FatDirRead, ReadsWhatMtoolsWrote)
{
    const std::string forty = "a_very_long_file_name_of_forty_chars.bin";
    const std::string thirty_one = "exactly_thirty_one_characters.x";
    card_fixture c(layout());
    // Sizes of several clusters, so the first cluster's bytes identify a file.
    std::vector<std::pair<std::string, size_t>> files = {
        {"readme.txt", 700}, {"UPPER.TXT", 1500}, {"Mixed Case.txt", 3},
        {"gone.txt", 10},    {forty, 5000},       {thirty_one, 0},
    };
    c.image.put_files("", files);
    c.image.make_dir("/sub");
    ASSERT_EQ(c.image.mtools("mdel", "::/gone.txt").status, 0);
    ASSERT_NE(c.mount(), nullptr);

    dir_ptr root = open_dir(c.vol, root_entry());
    std::vector<fat_dirent> entries = list(root.get());
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"readme.txt", "UPPER.TXT", "Mixed Case.txt",
                                        forty.substr(0, 31), thirty_one, "sub"}));
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [name, size] = files[i];
        const fat_dirent* e = find_entry(entries, name.substr(0, 31));
        if (name == "gone.txt") {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->size, size) << name;
        EXPECT_EQ(e->attributes & FAT_ATTR_DIRECTORY, 0) << name;
        if (size) {
            std::vector<uint8_t> data = testlib::pattern_bytes(size, static_cast<uint32_t>(i + 1));
            data.resize(64);
            EXPECT_EQ(cluster_head(c, *e, 64), data) << name;
        }
    }
    const fat_dirent* sub = find_entry(entries, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->attributes, FAT_ATTR_DIRECTORY);
    EXPECT_GE(sub->first_cluster, 2u);
    EXPECT_EQ(c.device.stats().out_of_range, 0);
}

TEST_P(FatDirRead, DotEntriesAndEndOfListing)
{
    card_fixture c(layout());
    c.image.make_dir("/sub");
    c.image.put_files("/sub", {{"inner.bin", 10}});
    ASSERT_NE(c.mount(), nullptr);

    fat_dirent sub = c.entry("/sub");
    dir_ptr dir = open_dir(c.vol, sub);
    std::vector<fat_dirent> entries = list(dir.get());
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{".", "..", "inner.bin"}));
    EXPECT_EQ(entries[0].attributes, FAT_ATTR_DIRECTORY);
    EXPECT_EQ(entries[0].first_cluster, sub.first_cluster);
    EXPECT_EQ(entries[1].attributes, FAT_ATTR_DIRECTORY);
    EXPECT_EQ(entries[1].first_cluster, 0u);  // the parent is the root
    EXPECT_EQ(entries[0].entry_offset, fat_cluster_to_offset(c.vol, sub.first_cluster));

    // The listing ended with a 0 and rewound: it starts over.
    fat_dirent e;
    ASSERT_TRUE(fat_dir_read(dir.get(), &e));
    EXPECT_STREQ(e.name, ".");
    ASSERT_TRUE(fat_dir_read(dir.get(), &e));
    EXPECT_STREQ(e.name, "..");
    EXPECT_EQ(fat_dir_rewind(dir.get()), 1);
    ASSERT_TRUE(fat_dir_read(dir.get(), &e));
    EXPECT_STREQ(e.name, ".");

    EXPECT_EQ(fat_dir_read(nullptr, &e), 0);
    EXPECT_EQ(fat_dir_read(dir.get(), nullptr), 0);
    EXPECT_EQ(fat_dir_rewind(nullptr), 0);
}

// One rule says which entry answers to a name: its long name or its 8.3
// name, without regard to case. The lookup, create's existence test and the
// walk that passes over other entries all keep to it.
TEST_P(FatDirRead, EntriesAnswerToTheirLongOrShortName)
{
    card_fixture c(layout());
    // mtools gives a long name the 8.3 name RECORD~1.MP4 and ABCDEF~1.TXT;
    // readme.txt becomes README  TXT with both case flags.
    c.image.put_files("", {{"Recording of May.mp4", 1},
                           {"README.TXT", 1},
                           {"readme.txt2", 1},
                           {"abcdefgh.txt", 1},
                           {"abcdefghi.txt", 1},
                           {"test3.avi", 1},
                           {"test35.avi", 1},
                           {"lower.txt", 1}});
    ASSERT_NE(c.mount(), nullptr);
    struct {
        const char* name;
        const char* answers;  // the entry, by its name as listed; null: none
    } cases[] = {
        {"Recording of May.mp4", "Recording of May.mp4"},
        {"rECORDING OF mAY.MP4", "Recording of May.mp4"},
        {"RECORD~1.MP4", "Recording of May.mp4"},
        {"record~1.mp4", "Recording of May.mp4"},
        {"Recording of May.mp", nullptr},
        {"Recording of May.mp44", nullptr},
        {"readme.txt", "README.TXT"},
        {"README.TXT", "README.TXT"},
        {"readme.tx", nullptr},
        {"readme", nullptr},
        {"README.TXT2", "readme.txt2"},
        {"abcdefgh.txt", "abcdefgh.txt"},
        {"ABCDEFGHI.TXT", "abcdefghi.txt"},
        {"abcdef~1.txt", "abcdefghi.txt"},
        {"abcdefghij.txt", nullptr},
        {"abcdefg.txt", nullptr},
        {"test3.avi", "test3.avi"},
        {"TEST35.AVI", "test35.avi"},
        {"test355.avi", nullptr},
        {"LOWER.TXT", "lower.txt"},
    };
    dir_ptr root = open_dir(c.vol, root_entry());
    const std::vector<fat_dirent> entries = list(root.get());
    ASSERT_EQ(entries.size(), 8u);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fat_dirent* expected = k.answers ? find_entry(entries, k.answers) : nullptr;
        ASSERT_EQ(expected != nullptr, k.answers != nullptr);
        for (const fat_dirent& e : entries) {
            uint64_t at = e.entry_offset;
            while (c.image.read_bytes(at, 32)[11] == FAT_ATTR_LONG_NAME)
                at += 32;
            std::vector<uint8_t> short_slot = c.image.read_bytes(at, 32);
            EXPECT_EQ(
                fat_entry_answers_to(k.name, fat_short_name_filter(k.name), short_slot.data(), e),
                &e == expected)
                << e.name;
        }
        fat_dirent found{};
        EXPECT_EQ(fat_get_dir_entry_of_path(c.vol, k.name, &found), expected ? 1 : 0);
        if (expected) {
            EXPECT_EQ(found.entry_offset, expected->entry_offset);
        }
        uint8_t made = fat_file_create(root.get(), k.name, &found);
        EXPECT_EQ(made, expected ? 2 : 1);
        if (expected) {
            EXPECT_EQ(found.entry_offset, expected->entry_offset);
        } else {
            EXPECT_EQ(fat_file_delete(c.vol, &found), 1);  // as it was for the next case
        }
    }
    root.reset();
    c.unmount();
    c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Fat, FatDirRead, testing::Values(16, 32),
                         [](const auto& p) { return "Fat" + std::to_string(p.param); });

TEST(FatDirReadImage, Fat16RootLargerThanOneCluster)
{
    // 1 KiB clusters: 32 slots; the root holds 512.
    card_fixture c(fat16_layout(8 * MiB, 2, 512));
    std::vector<std::pair<std::string, size_t>> files;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {  // three slots each
        std::string name = "file_number_" + std::to_string(100 + i) + ".dat";
        files.push_back({name, 0});
        expected.push_back(name);
    }
    c.image.put_files("", files);
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    EXPECT_EQ(names_of(list(root.get())), expected);
    EXPECT_EQ(c.device.stats().out_of_range, 0);
}

TEST(FatDirReadImage, EntrySetSplitAcrossClusters)
{
    card_fixture c(fat32_layout(40 * MiB, 1));  // 512-byte clusters: 16 slots
    c.image.make_dir("/d");
    std::vector<std::pair<std::string, size_t>> files;
    std::vector<std::string> expected{".", ".."};
    for (int i = 0; i < 6; ++i) {  // three slots each: the fifth set straddles
        std::string name = "split_set_name_" + std::to_string(i) + ".bin";
        files.push_back({name, 600});
        expected.push_back(name);
    }
    c.image.put_files("/d", files);
    ASSERT_NE(c.mount(), nullptr);

    dir_ptr dir = open_dir(c.vol, c.entry("/d"));
    std::vector<fat_dirent> entries = list(dir.get());
    EXPECT_EQ(names_of(entries), expected);
    const fat_dirent* straddling = find_entry(entries, "split_set_name_4.bin");
    ASSERT_NE(straddling, nullptr);
    EXPECT_EQ((straddling->entry_offset - c.vol->data_start) % c.vol->bytes_per_cluster,
              c.vol->bytes_per_cluster - 64u);
}

TEST(FatDirReadImage, EntryInLastSlotOfLastCluster)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    c.image.make_dir("/d");
    std::vector<std::pair<std::string, size_t>> files;
    files.reserve(14);
    for (int i = 0; i < 14; ++i)  // with "." and "..": exactly 16 slots
        files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
    c.image.put_files("/d", files);
    ASSERT_NE(c.mount(), nullptr);

    fat_dirent d = c.entry("/d");
    ASSERT_EQ(fat_next_cluster(c.vol, d.first_cluster), 0u);  // one cluster
    dir_ptr dir = open_dir(c.vol, d);
    std::vector<fat_dirent> entries = list(dir.get());
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_STREQ(entries.back().name, "F23.TXT");
    EXPECT_EQ(entries.back().entry_offset,
              fat_cluster_to_offset(c.vol, d.first_cluster) + c.vol->bytes_per_cluster - 32);
    fat_dirent e;
    ASSERT_TRUE(fat_dir_read(dir.get(), &e));
    EXPECT_STREQ(e.name, ".");
}

// Crafted corrupt directories: every listing and slot search ends, and
// nothing outside the volume is touched.
TEST(FatDirReadImage, CorruptDirectoryChainsEnd)
{
    // 16 slots per cluster, about 5000 clusters.
    const card_layout layout = fat16_layout(2560 << 10, 1, 512);
    struct {
        const char* what;
        int second_link;  // FAT value of the directory's second cluster; -1: first's own cluster
        bool bad_first_cluster;
    } cases[] = {
        {"loops back to its first cluster", 0, false},
        {"loops onto itself", -1, false},
        {"links beyond the FAT", 0x7000, false},
        {"entry names a cluster beyond the FAT", 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        card_fixture c(layout);
        c.image.make_dir("/d");
        std::vector<std::pair<std::string, size_t>> files;
        files.reserve(30);
        for (int i = 0; i < 30; ++i)  // with "." and "..": two full clusters
            files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
        c.image.put_files("/d", files);
        ASSERT_NE(c.mount(), nullptr);
        fat_dirent d = c.entry("/d");
        uint32_t first = d.first_cluster;
        uint32_t second = fat_next_cluster(c.vol, first);
        ASSERT_GE(second, 2u);
        uint32_t link = k.second_link == 0 ? first : k.second_link < 0 ? second : k.second_link;
        std::vector<uint8_t> value{static_cast<uint8_t>(link), static_cast<uint8_t>(link >> 8)};
        c.image.write_bytes(c.vol->fat_start + 2 * second, value);
        if (k.bad_first_cluster)
            d.first_cluster = 0x7FF0;

        dir_ptr dir = open_dir(c.vol, d);
        std::vector<fat_dirent> entries = list(dir.get(), 1000000);
        EXPECT_LT(entries.size(), 1000000u);
        fat_dirent e;
        fat_dir_read(dir.get(), &e);  // a listing after the end starts over
        EXPECT_EQ(fat_find_entry_slot(c.vol, dir.get(), "NEW.TXT") == 0, k.second_link != 0x7000);
        EXPECT_EQ(c.device.stats().out_of_range, 0);
    }
}

// Inside the library a directory whose chain breaks off (a link that is
// free, reserved, bad or names no cluster) is told from one that ends; the
// listing is the same, and so is the public result.
TEST(FatDirReadImage, BrokenDirectoryChainIsToldFromItsEnd)
{
    // 16 slots per cluster: "." and ".." and 30 files fill two clusters.
    const card_layout layout = fat16_layout(2560 << 10, 1, 512);
    const struct {
        uint32_t second_link;  // FAT value of the directory's second cluster
        fat_status status;
    } cases[] = {
        {0xFFFF, fat_status::end},     {0xFFF8, fat_status::end},     {0x0000, fat_status::corrupt},
        {0xFFF0, fat_status::corrupt}, {0xFFF7, fat_status::corrupt}, {0x7000, fat_status::corrupt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.second_link);
        card_fixture c(layout);
        c.image.make_dir("/d");
        std::vector<std::pair<std::string, size_t>> files;
        files.reserve(30);
        for (int i = 0; i < 30; ++i)
            files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
        c.image.put_files("/d", files);
        ASSERT_NE(c.mount(), nullptr);
        fat_dirent d = c.entry("/d");
        uint32_t second = fat_next_cluster(c.vol, d.first_cluster);
        ASSERT_GE(second, 2u);
        c.set_fat_entry(second, k.second_link);

        dir_ptr dir = open_dir(c.vol, d);
        fat_dirent e;
        fat_status got;
        int entries = 0;
        while ((got = fat_dir_read_checked(dir.get(), &e)) == fat_status::ok)
            ++entries;
        EXPECT_EQ(got, k.status);
        EXPECT_EQ(entries, 32);
        // Rewound either way, and the public listing cannot tell them apart.
        ASSERT_EQ(fat_dir_read_checked(dir.get(), &e), fat_status::ok);
        EXPECT_STREQ(e.name, ".");
        EXPECT_EQ(list(dir.get()).size(), 31u);
        EXPECT_EQ(fat_dir_read(dir.get(), &e), 1);
        EXPECT_STREQ(e.name, ".");
    }
}

// Found by fuzzing: a directory whose chain loops was walked for as many
// clusters as the FAT has entries, one read per slot of each, on every
// listing (about a million reads here; on a large card,
// hours per listing). A directory holds at most 65,536 slots, so the walk
// now ends there.
TEST(FatDirReadImage, LoopingChainCostsAtMostOneDirectory)
{
    // 16 slots per cluster, about 65,000 clusters.
    const card_layout layout = fat16_layout(32 * MiB, 1, 512);
    card_fixture c(layout);
    c.image.make_dir("/d");
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent d = c.entry("/d");
    uint32_t first = d.first_cluster;
    c.image.write_bytes(c.vol->fat_start + 2 * first,
                        {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8)});
    ASSERT_GT(fat_entry_count(c.vol), 60000u);

    // Slot reads of one directory of 65,536 slots, and one FAT read per cluster.
    const int one_directory = 65536 + 4096 + 16;
    dir_ptr dir = open_dir(c.vol, d);
    c.device.reset_stats();
    // "." and ".." once per cluster walked.
    EXPECT_EQ(list(dir.get()).size(), 2u * 4096);
    EXPECT_LE(c.device.stats().reads, one_directory);
    EXPECT_EQ(c.device.stats().out_of_range, 0);
}

// A listing reads on from the chunk it stopped in: each chunk once, not
// once per entry; and the library's own writes between two reads show.
TEST(FatDirReadWindow, ListingReadsEachChunkOnceAndSeesTheLibrarysWrites)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    std::vector<std::pair<std::string, size_t>> files;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", i);
        files.emplace_back(name, 0);
    }
    c.image.put_files("", files);
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr dir = open_dir(c.vol, c.entry("/"));
    int before = c.device.stats().reads;
    std::vector<fat_dirent> listed = list(dir.get());
    ASSERT_EQ(listed.size(), 300u);
    // 19 clusters of slots, one read each, and their chain steps from one
    // FAT sector; one read an entry before.
    EXPECT_LE(c.device.stats().reads - before, 19 + 3);

    // Deleted in the chunk the listing stands in, made beyond it.
    fat_dirent e;
    for (int i = 0; i < 18; ++i)
        ASSERT_TRUE(fat_dir_read(dir.get(), &e));
    ASSERT_STREQ(listed[20].name, "F020.TXT");
    ASSERT_TRUE(fat_file_delete(c.vol, &listed[20]));
    std::vector<std::string> rest;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fat_dir_read(dir.get(), &e));
        rest.emplace_back(e.name);
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"F018.TXT", "F019.TXT", "F021.TXT"}));
    dir_ptr other = open_dir(c.vol, c.entry("/"));
    fat_dirent made;
    uint8_t created = 0;
    quietly([&] { created = fat_file_create(other.get(), "a new file.txt", &made); });
    ASSERT_EQ(created, 1);
    while (fat_dir_read(dir.get(), &e))
        rest.emplace_back(e.name);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "F020.TXT"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "a new file.txt"), 1);
    EXPECT_EQ(rest.size(), 300u - 18u);
}
