// Names that other tools write, on images made by mtools: the library finds
// them as FAT compares names, never renames them when it rewrites their
// entries, and gives every new entry an 8.3 name of its own. After every
// writing test mdir lists each user file under its exact name and fsck.fat
// finds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using namespace testlib;

namespace {

class FatForeignNames : public testing::TestWithParam<int> {
protected:
    card_layout layout() const
    {
        return GetParam() == 16 ? fat16_layout(8 * MiB, 2, 512) : fat32_layout(40 * MiB, 1);
    }
};

// mtools turns names to and from UTF-16 by the locale, as a user's shell would.
class utf8_locale {
public:
    utf8_locale()
    {
        if (const char* old = getenv("LC_ALL"))
            saved_ = old;
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    ~utf8_locale()
    {
        if (saved_)
            setenv("LC_ALL", saved_->c_str(), 1);
        else
            unsetenv("LC_ALL");
    }

private:
    std::optional<std::string> saved_;
};

// The 8.3 names of every entry of the root directory, upper-cased.
std::vector<std::string> short_names_in_root(const card_fixture& c)
{
    uint64_t start = c.vol->root_start && c.vol->part->type == PARTITION_TYPE_FAT16
                         ? c.vol->root_start
                         : fat_cluster_to_offset(c.vol, c.vol->root_cluster);
    std::vector<uint8_t> dir = c.image.read_bytes(start, 512);
    std::vector<std::string> names;
    for (size_t at = 0; at + 32 <= dir.size() && dir[at] != 0; at += 32) {
        if (dir[at] == 0xE5 || dir[at + 11] == 0x0F)
            continue;
        std::string name(reinterpret_cast<const char*>(&dir[at]), 11);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        names.push_back(name);
    }
    return names;
}

}  // namespace

// Create, make-directory and move find an entry whose long name or 8.3 name
// equals the name asked for but for the case of its letters: create gives
// that entry, the others refuse, and nothing is written. Moving that entry
// itself to the name renames it.
TEST_P(FatForeignNames, NamesCompareWithoutRegardToCase)
{
    struct {
        const char* what;
        std::string on_card;  // as given to mtools
        std::string read;     // as the library lists it
        std::string asked;
    } cases[] = {
        {"upper-case 8.3 name", "TEST3.AVI", "TEST3.AVI", "test3.avi"},
        {"8.3 name with both case flags", "test7.avi", "test7.avi", "TEST7.AVI"},
        {"8.3 name with the base's case flag", "readme.TXT", "readme.TXT", "README.txt"},
        {"8.3 name with the extension's case flag", "README.txt", "README.txt", "readme.TXT"},
        {"long name differing in case", "Mixed Case Name.Txt", "Mixed Case Name.Txt",
         "mixed case NAME.txt"},
        {"the 8.3 name of a long name", "Mixed Case Name.Txt", "Mixed Case Name.Txt",
         "mixedc~1.txt"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        card_fixture c(layout());
        c.image.put_files("", {{k.on_card, 100}, {"other.bin", 10}});
        ASSERT_NE(c.mount(), nullptr);
        std::string before = c.image.digest();
        dir_ptr root = open_dir(c.vol, root_entry());
        fat_dirent found;
        ASSERT_EQ(fat_file_create(root.get(), k.asked.c_str(), &found), 2);
        EXPECT_EQ(std::string(found.name), k.read);
        EXPECT_EQ(found.size, 100u);
        EXPECT_EQ(root->next_offset, 0u);  // rewound
        fat_dirent made;
        EXPECT_EQ(fat_dir_create(root.get(), k.asked.c_str(), &made), 0);
        fat_dirent other = c.entry("/other.bin");
        EXPECT_EQ(fat_file_move(c.vol, &other, root.get(), k.asked.c_str()), 0);
        EXPECT_EQ(names_of(list(root.get())), (std::vector<std::string>{k.read, "other.bin"}));
        root.reset();
        c.unmount();
        EXPECT_EQ(c.image.digest(), before);
        EXPECT_TRUE(c.mdir_lists("/" + k.on_card)) << c.mdir();

        ASSERT_NE(c.mount(), nullptr);
        root = open_dir(c.vol, root_entry());
        ASSERT_EQ(fat_file_create(root.get(), k.asked.c_str(), &found), 2);
        EXPECT_EQ(fat_file_move(c.vol, &found, root.get(), k.asked.c_str()), 1);
        EXPECT_EQ(std::string(found.name), k.asked);
        EXPECT_EQ(names_of(list(root.get())), (std::vector<std::string>{"other.bin", k.asked}));
        root.reset();
        c.unmount();
        EXPECT_TRUE(c.mdir_lists("/" + k.asked)) << c.mdir();
        EXPECT_FALSE(c.mdir_lists("/" + k.on_card)) << c.mdir();
        EXPECT_EQ(c.image.get_file("/" + k.asked), testlib::pattern_bytes(100, 1));
        c.expect_clean();
    }
}

// Growing a file rewrites its entry in place. An entry whose name the
// library cannot write back exactly (cut when read, characters outside
// ASCII, an 8.3 name as other tools store it) gets only its size and first
// cluster: its name stays the user's.
TEST_P(FatForeignNames, GrowingAFileKeepsItsName)
{
    const std::string name40 = "A very long file name for testing it.txt";
    const std::vector<std::string> names = {
        name40.substr(0, 27) + ".txt",  // 31
        name40.substr(0, 28) + ".txt",  // 32: read cut to 31
        name40.substr(0, 31) + ".txt",  // 35
        name40.substr(0, 35) + ".txt",  // 39
        name40,                         // 40
        "Привет мир.txt",
        "Ünïcödé and ASCII.bin",
        "TEST3.AVI",
        "test7.avi",
        "Mixed Case.TXT",
    };
    utf8_locale utf8;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        card_fixture c(layout());
        c.image.put_files("", {{"before.txt", 10}, {name, 100}, {"after.txt", 20}});
        ASSERT_NE(c.mount(), nullptr);
        fat_dirent e;
        {
            dir_ptr root = open_dir(c.vol, root_entry());
            std::vector<fat_dirent> all = list(root.get());
            ASSERT_EQ(all.size(), 3u);
            e = all[1];
        }
        fat_file_handle* fh = fat_file_open(c.vol, &e);
        ASSERT_NE(fh, nullptr);
        uint32_t to = 3000;  // past the first cluster: new clusters, a rewrite
        testlib::stdout_of([&] { EXPECT_EQ(fat_file_seek(fh, &to, 0), 1); });
        fat_file_close(fh);
        c.unmount();
        std::string listing = c.mdir();
        for (const std::string& user : {std::string("before.txt"), name, std::string("after.txt")})
            EXPECT_NE(listing.find("::/" + user + "\n"), std::string::npos) << listing;
        std::vector<uint8_t> data = c.image.get_file("/" + name);
        ASSERT_EQ(data.size(), 3000u);
        data.resize(100);
        EXPECT_EQ(data, testlib::pattern_bytes(100, 2));
        c.expect_clean();
    }
}

// A new entry whose derived 8.3 name another entry already has gets a "~N"
// tail instead, whoever made the other entry; where nothing collides the
// derived name stays.
TEST_P(FatForeignNames, NewEntriesGetAnEightDotThreeNameOfTheirOwn)
{
    struct {
        const char* what;
        std::vector<std::string> by_mtools;
        std::vector<std::string> created;  // by the library, in order, then grown
        std::vector<std::string> want;     // 8.3 names of the created ones
        // Not 0: directories are made instead, their clusters handed out
        // from here, on which their derived 8.3 names depend.
        uint32_t dir_cluster = 0;
    } cases[] = {
        {"long names sharing their first six characters",
         {},
         {"abcdefgh_one.txt", "abcdefgh_two.txt", "abcdefgh_three.txt"},
         {"ABCDEF00TXT", "ABCDEF~1TXT", "ABCDEF~2TXT"}},
        {"derived names taken by 8.3 entries",
         {"ABCDEF00.TXT", "ABCDEF~1.TXT"},
         {"abcdefgh_one.txt"},
         {"ABCDEF~2TXT"}},
        {"8.3 names of long names by mtools",
         {"abcdefgh_one.txt", "abcdefgh_two.txt"},
         {"abcdefgh_three.txt"},
         {"ABCDEF00TXT"}},
        {"an extension cut to three", {"MOVIE.MPE"}, {"movie.mpeg"}, {"MOVIE~1 MPE"}},
        {"a short name", {"other.bin"}, {"test0.avi"}, {"TEST0   AVI"}},
        {"a directory's name, which follows its cluster",
         {"ABCDEF34"},
         {"abcdefgh_dir"},
         {"ABCDEF~1   "},
         0x1234},
        {"a directory's name, another cluster",
         {"ABCDEF34"},
         {"abcdefgh_dir"},
         {"ABCDEF35   "},
         0x1235},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        card_fixture c(layout());
        std::vector<std::pair<std::string, size_t>> user;
        for (const std::string& name : k.by_mtools)
            user.push_back({name, 50});
        if (!user.empty())
            c.image.put_files("", user);
        ASSERT_NE(c.mount(), nullptr);
        dir_ptr root = open_dir(c.vol, root_entry());
        for (const std::string& name : k.created) {
            fat_dirent e;
            if (k.dir_cluster) {
                alloc_cursor = k.dir_cluster;
                ASSERT_EQ(fat_dir_create(root.get(), name.c_str(), &e), 1) << name;
                EXPECT_EQ(e.first_cluster, k.dir_cluster);
                continue;
            }
            ASSERT_EQ(fat_file_create(root.get(), name.c_str(), &e), 1) << name;
            fat_file_handle* fh = fat_file_open(c.vol, &e);
            ASSERT_NE(fh, nullptr);
            uint32_t to = 1000;
            testlib::stdout_of([&] { EXPECT_EQ(fat_file_seek(fh, &to, 0), 1); });
            fat_file_close(fh);
        }
        root.reset();
        std::vector<std::string> shorts = short_names_in_root(c);
        std::set<std::string> distinct(shorts.begin(), shorts.end());
        EXPECT_EQ(distinct.size(), shorts.size());
        for (const std::string& want : k.want)
            EXPECT_TRUE(distinct.count(want)) << want;
        c.unmount();
        for (const std::string& name : k.by_mtools)
            EXPECT_TRUE(c.mdir_lists("/" + name)) << name << "\n" << c.mdir();
        for (const std::string& name : k.created) {
            EXPECT_NE(c.mdir().find("::/" + name), std::string::npos) << name << "\n" << c.mdir();
            if (!k.dir_cluster) {
                EXPECT_EQ(c.image.get_file("/" + name).size(), 1000u) << name;
            }
        }
        c.expect_clean();
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatForeignNames, testing::Values(16, 32));
