// The by-name file operations over the real card stack: an image file
// opened with card_init and part_open, written at card_close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_tool/blockdev.h"
#include "card_tool/card.h"
#include "card_tool/part.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::MiB;
using testlib::pattern_bytes;
using testlib::stdout_of;

namespace {

using bytes = std::vector<uint8_t>;

// FAT16 with 1 KiB clusters, FAT32 with 512-byte clusters, each in the
// first partition of a card with a partition table.
struct fat_kind {
    int bits;
    uint32_t cluster;
};
constexpr fat_kind KINDS[] = {{16, 1024}, {32, 512}};

testlib::card_layout spec_of(const fat_kind& k)
{
    const int sectors_per_cluster = static_cast<int>(k.cluster / 512);
    testlib::card_layout s = k.bits == 16 ? testlib::fat16_layout(16 * MiB, sectors_per_cluster)
                                          : testlib::fat32_layout(40 * MiB, sectors_per_cluster);
    s.mbr = true;
    s.start_sector = 2048;
    return s;
}

// The directory the operations work in: the root, with several files and
// a subdirectory, in this order.
struct root_file {
    const char* name;
    uint32_t size_clusters, size_extra;
};
constexpr root_file ROOT_FILES[] = {
    {"A.TXT", 1, 10}, {"Beta file.txt", 3, 0}, {"C.BIN", 0, 100}, {"LAST.BIN", 2, 1}};

class named_card : public testlib::mounted_card {
public:
    explicit named_card(const fat_kind& k) : mounted_card(spec_of(k)), B(k.cluster)
    {
        for (size_t i = 0; i < std::size(ROOT_FILES); ++i)
            image.put_file(std::string("/") + ROOT_FILES[i].name, original(i));
        image.make_dir("/SUB");
        image.put_file("/SUB/D.TXT", pattern_bytes(50, 77));
    }
    ~named_card() { close(); }

    bytes original(size_t i) const
    {
        return pattern_bytes(ROOT_FILES[i].size_clusters * B + ROOT_FILES[i].size_extra, i + 1);
    }

    // The stack as the preparation run opens it, down to the root directory.
    void open()
    {
        stdout_of([&] {
            ASSERT_EQ(card_init(image.path().c_str()), 1);
            part = part_open(card_read, card_read_interval, card_write, card_write_interval, 0);
            ASSERT_NE(part, nullptr);
            alloc_cursor = 3;
            vol = fat_mount(part);
            ASSERT_NE(vol, nullptr);
            fat_dirent root{};
            ASSERT_EQ(fat_get_dir_entry_of_path(vol, "/", &root), 1);
            dir = fat_dir_open(vol, &root);
            ASSERT_NE(dir, nullptr);
        });
    }
    // Closes in reverse order; card_close writes the queued writes.
    void close()
    {
        if (!part)
            return;
        stdout_of([&] {
            fat_dir_close(dir);
            if (vol)
                fat_unmount(vol);
            part_close(part);
            card_close();
        });
        part = nullptr;
        vol = nullptr;
        dir = nullptr;
    }
    // Commits; fsck.fat must find the card clean.
    void expect_clean()
    {
        close();
        EXPECT_TRUE(testlib::fsck_clean(image));
    }

    // The file's bytes read through the library, before anything is committed.
    bytes read_back(const char* path)
    {
        fat_dirent e = entry(path);
        bytes out;
        fat_file_handle* fh = fat_file_open(vol, &e);
        EXPECT_NE(fh, nullptr);
        if (!fh)
            return out;
        out.resize(e.size);
        if (e.size) {
            EXPECT_EQ(fat_file_read(fh, out.data(), e.size), static_cast<int32_t>(e.size));
        }
        fat_file_close(fh);
        return out;
    }
    // Whether the single file handle is free.
    bool file_handle_free()
    {
        fat_dirent e{};
        stdout_of([&] { fat_get_dir_entry_of_path(vol, "/C.BIN", &e); });
        fat_file_handle* fh = fat_file_open(vol, &e);
        fat_file_close(fh);
        return fh != nullptr;
    }
    // Names listed from the handle's position to the end of the directory.
    std::vector<std::string> names_from_here()
    {
        return testlib::names_of(testlib::list(dir, 100));
    }

    // The three operations, their output kept in `printed`.
    int write_named(const char* name, const bytes& data)
    {
        int r = 0;
        printed = stdout_of([&] {
            r = write_file_by_name(vol, dir, name, data.data(), static_cast<int32_t>(data.size()));
        });
        return r;
    }
    int delete_named(const char* name)
    {
        int r = 0;
        printed = stdout_of([&] { r = delete_file_by_name(vol, dir, name); });
        return r;
    }
    int move_named(const char* name, const char* new_name)
    {
        int r = 0;
        printed = stdout_of([&] { r = move_file_by_name(vol, dir, name, new_name); });
        return r;
    }

    const uint32_t B;
    std::string printed;
    part_handle* part = nullptr;
    fat_dir_handle* dir = nullptr;
};

TEST(ByName, WritesTwiceInARowAndGrowsFiles)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE("FAT" + std::to_string(k.bits));
        named_card card(k);
        const uint32_t B = k.cluster;
        card.open();
        const std::vector<std::string> names = card.names_from_here();

        const bytes first = pattern_bytes(2 * B + 5, 20), second = pattern_bytes(B / 2, 21);
        const bytes grown = pattern_bytes(3 * B + 1, 22);
        EXPECT_EQ(card.write_named("Beta file.txt", first), 1);
        // The handle is rewound and the file handle free again.
        EXPECT_EQ(card.names_from_here(), names);
        EXPECT_EQ(card.write_named("Beta file.txt", second), 1);
        EXPECT_EQ(card.write_named("c.bin", grown), 1);
        EXPECT_EQ(card.names_from_here(), names);
        EXPECT_TRUE(card.file_handle_free());

        // The start of the file is written; the rest stays.
        bytes beta = card.original(1);
        std::copy(first.begin(), first.end(), beta.begin());
        std::copy(second.begin(), second.end(), beta.begin());
        EXPECT_EQ(card.read_back("/Beta file.txt"), beta);
        EXPECT_EQ(card.read_back("/C.BIN"), grown);
        card.close();

        card.expect_clean();
        EXPECT_EQ(card.image.get_file("/Beta file.txt"), beta);
        EXPECT_EQ(card.image.get_file("/C.BIN"), grown);
        EXPECT_EQ(card.image.get_file("/A.TXT"), card.original(0));
        EXPECT_EQ(card.image.get_file("/LAST.BIN"), card.original(3));
    }
}

TEST(ByName, WriteFailuresSayWhyAndReleaseTheFile)
{
    named_card card(KINDS[1]);
    const uint32_t B = KINDS[1].cluster;
    card.open();
    const bytes data = pattern_bytes(100, 30);

    // Refused before anything is written.
    struct refusal {
        const char* why;
        const char* name;
        int32_t length;
        const char* printed;
    };
    const refusal refusals[] = {
        {"a directory", "SUB", 100, "write error opening "},
        {"no such name", "nope.txt", 100, "write error opening "},
        {"no name", nullptr, 100, "write error opening "},
        {"nothing to write", "A.TXT", 0, "error writing to file\n"},
        {"a negative length", "A.TXT", -1, "error writing to file\n"},
        {"the most negative length", "A.TXT", INT32_MIN, "error writing to file\n"},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.why);
        int result = 1;
        std::string out = stdout_of([&] {
            result = write_file_by_name(card.vol, card.dir, r.name, data.data(), r.length);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, r.printed);
        EXPECT_TRUE(card.file_handle_free());
    }
    // The single file handle already taken.
    fat_dirent e{};
    stdout_of([&] { ASSERT_EQ(fat_get_dir_entry_of_path(card.vol, "/LAST.BIN", &e), 1); });
    fat_file_handle* taken = fat_file_open(card.vol, &e);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(card.write_named("A.TXT", data), 0);
    EXPECT_EQ(card.printed, "write error opening ");
    fat_file_close(taken);
    EXPECT_EQ(blockdev_has_changes(), 0);

    // Fewer bytes than asked: no cluster left to grow A.TXT beyond its two.
    alloc_cursor = UINT32_MAX;
    const bytes big = pattern_bytes(3 * B, 31);
    EXPECT_EQ(card.write_named("A.TXT", big), 0);
    EXPECT_NE(card.printed.find("error writing to file\n"), std::string::npos) << card.printed;
    EXPECT_TRUE(card.file_handle_free());
    card.close();

    card.expect_clean();
    EXPECT_EQ(card.image.get_file("/A.TXT"), bytes(big.begin(), big.begin() + 2 * B));
}

TEST(ByName, DeleteAndMove)
{
    for (const fat_kind& k : KINDS) {
        SCOPED_TRACE("FAT" + std::to_string(k.bits));
        named_card card(k);
        card.open();
        // Names compare as the library compares them: ASCII case aside.
        EXPECT_EQ(card.delete_named("c.Bin"), 1);
        // Not found: nothing printed.
        EXPECT_EQ(card.delete_named("C.BIN"), 0);
        EXPECT_EQ(card.printed, "");
        EXPECT_EQ(card.delete_named(nullptr), 0);
        EXPECT_EQ(card.printed, "");
        // A directory that holds a file is refused by the library.
        EXPECT_EQ(card.delete_named("SUB"), 0);

        EXPECT_EQ(card.move_named("a.txt", "renamed.txt"), 1);
        EXPECT_EQ(card.move_named("A.TXT", "x.txt"), 0);
        EXPECT_EQ(card.printed, "");
        EXPECT_EQ(card.move_named(nullptr, "x.txt"), 0);
        // No new name: the entry keeps its name and place.
        const std::vector<std::string> before = card.names_from_here();
        EXPECT_EQ(card.move_named("Beta file.txt", nullptr), 1);
        EXPECT_EQ(card.names_from_here(), before);
        // Onto a name that is taken: refused, both stay.
        EXPECT_EQ(card.move_named("LAST.BIN", "renamed.txt"), 0);
        card.close();

        card.expect_clean();
        const std::string listing = card.mdir();
        EXPECT_EQ(listing.find("::/C.BIN"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("::/A.TXT"), std::string::npos) << listing;
        EXPECT_NE(listing.find("::/SUB"), std::string::npos) << listing;
        EXPECT_EQ(card.image.get_file("/renamed.txt"), card.original(0));
        EXPECT_EQ(card.image.get_file("/Beta file.txt"), card.original(1));
        EXPECT_EQ(card.image.get_file("/LAST.BIN"), card.original(3));
        EXPECT_EQ(card.image.get_file("/SUB/D.TXT"), pattern_bytes(50, 77));
    }
}

// The search starts where the handle stands: entries before it are not
// found, and the failed search leaves the handle rewound.
TEST(ByName, SearchStartsAtTheHandlesPosition)
{
    named_card card(KINDS[0]);
    card.open();
    const std::vector<std::string> names = card.names_from_here();
    ASSERT_EQ(names.size(), 5u);
    ASSERT_EQ(names[0], "A.TXT");
    ASSERT_EQ(names[1], "Beta file.txt");
    fat_dirent e;
    auto step_past_first_two = [&] {
        ASSERT_EQ(fat_dir_read(card.dir, &e), 1);
        ASSERT_EQ(fat_dir_read(card.dir, &e), 1);
    };

    step_past_first_two();
    EXPECT_EQ(card.delete_named("A.TXT"), 0);
    EXPECT_EQ(card.names_from_here(), names);
    step_past_first_two();
    EXPECT_EQ(card.write_named("Beta file.txt", pattern_bytes(10, 40)), 0);
    EXPECT_EQ(card.printed, "write error opening ");
    EXPECT_EQ(card.names_from_here(), names);
    EXPECT_EQ(blockdev_has_changes(), 0);

    // A name after the position is found, and the handle rewound.
    step_past_first_two();
    EXPECT_EQ(card.delete_named("LAST.BIN"), 1);
    std::vector<std::string> left = names;
    std::erase(left, "LAST.BIN");
    EXPECT_EQ(card.names_from_here(), left);
    card.close();

    card.expect_clean();
    const std::string listing = card.mdir();
    EXPECT_EQ(listing.find("::/LAST.BIN"), std::string::npos) << listing;
    EXPECT_EQ(card.image.get_file("/A.TXT"), card.original(0));
}

}  // namespace
