// The directory index against the walks it stands in for: one random
// sequence of creates, lookups, deletes, moves, new directories and file
// writes in one directory, made once with the index and once walking the
// directory for every call, must give the same results, entries, printed
// lines, listings and card, byte for byte. The names are chosen so that
// their 8.3 forms collide: tails are taken, freed and taken again.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"
#include "test_support/test_seed.h"

using namespace testlib;

namespace {

struct place {
    const char* name;
    bool fat32;
    const char* dir;  // the directory the sequence works in
};

std::ostream& operator<<(std::ostream& out, const place& p)
{
    return out << p.name;
}

card_layout layout_of(const place& p)
{
    // 1 KiB clusters on FAT16, 512 bytes on FAT32: the directory grows
    // cluster by cluster, and sets are left out at clusters' ends.
    return p.fat32 ? fat32_layout(40 * MiB, 1) : fat16_layout(8 * MiB, 2, 128);
}

std::string name_for(std::mt19937& rng)
{
    static const char* const forms[] = {"Recording number %u.avi",
                                        "recording number %u.AVI",
                                        "t%u.txt",
                                        "T%u.TXT",
                                        "a rather long name, %u",
                                        "x%u",
                                        "Copy of %u.txt",
                                        "sub%u",
                                        "recording_%u_of_the_day.avi"};
    char name[64];
    unsigned form = std::uniform_int_distribution<unsigned>(0, std::size(forms) - 1)(rng);
    unsigned n = std::uniform_int_distribution<unsigned>(1, 14)(rng);
    std::snprintf(name, sizeof name, forms[form], n);
    return name;
}

void record(std::ostringstream& out, const fat_dirent& e)
{
    out << " [" << e.name << " a" << int{e.attributes} << " c" << e.first_cluster << " s" << e.size
        << " @" << e.entry_offset << "]";
}

// The entry listed under this name (fat_same_name), by a plain listing.
bool find_listed(fat_dir_handle* dir, const std::string& name, fat_dirent& found)
{
    for (const fat_dirent& e : list(dir)) {
        if (fat_same_name(e.name, name.c_str())) {
            found = e;
            return true;
        }
    }
    return false;
}

struct run_result {
    std::string transcript;
    std::string digest;
};

// The sequence of this seed on a fresh copy of the card's first bytes.
run_result run(card_fixture& c, const place& p, unsigned seed, int steps)
{
    std::mt19937 rng(seed);
    std::ostringstream out;
    EXPECT_NE(c.mount(), nullptr);
    if (!c.vol)
        return {};
    dir_ptr dir = open_dir(c.vol, c.entry(p.dir));
    dir_ptr other = open_dir(c.vol, c.entry("/other"));
    for (int step = 0; step < steps; ++step) {
        std::string name = name_for(rng);
        unsigned op = std::uniform_int_distribution<unsigned>(0, 9)(rng);
        fat_dirent e{};
        out << step << " op" << op << " " << name << ":";
        std::string printed = stdout_of([&] {
            if (op <= 3) {  // create, or find it there
                out << int{fat_file_create(dir.get(), name.c_str(), &e)};
                record(out, e);
            } else if (op == 4) {
                out << int{fat_dir_create(dir.get(), name.c_str(), &e)};
                record(out, e);
            } else if (op == 5 || op == 6) {
                if (find_listed(dir.get(), name, e))
                    out << int{fat_file_delete(c.vol, &e)};
            } else if (op == 7) {
                std::string to = name_for(rng);
                if (find_listed(dir.get(), name, e)) {
                    out << int{fat_file_move(c.vol, &e, dir.get(), to.c_str())} << " " << to;
                    record(out, e);
                }
            } else if (op == 8) {  // out and back: the set comes back elsewhere
                if (find_listed(dir.get(), name, e) &&
                    fat_file_move(c.vol, &e, other.get(), nullptr)) {
                    out << " out";
                    if (std::uniform_int_distribution<int>(0, 1)(rng) &&
                        find_listed(other.get(), name, e))
                        out << int{fat_file_move(c.vol, &e, dir.get(), nullptr)};
                    record(out, e);
                }
            } else if (find_listed(dir.get(), name, e) &&
                       (e.attributes & FAT_ATTR_DIRECTORY) == 0) {
                // Data and clusters between the directory's new clusters.
                file_ptr fh(fat_file_open(c.vol, &e));
                std::vector<uint8_t> bytes(700, static_cast<uint8_t>(step));
                out << fat_file_write(fh.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
            }
        });
        out << "\n" << printed;
        if (step % 25 == 24) {
            for (const fat_dirent& listed : list(dir.get()))
                record(out, listed);
            out << "\n";
        }
    }
    dir.reset();
    other.reset();
    c.unmount();
    return {out.str(), c.image.digest()};
}

class FatDirIndex : public testing::TestWithParam<place> {
protected:
    void TearDown() override { fat_dir_index_enabled = true; }
};

TEST_P(FatDirIndex, RandomSequencesMatchTheWalk)
{
    const place& p = GetParam();
    card_fixture c(layout_of(p));
    c.image.make_dir("/other");
    if (std::string(p.dir) != "/")
        c.image.make_dir(p.dir);
    std::string in = std::string(p.dir) == "/" ? "" : p.dir;
    // Foreign sets: mtools' own 8.3 forms and tails, a short name alone.
    c.image.put_files(in, {{"Recording number 20.avi", 3000}, {"T1.TXT", 10}, {"x2", 0}});
    uint64_t image_bytes = layout_of(p).volume_bytes;
    std::vector<uint8_t> start = c.image.read_bytes(0, image_bytes);
    unsigned first = test_seed("FatDirIndex", 1);
    for (unsigned seed = first; seed < first + 3; ++seed) {
        c.image.write_bytes(0, start);
        fat_dir_index_enabled = true;
        run_result indexed = run(c, p, seed, 300);
        c.image.write_bytes(0, start);
        fat_dir_index_enabled = false;
        run_result walked = run(c, p, seed, 300);
        ASSERT_EQ(indexed.transcript, walked.transcript) << "seed " << seed;
        ASSERT_EQ(indexed.digest, walked.digest) << "seed " << seed;
        fat_dir_index_enabled = true;
        EXPECT_TRUE(fsck_clean(c.image)) << "seed " << seed;
    }
}

// Past 1,800 entries the first table is full and the index is rebuilt
// larger, keeping the tails it knows taken unless an entry is deleted
// meanwhile: deletions of low tails around that point must see their
// tails given again, as the walk gives them.
TEST(FatDirIndexRebuild, AFullTableIsRebuiltAndTailsFreedAreTakenAgain)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    c.image.make_dir("/d");
    std::vector<uint8_t> start = c.image.read_bytes(0, 40 * MiB);
    auto fill = [&] {
        std::ostringstream out;
        EXPECT_NE(c.mount(), nullptr);
        dir_ptr dir = open_dir(c.vol, c.entry("/d"));
        char name[48];
        quietly([&] {
            for (int i = 0; i < 1900; ++i) {
                std::snprintf(name, sizeof name, "recording_2027-01-03_%04d.mp4", i);
                fat_dirent e;
                out << int{fat_file_create(dir.get(), name, &e)} << " " << e.entry_offset << "\n";
                if ((i > 1700 && i % 23 == 0) || (i > 1750 && i < 1800)) {
                    std::snprintf(name, sizeof name, "recording_2027-01-03_%04d.mp4", i - 1650);
                    if (find_listed(dir.get(), name, e))
                        out << "deleted " << int{fat_file_delete(c.vol, &e)} << "\n";
                }
            }
        });
        dir.reset();
        c.unmount();
        return out.str() + c.image.digest();
    };
    fat_dir_index_enabled = true;
    std::string indexed = fill();
    c.image.write_bytes(0, start);
    fat_dir_index_enabled = false;
    std::string walked = fill();
    fat_dir_index_enabled = true;
    EXPECT_EQ(indexed, walked);
    EXPECT_TRUE(fsck_clean(c.image));
}

// A slot the index believes free is read back before a new set goes there:
// an entry written behind the library's back is never written over.
TEST(FatDirIndexReadBack, AnEntryWrittenBehindItsBackIsNeverWrittenOver)
{
    card_fixture c(fat32_layout(40 * MiB, 1));
    ASSERT_NE(c.mount(), nullptr);
    dir_ptr root = open_dir(c.vol, root_entry());
    fat_dirent first;
    quietly([&] { ASSERT_EQ(fat_file_create(root.get(), "FIRST.TXT", &first), 1); });
    ASSERT_TRUE(fat_dir_index_holds(root.get()));
    // Entries in the rest of the root's first cluster, where the next set
    // would go.
    const uint64_t from = first.entry_offset + FAT_SLOT_BYTES;
    const uint64_t cluster_end = fat_cluster_to_offset(c.vol, c.vol->root_cluster) + 512;
    std::vector<uint8_t> behind(cluster_end - from, 0);
    for (size_t at = 0; at < behind.size(); at += FAT_SLOT_BYTES) {
        std::string name11 = "BEHIND" + std::to_string(10 + at / FAT_SLOT_BYTES) + "TXT";
        std::copy(name11.begin(), name11.end(), behind.begin() + static_cast<long>(at));
        behind[at + 11] = 0x20;
    }
    c.image.write_bytes(from, behind);
    fat_dirent second;
    uint8_t made = 0;
    quietly([&] { made = fat_file_create(root.get(), "SECOND.TXT", &second); });
    EXPECT_EQ(c.image.read_bytes(from, behind.size()), behind)
        << "create gave " << int{made} << " at " << second.entry_offset;
    root.reset();
    c.unmount();
}

INSTANTIATE_TEST_SUITE_P(Places, FatDirIndex,
                         testing::Values(place{"fat16_root", false, "/"},
                                         place{"fat32_root", true, "/"},
                                         place{"fat32_subdir", true, "/d"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
