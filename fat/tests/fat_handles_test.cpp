// Directory and file handles, and path lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/fat.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using namespace testlib;

namespace {

// /a/b (file), /a/sub/ (directory), /file.txt
class FatHandlesPath : public testing::TestWithParam<int> {
protected:
    // A fatal assertion in here makes googletest skip the test body, so the tests below can use
    // c->vol without checking the mount again.
    void SetUp() override
    {
        // The size and cluster length decide the FAT type. 8 MiB in 1 KiB clusters gives roughly
        // 8000 clusters, inside the FAT16 range, and 40 MiB in 512-byte clusters gives roughly
        // 80000, above the 65524 that FAT16 can have.
        c.emplace(GetParam() == 16 ? fat16_layout(8 * MiB, 2, 512) : fat32_layout(40 * MiB, 1));
        c->image.make_dir("/a");
        // Made before the file b, so it comes first in the listing of /a. PrintsEveryEntryListed
        // depends on this order.
        c->image.make_dir("/a/sub");
        c->image.put_files("/a", {{"b", 5}});
        c->image.put_files("", {{"file.txt", 7}, {"Recording of May.mp4", 9}});
        ASSERT_NE(c->mount(), nullptr);
        c->device.reset_stats();  // what the test does, not the mount
    }
    std::optional<card_fixture> c;
};

}  // namespace

TEST_P(FatHandlesPath, RootNeedsNoDeviceAccess)
{
    fat_dirent e;
    // Filled with a nonzero pattern so that a field the lookup fails to set cannot pass the zero
    // checks below.
    memset(&e, 0x5A, sizeof e);
    ASSERT_EQ(fat_get_dir_entry_of_path(c->vol, "/", &e), 1);
    EXPECT_EQ(c->device.stats().reads + c->device.stats().read_intervals, 0);
    EXPECT_STREQ(e.name, "");
    EXPECT_EQ(e.attributes, FAT_ATTR_DIRECTORY);
    // Cluster 0 stands for the root on both FAT types, even though a FAT32 root has a real cluster
    // number. Opening the directory from this record must still list the root.
    EXPECT_EQ(e.first_cluster, 0u);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.entry_offset, 0u);

    dir_ptr root = open_dir(c->vol, e);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(names_of(list(root.get())),
              (std::vector<std::string>{"a", "file.txt", "Recording of May.mp4"}));
}

TEST_P(FatHandlesPath, Lookups)
{
    fat_dirent a = c->entry("/a");
    fat_dirent b = c->entry("/a/b");
    fat_dirent sub = c->entry("/a/sub");
    fat_dirent file = c->entry("/file.txt");
    fat_dirent recording = c->entry("/Recording of May.mp4");
    // A null expected record means that only the result is checked. The leading slash is optional,
    // a trailing slash is accepted after a directory but not after a file, and a file cannot be a
    // middle component. The empty path is not another way to write the root.
    struct {
        const char* path;
        uint8_t result;
        const fat_dirent* expected;
    } cases[] = {
        {"a/b", 1, &b},
        {"/a/", 1, &a},
        {"a", 1, &a},
        {"/a/sub/", 1, &sub},
        {"/a/sub/..", 1, nullptr},
        {"/file.txt/x", 0, nullptr},
        {"/a/b/", 0, nullptr},
        // Names compare as create's existence test compares them: without
        // regard to case, the long name or the 8.3 name.
        {"/A", 1, &a},
        {"/A/B", 1, &b},
        {"/FILE.TXT", 1, &file},
        {"/recording OF may.MP4", 1, &recording},
        {"/RECORD~1.MP4", 1, &recording},
        {"/record~1.mp4", 1, &recording},
        {"/Recording of May.mp", 0, nullptr},
        {"/a_name_of_thirty_two_characters", 0, nullptr},
        {"/missing", 0, nullptr},
        {"/a/missing/b", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& k : cases) {
        // A new record for each case, so that a match left from the case before cannot satisfy the
        // comparisons.
        fat_dirent e{};
        EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, k.path, &e), k.result) << k.path;
        if (k.expected) {
            EXPECT_STREQ(e.name, k.expected->name) << k.path;
            EXPECT_EQ(e.entry_offset, k.expected->entry_offset) << k.path;
            EXPECT_EQ(e.first_cluster, k.expected->first_cluster) << k.path;
        }
    }
    EXPECT_EQ(b.size, 5u);
    EXPECT_EQ(sub.attributes, FAT_ATTR_DIRECTORY);
    fat_dirent e;
    // Each argument is made null in turn while the other two stay usable, so each check is tested
    // by itself.
    EXPECT_EQ(fat_get_dir_entry_of_path(nullptr, "/", &e), 0);
    EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, nullptr, &e), 0);
    EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, "/", nullptr), 0);

    // No lookup left a handle open.
    dir_ptr one = open_dir(c->vol, a);
    // Two handles are all there are, so both opens succeed only if every lookup above closed what
    // it opened.
    dir_ptr two = open_dir(c->vol, a);
    EXPECT_NE(one, nullptr);
    EXPECT_NE(two, nullptr);
    EXPECT_EQ(c->device.stats().out_of_range, 0);
}

TEST_P(FatHandlesPath, PrintsEveryEntryListed)
{
    fat_dirent e;
    int found = 0;
    // The walk prints each entry up to and including the match. The root listing stops at a, so
    // file.txt never appears, and the listing of /a runs through sub to reach b.
    EXPECT_EQ(testlib::stdout_of([&] { found = fat_get_dir_entry_of_path(c->vol, "/a/b", &e); }),
              "dir entry:a\ndir entry:.\ndir entry:..\ndir entry:sub\ndir entry:b\n");
    EXPECT_EQ(found, 1);
}

TEST_P(FatHandlesPath, LookupNeedsAFreeDirectoryHandle)
{
    fat_dirent a = c->entry("/a");
    dir_ptr one = open_dir(c->vol, a);
    dir_ptr two = open_dir(c->vol, a);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(open_dir(c->vol, a), nullptr);  // both in use
    fat_dirent e;
    EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, "/a", &e), 0);
    // The root is answered without opening a directory, so it is found even with no handle free.
    EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, "/", &e), 1);
    // Closing one handle is enough, as the lookup of /a only has the root to open.
    two.reset();
    EXPECT_EQ(fat_get_dir_entry_of_path(c->vol, "/a", &e), 1);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatHandlesPath, testing::Values(16, 32),
                         [](const auto& p) { return "Fat" + std::to_string(p.param); });

TEST(FatHandles, OpenChecksKindAndPool)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    c.image.make_dir("/a");
    c.image.put_files("", {{"file.txt", 7}});
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent dir_entry = c.entry("/a");
    fat_dirent file_entry = c.entry("/file.txt");

    // The kind is taken from the record handed in, so a file cannot be opened as a directory nor a
    // directory as a file.
    EXPECT_EQ(fat_dir_open(c.vol, &file_entry), nullptr);
    EXPECT_EQ(fat_file_open(c.vol, &dir_entry), nullptr);
    EXPECT_EQ(fat_dir_open(nullptr, &dir_entry), nullptr);
    EXPECT_EQ(fat_dir_open(c.vol, nullptr), nullptr);
    EXPECT_EQ(fat_file_open(nullptr, &file_entry), nullptr);
    EXPECT_EQ(fat_file_open(c.vol, nullptr), nullptr);

    // The handle keeps its own copy: the caller's record may change.
    fat_file_handle* fh = fat_file_open(c.vol, &file_entry);
    ASSERT_NE(fh, nullptr);
    file_ptr guard(fh);
    memset(&file_entry, 0, sizeof file_entry);
    EXPECT_STREQ(fh->entry.name, "file.txt");
    EXPECT_EQ(fh->entry.size, 7u);
    EXPECT_EQ(fh->position, 0u);
    EXPECT_EQ(fh->position_cluster, fh->entry.first_cluster);
    EXPECT_EQ(fh->vol, c.vol);

    // Looked up afresh because file_entry was zeroed above.
    fat_dirent again = c.entry("/file.txt");
    EXPECT_EQ(fat_file_open(c.vol, &again), nullptr);  // one file at a time
    guard.reset();
    fat_file_close(nullptr);
    // fh still points at the handle's storage after the close, which is why it can be passed in
    // again here and compared with the reopened handle below.
    fat_file_close(fh);  // closing a free handle does nothing
    file_ptr reopened(fat_file_open(c.vol, &again));
    EXPECT_EQ(reopened.get(), fh);

    fat_dir_handle* d = fat_dir_open(c.vol, &dir_entry);
    ASSERT_NE(d, nullptr);
    dir_ptr dguard(d);
    // Reading starts at the directory's first cluster, offset 0.
    EXPECT_EQ(d->next_cluster, dir_entry.first_cluster);
    EXPECT_EQ(d->next_offset, 0u);
    fat_dir_close(nullptr);
}
