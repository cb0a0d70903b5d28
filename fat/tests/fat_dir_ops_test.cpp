// Create, delete, move and make directory, checked with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "test_support/card_fixture.h"

using namespace testlib;

namespace {

// Drives the library's create, delete, move and make-directory calls against card images, with the
// test parameter choosing FAT16 or FAT32. A test fills an image through outside tools, mounts it,
// opens directory handles and calls the library, then compares the returned code and entry with
// raw bytes or with a digest of the image. In the codes 1 means done, 0 refused or failed, and 2,
// from file creation alone, that the name was already there. Where a test goes on to the outside
// tools, it first drops its directory handles and unmounts, so that they read the finished image.
class FatDirOps : public testing::TestWithParam<int> {
protected:
    // Parameter 16 gives 1 KiB clusters, 32 slots each, and a fixed root of 512 slots; any other
    // value gives FAT32 with 512-byte clusters, 16 slots each. The slot counts in the tests below
    // rest on these sizes.
    card_layout layout() const
    {
        return GetParam() == 16 ? fat16_layout(8 * MiB, 2, 512) : fat32_layout(40 * MiB, 1);
    }
};

// Reads the start of the FAT from the image itself, not through the library. The 4096 bytes cover
// the first 2048 entries on FAT16 and the first 1024 on FAT32, so equal results before and after a
// call mean that no link in that range changed.
std::vector<uint8_t> fat_bytes(card_fixture& c)
{
    return c.image.read_bytes(c.vol->fat_start, 4096);
}

}  // namespace

// Follows one new entry from the returned fields to the raw slots, then creates the same name
// again to show that the existing entry is handed back and no second set is written.
TEST_P(FatDirOps, CreateWritesOneSetAndFindsItAgain)
{
    card_fixture c(layout());
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    std::vector<uint8_t> fat_before = fat_bytes(c);

    fat_dirent e;
    ASSERT_EQ(fat_file_create(root.get(), "test0.avi", &e), 1);
    // The FAT16 root is a fixed area in front of the data clusters, while the FAT32 root is an
    // ordinary cluster chain, so the first slot is found differently.
    uint64_t first_slot =
        GetParam() == 16 ? c.vol->root_start : fat_cluster_to_offset(c.vol, c.vol->root_cluster);
    EXPECT_EQ(e.entry_offset, first_slot);
    EXPECT_STREQ(e.name, "test0.avi");
    EXPECT_EQ(e.attributes, 0);
    EXPECT_EQ(e.first_cluster, 0u);
    EXPECT_EQ(e.size, 0u);
    // Three slots of 32 bytes: the long entry, its 8.3 entry, and the slot after the set.
    std::vector<uint8_t> slots = c.image.read_bytes(first_slot, 96);
    // 0x41 is sequence number 1 with the 0x40 flag of the last part: the nine characters of
    // test0.avi fit in one long entry, which holds 13.
    EXPECT_EQ(slots[0], 0x41);
    EXPECT_EQ(slots[11], 0x0F);
    // The 8.3 name is bytes 0-10 of the second slot, with the base padded to eight characters and
    // no dot stored; the case given by the caller is kept.
    EXPECT_EQ(std::string(slots.begin() + 32, slots.begin() + 43), "test0   avi");
    EXPECT_EQ(slots[64], 0);  // nothing after the set

    fat_dirent again;
    // Creating a name that exists gives 2 and fills in the entry already there, so a caller must
    // tell 1 from 2 to know whether the file is new.
    ASSERT_EQ(fat_file_create(root.get(), "test0.avi", &again), 2);
    EXPECT_EQ(again.entry_offset, e.entry_offset);
    EXPECT_EQ(root->next_offset, 0u);  // rewound
    fat_dirent next;
    ASSERT_TRUE(fat_dir_read(root.get(), &next));
    EXPECT_STREQ(next.name, "test0.avi");
    // An empty file owns no cluster, so neither the first create nor the repeated one touches the
    // FAT.
    EXPECT_EQ(fat_bytes(c), fat_before);

    // A null argument or an empty name gives 0 and must not be dereferenced.
    EXPECT_EQ(fat_file_create(nullptr, "x", &e), 0);
    EXPECT_EQ(fat_file_create(root.get(), nullptr, &e), 0);
    EXPECT_EQ(fat_file_create(root.get(), "", &e), 0);
    EXPECT_EQ(fat_file_create(root.get(), "x", nullptr), 0);
    root.reset();
    c.unmount();
    EXPECT_TRUE(c.mdir_lists("/test0.avi")) << c.mdir();
    EXPECT_EQ(c.image.get_file("/test0.avi").size(), 0u);
    c.expect_clean();
}

// A name over 31 characters would be stored cut, and so could name another
// file: it is refused. A stored name cut by another system compares in its
// stored form.
TEST_P(FatDirOps, LongNamesCompareInTheirStoredForm)
{
    const std::string forty = "a_very_long_file_name_of_forty_chars.bin";
    const std::string foreign = "by_mtools_with_a_name_over_31_chars.txt";
    card_fixture c(layout());
    c.image.put_files("", {{foreign, 3}});
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    fat_dirent e, again;
    // Taken after the mount, so the comparison below sees only what the refused calls write.
    std::string before = c.image.digest();
    EXPECT_EQ(fat_file_create(root.get(), forty.c_str(), &e), 0);
    EXPECT_EQ(fat_dir_create(root.get(), forty.c_str(), &e), 0);
    // The file with this 39-character name is on the card, yet its full name is refused like any
    // other over 31 characters, and 2 is not returned.
    EXPECT_EQ(fat_file_create(root.get(), foreign.c_str(), &e), 0);
    EXPECT_EQ(c.image.digest(), before);
    ASSERT_EQ(fat_file_create(root.get(), forty.substr(0, 31).c_str(), &e), 1);
    EXPECT_EQ(std::string(e.name), forty.substr(0, 31));
    // The first 31 characters are what the library holds for the foreign file, so this finds that
    // file and returns 2.
    ASSERT_EQ(fat_file_create(root.get(), foreign.substr(0, 31).c_str(), &again), 2);
    EXPECT_EQ(std::string(again.name), foreign.substr(0, 31));
    // One foreign file and one new file; the refused calls and the repeated name added nothing.
    EXPECT_EQ(list(root.get()).size(), 2u);
    root.reset();
    c.unmount();
    c.expect_clean();
}

// Names no path or FAT tool could reach are refused, with nothing written;
// what users make of spaces and dots is taken, and gets an 8.3 name that
// fsck.fat accepts.
TEST_P(FatDirOps, NewNamesAreTakenOnlyWhenValid)
{
    // Refused are empty names, names made only of dots and spaces, separators and reserved
    // characters, control characters including 0x7F, and anything over 31 characters. The two runs
    // of x stand on either side of that limit. Leading spaces, leading or trailing dots and
    // several dots are taken.
    struct {
        std::string name;
        bool taken;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {" . .", false},
        {"a/b", false},
        {"a\\b", false},
        {"a:b", false},
        {"a*", false},
        {"a?", false},
        {"\"a\"", false},
        {"<a>", false},
        {"a|b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {std::string(32, 'x'), false},
        {std::string(31, 'x'), true},
        {" lead", true},
        {"...dots", true},
        {".bashrc", true},
        {"a.b.c.d", true},
        {"Copy of a.txt", true},
        {"New Folder (2)", true},
        {"trail.", true},
        {"a+b,c;d=e[f]", true},
    };
    card_fixture c(layout());
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    std::vector<std::string> taken;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken anew for each name, since the names accepted earlier have changed the image.
        std::string before = c.image.digest();
        fat_dirent e;
        EXPECT_EQ(fat_file_create(root.get(), k.name.c_str(), &e), k.taken ? 1 : 0);
        if (!k.taken) {
            // Directories follow the same naming rule as files, so a name refused for one is
            // refused for the other.
            EXPECT_EQ(fat_dir_create(root.get(), k.name.c_str(), &e), 0);
            EXPECT_EQ(c.image.digest(), before);
        } else {
            taken.push_back(k.name);
        }
    }
    root.reset();
    c.unmount();
    // The accepted names are looked up by mtools only after the unmount, so they are collected
    // while the volume is in use.
    for (const std::string& name : taken)
        EXPECT_TRUE(c.mdir_lists("/" + name)) << name << "\n" << c.mdir();
    c.expect_clean();
}

// Names as desktop systems make them: their 8.3 names stay unique and
// acceptable to fsck.fat, and every long name is kept.
TEST_P(FatDirOps, EverydayNamesKeepUniqueShortNames)
{
    // Many of these names become alike once spaces are dropped or the base is cut to eight
    // characters, as with Copy of a.txt and Copyofa.txt, so their 8.3 names have to be told apart.
    std::vector<std::string> files = {
        "Copy of a.txt", "Copy of b.txt", "Copy of c.txt", "Copy of d.txt", "Copy of a (2).txt",
        ".bashrc",       ".profile",      "a.b.c",         "a b c",         " leading space.avi",
        "...three dots", "My Film.avi",   "Copy.txt",      "Copyofa.txt",   "x.y.z.txt"};
    // All thirty share their first eight characters, so cutting the base alone would give them one
    // 8.3 name; there are enough of them to need numbers of two digits.
    for (int n = 1; n <= 30; ++n)
        files.push_back("recording " + std::to_string(n) + ".mp4");
    const std::vector<std::string> dirs = {"New Folder", "New Folder (2)", "New Folder (3)"};
    card_fixture c(layout());
    c.image.make_dir("/d");
    ASSERT_NE(c.mount(), nullptr);
    // The same names go into the root and into a subdirectory: an 8.3 name has to be unique only
    // within its own directory.
    for (const char* where : {"/", "/d"}) {
        dir_ptr dir = open_dir(c.vol, std::string(where) == "/" ? root_entry() : c.entry(where));
        fat_dirent e;
        for (const std::string& name : files)
            EXPECT_EQ(fat_file_create(dir.get(), name.c_str(), &e), 1) << where << name;
        for (const std::string& name : dirs)
            EXPECT_EQ(fat_dir_create(dir.get(), name.c_str(), &e), 1) << where << name;
        // Names compare without regard to case: the existing file is found, and the entry returned
        // carries the name as first stored, not as asked for here.
        EXPECT_EQ(fat_file_create(dir.get(), "my film.AVI", &e), 2);
        EXPECT_STREQ(e.name, "My Film.avi");
    }
    c.unmount();
    c.expect_clean();
    for (const char* where : {"", "/d"}) {
        for (const std::string& name : files)
            EXPECT_TRUE(c.mdir_lists(std::string(where) + "/" + name)) << name << c.mdir(where);
        // Directories are matched as whole path lines with a closing slash, which keeps New Folder
        // from being found inside New Folder (2).
        for (const std::string& name : dirs)
            EXPECT_NE(c.mdir(std::string(where) + "/")
                          .find("::" + std::string(where) + "/" + name + "/\n"),
                      std::string::npos)
                << name << c.mdir(std::string(where) + "/");
    }
}

// Forty sets of three slots plus the two dot entries make 122 slots, which is four clusters on
// FAT16 and eight on FAT32, so the directory's chain must be extended several times.
TEST_P(FatDirOps, CreateGrowsASubdirectory)
{
    card_fixture c(layout());
    c.image.make_dir("/d");
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr dir = open_dir(c.vol, c.entry("/d"));
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {  // three slots each: several clusters
        // Short bases: longer ones would share their derived 8.3 name.
        names.push_back("f" + std::to_string(100 + i) + ".data_file");
        fat_dirent e;
        ASSERT_EQ(fat_file_create(dir.get(), names.back().c_str(), &e), 1) << names.back();
    }
    std::vector<std::string> listed = names_of(list(dir.get()));
    listed.erase(listed.begin(), listed.begin() + 2);  // "." and ".."
    // The listing follows slot order, so equality also shows that each new set was placed after
    // the ones before it.
    EXPECT_EQ(listed, names);
    EXPECT_EQ(c.device.stats().out_of_range, 0);
    dir.reset();
    c.unmount();
    for (const std::string& name : names)
        EXPECT_TRUE(c.mdir_lists("/d/" + name)) << name;
    c.expect_clean();
}

// A FAT16 root has a fixed size and cannot grow, which is why this case has no FAT32 twin. With 31
// of its 32 slots taken at most one is left, and a new entry that needs a long entry beside its
// 8.3 entry takes two.
TEST(FatDirOpsFat16, CreateInFullRootFails)
{
    card_fixture c(fat16_layout(8 * MiB, 2, 32));
    std::vector<std::pair<std::string, size_t>> files;
    files.reserve(31);
    for (int i = 0; i < 31; ++i)
        files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
    c.image.put_files("", files);
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    std::vector<uint8_t> fat_before = fat_bytes(c);
    fat_dirent e;
    EXPECT_EQ(fat_file_create(root.get(), "test0.avi", &e), 0);
    // Making a directory takes a cluster as well as slots, so a failure to find slots has to give
    // that cluster back.
    EXPECT_EQ(fat_dir_create(root.get(), "dir.new", &e), 0);
    EXPECT_EQ(fat_bytes(c), fat_before);  // the new directory's cluster was released
    root.reset();
    c.unmount();
    c.expect_clean();
}

// Deletes a file without clusters, one with a chain and one with a cut name, and checks that the
// files around them keep their entries and data.
TEST_P(FatDirOps, DeleteFiles)
{
    const std::string forty = "a_very_long_file_name_of_forty_chars.bin";
    card_fixture c(layout());
    // The position in this list, counted from 1, is the seed of each file's contents; the
    // pattern_bytes calls below use 1 for the first file and 4 for the last.
    c.image.put_files("", {{"keep_before.txt", 10},
                           {"multi_cluster.bin", 5000},
                           {forty, 700},
                           {"keep_after.txt", 20}});
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    fat_dirent empty_file;
    ASSERT_EQ(fat_file_create(root.get(), "no_clusters.avi", &empty_file), 1);

    // A file without clusters: its slots are marked, bytes 12-31 kept, the
    // FAT untouched.
    std::vector<uint8_t> fat_before = fat_bytes(c);
    // The 15-character name needs two long entries, and these 64 bytes are those two slots, the
    // first of them at entry_offset.
    std::vector<uint8_t> slots_before = c.image.read_bytes(empty_file.entry_offset, 64);
    ASSERT_EQ(fat_file_delete(c.vol, &empty_file), 1);
    std::vector<uint8_t> slots_after = c.image.read_bytes(empty_file.entry_offset, 64);
    // Only the first byte of a slot becomes 0xE5, the mark of a deleted slot; the other 31 bytes
    // stay as they were.
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(slots_after[i], i % 32 == 0 ? 0xE5 : slots_before[i]) << i;
    EXPECT_EQ(fat_bytes(c), fat_before);

    // Files with clusters, one with five slots.
    for (const std::string& name : {std::string("multi_cluster.bin"), forty.substr(0, 31)}) {
        fat_dirent e = c.entry("/" + name);
        ASSERT_EQ(fat_file_delete(c.vol, &e), 1) << name;
        // A result of 0 means that no cluster follows. The 5000-byte file had a link here before,
        // since it filled five clusters on FAT16 and ten on FAT32.
        EXPECT_EQ(fat_next_cluster(c.vol, e.first_cluster), 0u);
    }
    EXPECT_EQ(names_of(list(root.get())),
              (std::vector<std::string>{"keep_before.txt", "keep_after.txt"}));

    // The root has no entry in any directory, so there is nothing on the card that a delete could
    // mark.
    fat_dirent synthetic_root = root_entry();
    EXPECT_EQ(fat_file_delete(c.vol, &synthetic_root), 0);
    EXPECT_EQ(fat_file_delete(nullptr, &empty_file), 0);
    EXPECT_EQ(fat_file_delete(c.vol, nullptr), 0);
    root.reset();
    c.unmount();
    EXPECT_EQ(c.image.get_file("/keep_before.txt"), testlib::pattern_bytes(10, 1));
    EXPECT_EQ(c.image.get_file("/keep_after.txt"), testlib::pattern_bytes(20, 4));
    EXPECT_FALSE(c.mdir_lists("/multi_cluster.bin"));
    c.expect_clean();  // free count and both FATs right
}

// A directory can be deleted only when it holds nothing but its dot entries; otherwise the
// clusters of its contents would stay allocated with no path leading to them.
TEST_P(FatDirOps, DeleteDirectories)
{
    card_fixture c(layout());
    c.image.make_dir("/empty");
    c.image.make_dir("/full");
    c.image.put_files("/full", {{"inside.txt", 10}});
    ASSERT_NE(c.mount(), nullptr);

    std::string before = c.image.digest();
    fat_dirent full = c.entry("/full");
    EXPECT_EQ(fat_file_delete(c.vol, &full), 0);
    // The dot entries name real directories, here /full itself and the root, but they are part of
    // the directory's structure and must not be deleted by themselves.
    fat_dirent dot = c.entry("/full/.");
    fat_dirent dotdot = c.entry("/full/..");
    EXPECT_EQ(fat_file_delete(c.vol, &dot), 0);
    EXPECT_EQ(fat_file_delete(c.vol, &dotdot), 0);
    EXPECT_EQ(c.image.digest(), before);  // nothing changed

    fat_dirent empty = c.entry("/empty");
    ASSERT_EQ(fat_file_delete(c.vol, &empty), 1);
    fat_dirent e;
    // The path lookup has to fail at once, while the volume is still mounted.
    EXPECT_EQ(fat_get_dir_entry_of_path(c.vol, "/empty", &e), 0);
    c.unmount();
    EXPECT_TRUE(c.mdir_lists("/full/inside.txt"));
    c.expect_clean();
}

// Each set has three slots. The dot entries and four sets fill slots 0 to 13, so the fifth set has
// its long entries in slots 14 and 15 and its 8.3 entry in the first slot of the next cluster. The
// delete must follow the chain to reach it; adding 32 to the offset would mark bytes of whatever
// cluster lies next on the card.
TEST(FatDirOpsFat32, DeleteEntrySetSplitAcrossClusters)
{
    card_fixture c(fat32_layout(40 * MiB, 1));  // 16 slots per cluster
    c.image.make_dir("/d");
    std::vector<std::pair<std::string, size_t>> files;
    files.reserve(6);
    for (int i = 0; i < 6; ++i)  // the fifth set straddles two clusters
        files.push_back({"split_set_name_" + std::to_string(i) + ".bin", 600});
    c.image.put_files("/d", files);
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent e = c.entry("/d/split_set_name_4.bin");
    ASSERT_EQ(fat_file_delete(c.vol, &e), 1);
    c.unmount();
    EXPECT_FALSE(c.mdir_lists("/d/split_set_name_4.bin")) << c.mdir("/d");
    // The neighbours on both sides of the deleted set must keep their names and contents, file i
    // having been written with seed i + 1.
    for (int i : {0, 1, 2, 3, 5}) {
        std::string name = "/d/split_set_name_" + std::to_string(i) + ".bin";
        EXPECT_EQ(c.image.get_file(name), testlib::pattern_bytes(600, i + 1)) << name;
    }
    c.expect_clean();
}

// Delete marks the slots before it releases the chain. In the other order a failure in between
// would leave a live entry pointing at free clusters, which a later file could take over.
TEST_P(FatDirOps, DeleteStopsAtAFailedWrite)
{
    card_fixture c(layout());
    c.image.put_files("", {{"a_long_name_file.bin", 3000}});
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent e = c.entry("/a_long_name_file.bin");
    std::vector<uint8_t> fat_before = fat_bytes(c);
    c.device.fail_write_at(2);  // the second long entry
    EXPECT_EQ(fat_file_delete(c.vol, &e), 0);
    EXPECT_EQ(fat_bytes(c), fat_before);  // the chain was not released
}

// A move writes a new entry set and marks the old one, while the data stays in its clusters. A
// null name means that the entry keeps its own.
TEST_P(FatDirOps, MoveIntoAnotherDirectoryKeepsTheName)
{
    card_fixture c(layout());
    c.image.make_dir("/dest");
    c.image.put_files("", {{"moved_file_name.bin", 2000}, {"stays.txt", 5}});
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent e = c.entry("/moved_file_name.bin");
    // The move rewrites e to describe the new place, so the old offset has to be saved for the
    // checks below.
    const fat_dirent old = e;
    dir_ptr dest = open_dir(c.vol, c.entry("/dest"));
    std::vector<uint8_t> fat_before = fat_bytes(c);

    ASSERT_EQ(fat_file_move(c.vol, &e, dest.get(), nullptr), 1);
    EXPECT_STREQ(e.name, "moved_file_name.bin");
    EXPECT_NE(e.entry_offset, old.entry_offset);
    EXPECT_EQ(e.first_cluster, old.first_cluster);
    EXPECT_EQ(e.size, 2000u);
    EXPECT_EQ(c.image.read_bytes(old.entry_offset, 1)[0], 0xE5);
    // Neither the file's chain nor the destination's changes: the new set takes three slots, and
    // /dest has room for them in its first cluster.
    EXPECT_EQ(fat_bytes(c), fat_before);
    fat_dirent found = c.entry("/dest/moved_file_name.bin");
    EXPECT_EQ(found.entry_offset, e.entry_offset);
    dest.reset();
    c.unmount();
    EXPECT_FALSE(c.mdir_lists("/moved_file_name.bin"));
    EXPECT_EQ(c.image.get_file("/dest/moved_file_name.bin"), testlib::pattern_bytes(2000, 1));
    EXPECT_EQ(c.image.get_file("/stays.txt"), testlib::pattern_bytes(5, 2));
    c.expect_clean();
}

// A long name over 31 characters, written by another system, would be cut
// by a move that keeps the name: refused, and the file stays as it was.
TEST_P(FatDirOps, MoveKeepingANameTooLongToHoldIsRefused)
{
    const std::string name = "a_recording_with_a_name_of_forty_chars.mp4";
    card_fixture c(layout());
    c.image.make_dir("/dest");
    c.image.put_files("", {{name, 700}, {std::string(31, 'k'), 3}});
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr dest = open_dir(c.vol, c.entry("/dest"));
    // The entry read from the card carries only the first 31 characters, so this is the path under
    // which the library finds the file.
    fat_dirent e = c.entry("/" + name.substr(0, 31));
    std::string before = c.image.digest();
    EXPECT_EQ(fat_file_move(c.vol, &e, dest.get(), nullptr), 0);
    EXPECT_EQ(c.image.digest(), before);
    // A new name is the caller's choice; a name of 31 moves as it is.
    ASSERT_EQ(fat_file_move(c.vol, &e, dest.get(), "kept.mp4"), 1);
    fat_dirent k = c.entry("/" + std::string(31, 'k'));
    // Exactly 31 characters are held whole, so keeping this name loses nothing and the move is
    // allowed.
    ASSERT_EQ(fat_file_move(c.vol, &k, dest.get(), nullptr), 1);
    dest.reset();
    c.unmount();
    EXPECT_EQ(c.image.get_file("/dest/kept.mp4"), testlib::pattern_bytes(700, 1));
    EXPECT_EQ(c.image.get_file("/dest/" + std::string(31, 'k')), testlib::pattern_bytes(3, 2));
    c.expect_clean();
}

// Source and destination are the same directory here. The new name of 26 characters needs two long
// entries and an 8.3 entry, so a fresh set is written and the old one marked.
TEST_P(FatDirOps, RenameInPlace)
{
    card_fixture c(layout());
    c.image.put_files("", {{"TEST7.AVI", 1000}, {"other.txt", 5}});
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    fat_dirent e = c.entry("/TEST7.AVI");
    ASSERT_EQ(fat_file_move(c.vol, &e, root.get(), "renamed_to_a_long_name.avi"), 1);
    // The listing is in slot order: the renamed file now comes after other.txt, although it was
    // put on the card first.
    EXPECT_EQ(names_of(list(root.get())),
              (std::vector<std::string>{"other.txt", "renamed_to_a_long_name.avi"}));
    root.reset();
    c.unmount();
    EXPECT_EQ(c.image.get_file("/renamed_to_a_long_name.avi"), testlib::pattern_bytes(1000, 1));
    c.expect_clean();
}

// Refused moves change nothing; a move onto the entry's own name succeeds
// without a change. The file is never lost.
// A handle open on an entry would go on writing through its old set and
// chain: a file written after its move would come back under its old name,
// two entries on one chain. Open entries are neither deleted nor moved.
TEST_P(FatDirOps, OpenEntriesAreNeitherDeletedNorMoved)
{
    card_fixture c(layout());
    c.image.make_dir("/d");
    c.image.make_dir("/empty");
    c.image.put_files("", {{"file.bin", 100}});
    ASSERT_NE(c.mount(), nullptr);
    fat_dirent file = c.entry("/file.bin");
    fat_dirent empty = c.entry("/empty");
    dir_ptr d = open_dir(c.vol, c.entry("/d"));
    std::string before = c.image.digest();
    {
        // Both handles live only in this block. Closing them at its end is what lets the same move
        // and delete succeed below, which shows that the refusals came from the open handles.
        file_ptr fh(fat_file_open(c.vol, &file));
        dir_ptr open_empty = open_dir(c.vol, empty);
        EXPECT_EQ(fat_file_delete(c.vol, &file), 0);
        EXPECT_EQ(fat_file_move(c.vol, &file, d.get(), nullptr), 0);
        EXPECT_EQ(fat_file_delete(c.vol, &empty), 0);
        EXPECT_EQ(c.image.digest(), before);
    }
    EXPECT_EQ(fat_file_move(c.vol, &file, d.get(), nullptr), 1);
    EXPECT_EQ(fat_file_delete(c.vol, &empty), 1);
    d.reset();
    c.unmount();
    EXPECT_EQ(c.image.get_file("/d/file.bin"), testlib::pattern_bytes(100, 1));
    EXPECT_FALSE(c.mdir_lists("/empty"));
    c.expect_clean();
}

// Covers the refused moves and the moves onto the entry's own name. In each case the caller's
// entry and the image must come out unchanged, whether the result is 0 or 1.
TEST_P(FatDirOps, MovesThatChangeNothing)
{
    card_fixture c(layout());
    c.image.make_dir("/dest");
    c.image.put_files("", {{"file.bin", 100}});
    c.image.put_files("/dest", {{"taken.bin", 200}});
    ASSERT_NE(c.mount(), nullptr);
    const fat_dirent file = c.entry("/file.bin");  // before both handles are taken
    dir_ptr root = open_dir(c.vol, root_entry());
    dir_ptr dest = open_dir(c.vol, c.entry("/dest"));
    // The copy has the same contents but another address, so a handle that points to it belongs to
    // another volume as far as the move is concerned, even though every field matches.
    fat_volume other_volume = *c.vol;
    fat_dir_handle foreign = *dest;
    foreign.vol = &other_volume;
    fat_dirent synthetic_root = root_entry();

    // Only a move onto the entry's own place gives 1, with the name given or left null. A name
    // held by another file gives 0, so a move never replaces a file.
    struct {
        const char* what;
        fat_dir_handle* to;
        const char* name;
        fat_dirent* entry;  // null: file.bin
        uint8_t result;
    } cases[] = {
        {"onto an existing name", dest.get(), "taken.bin", nullptr, 0},
        {"onto itself, same name given", root.get(), "file.bin", nullptr, 1},
        {"onto itself, no name given", root.get(), nullptr, nullptr, 1},
        {"empty new name", dest.get(), "", nullptr, 0},
        {"handle of another volume", &foreign, nullptr, nullptr, 0},
        {"the synthetic root", dest.get(), "root", &synthetic_root, 0},
    };
    std::string before = c.image.digest();
    for (const auto& k : cases) {
        // Each case starts from a fresh copy, so one that altered its entry could not affect the
        // next.
        fat_dirent e = k.entry ? *k.entry : file;
        fat_dirent copy = e;
        EXPECT_EQ(fat_file_move(c.vol, &e, k.to, k.name), k.result) << k.what;
        // A copy, padding and all: byte for byte as it was.
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): padding copied too
        EXPECT_EQ(memcmp(&e, &copy, sizeof e), 0) << k.what;
        EXPECT_EQ(c.image.digest(), before) << k.what;
    }
    fat_dirent e = file;
    EXPECT_EQ(fat_file_move(nullptr, &e, dest.get(), nullptr), 0);
    EXPECT_EQ(fat_file_move(c.vol, nullptr, dest.get(), nullptr), 0);
    EXPECT_EQ(fat_file_move(c.vol, &e, nullptr, nullptr), 0);
    EXPECT_EQ(c.image.digest(), before);
}

// A directory's .. entry stores the first cluster of its parent, so moving a directory must also
// rewrite that entry inside it.
TEST_P(FatDirOps, MoveDirectory)
{
    card_fixture c(layout());
    c.image.make_dir("/a");
    c.image.make_dir("/a/inner");
    c.image.make_dir("/b");
    c.image.put_files("/a/inner", {{"deep.txt", 50}});
    ASSERT_NE(c.mount(), nullptr);

    // Into itself or below itself: refused, nothing changed.
    std::string before = c.image.digest();
    // A directory placed in itself or in its own subdirectory would form a ring that no path from
    // the root reaches.
    for (const char* into : {"/a", "/a/inner"}) {
        fat_dirent a = c.entry("/a");
        dir_ptr dest = open_dir(c.vol, c.entry(into));
        EXPECT_EQ(fat_file_move(c.vol, &a, dest.get(), nullptr), 0) << into;
        EXPECT_EQ(c.image.digest(), before) << into;
    }

    // Into another parent: ".." follows it; then back to the root.
    fat_dirent inner = c.entry("/a/inner");
    {
        dir_ptr b = open_dir(c.vol, c.entry("/b"));
        ASSERT_EQ(fat_file_move(c.vol, &inner, b.get(), nullptr), 1);
    }
    // The .. entry of inner held the cluster of /a before the move and must now hold that of /b.
    EXPECT_EQ(c.entry("/b/inner/..").first_cluster, c.entry("/b").first_cluster);
    fat_dirent a = c.entry("/a");
    {
        dir_ptr root = open_dir(c.vol, root_entry());
        // Here /a stays in the root and only its name changes; the call updates a, which is then
        // used to open the directory.
        ASSERT_EQ(fat_file_move(c.vol, &a, root.get(), "a_renamed"), 1);
    }
    fat_dirent b = c.entry("/b");
    {
        dir_ptr a_dir = open_dir(c.vol, a);
        ASSERT_EQ(fat_file_move(c.vol, &b, a_dir.get(), nullptr), 1);
    }
    EXPECT_EQ(c.entry("/a_renamed/b/..").first_cluster, a.first_cluster);
    c.unmount();
    // The file is reached through directories that were all moved or renamed, so each entry on the
    // way must still lead to the right cluster.
    EXPECT_EQ(c.image.get_file("/a_renamed/b/inner/deep.txt"), testlib::pattern_bytes(50, 1));
    c.expect_clean();
}

// Checks the dot entries of a new directory under the root and of one nested in it, then lets
// mtools write into the nested one.
TEST_P(FatDirOps, MakeDirectories)
{
    card_fixture c(layout());
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    fat_dirent top;
    ASSERT_EQ(fat_dir_create(root.get(), "top", &top), 1);
    EXPECT_STREQ(top.name, "top");
    EXPECT_EQ(top.attributes, FAT_ATTR_DIRECTORY);
    // A new directory owns a cluster from the start, for its dot entries; data clusters are
    // numbered from 2.
    EXPECT_GE(top.first_cluster, 2u);
    fat_dirent again;
    // Unlike file creation, an existing name gives 0 here and not 2.
    EXPECT_EQ(fat_dir_create(root.get(), "top", &again), 0);
    EXPECT_EQ(fat_dir_create(root.get(), "", &again), 0);
    EXPECT_EQ(fat_dir_create(nullptr, "x", &again), 0);
    EXPECT_EQ(fat_dir_create(root.get(), nullptr, &again), 0);
    EXPECT_EQ(fat_dir_create(root.get(), "x", nullptr), 0);

    root.reset();  // two directory handles at most
    dir_ptr top_dir = open_dir(c.vol, top);
    std::vector<fat_dirent> entries = list(top_dir.get());
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(entries[0].first_cluster, top.first_cluster);
    EXPECT_EQ(entries[0].attributes, FAT_ATTR_DIRECTORY);
    // By the FAT convention .. holds 0 when the parent is the root, on FAT32 too, where the root
    // has a cluster number of its own.
    EXPECT_EQ(entries[1].first_cluster, 0u);
    EXPECT_EQ(entries[0].entry_offset, fat_cluster_to_offset(c.vol, top.first_cluster));

    fat_dirent nested, file;
    ASSERT_EQ(fat_dir_create(top_dir.get(), "nested_directory", &nested), 1);
    dir_ptr nested_dir = open_dir(c.vol, nested);
    ASSERT_NE(nested_dir, nullptr);
    // Item 1 of the listing is the .. entry; this parent is not the root, so its real cluster is
    // stored.
    EXPECT_EQ(list(nested_dir.get()).at(1).first_cluster, top.first_cluster);
    ASSERT_EQ(fat_file_create(nested_dir.get(), "file.txt", &file), 1);
    top_dir.reset();
    nested_dir.reset();
    c.unmount();
    EXPECT_TRUE(c.mdir_lists("/top/nested_directory/file.txt")) << c.mdir("/top/nested_directory");
    // An outside tool adds a file to a directory the library made, which works only if the dot
    // entries and the free slots after them are well formed.
    c.image.put_files("/top/nested_directory", {{"by_mtools.txt", 900}});
    EXPECT_EQ(c.image.get_file("/top/nested_directory/by_mtools.txt"),
              testlib::pattern_bytes(900, 1));
    c.expect_clean();
}

// Runs each TEST_P above once for FAT16 and once for FAT32, with Fat16 or Fat32 ending the test
// name so that a failure shows which layout it was.
INSTANTIATE_TEST_SUITE_P(Fat, FatDirOps, testing::Values(16, 32),
                         [](const auto& p) { return "Fat" + std::to_string(p.param); });
