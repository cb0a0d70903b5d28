// The directory walk and fat_entry_decode list every directory alike: names
// that mtools writes, and crafted slots, well formed and broken, drawn at
// random over directories of several clusters and the FAT16 fixed root.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/tests/entry_slots.h"
#include "test_support/card_fixture.h"
#include "test_support/dir_listings.h"
#include "test_support/test_seed.h"

using namespace testlib;
using namespace entry_slots;

namespace {

class FatDirListingAgreement : public testing::TestWithParam<int> {
protected:
    // 512-byte clusters: 16 slots each, so entry sets straddle clusters.
    card_layout layout() const
    {
        return GetParam() == 16 ? fat16_layout(8 * MiB, 1, 512) : fat32_layout(40 * MiB, 1);
    }
};

// Lists the directory both ways; the listings must agree, every read must
// succeed, and the walk must have seen `expected` entries (-1: any number).
void expect_agreement(fat_volume* vol, const fat_dirent& dir, int expected = -1)
{
    dir_ptr handle = open_dir(vol, dir);
    ASSERT_NE(handle, nullptr);
    dir_listings::listing walked = dir_listings::by_walk(handle.get(), 100000);
    dir_listings::listing decoded = dir_listings::by_decoder(vol, dir, 100000);
    EXPECT_TRUE(decoded.every_read_done);
    EXPECT_EQ(dir_listings::difference(walked, decoded), "");
    if (expected >= 0) {
        EXPECT_EQ(walked.entries.size(), static_cast<size_t>(expected));
    }
}

uint8_t checksum_of(std::string_view name11)
{
    return fat_short_name_checksum(reinterpret_cast<const uint8_t*>(name11.data()));
}

// An 8.3 name whose checksum is 0, so a long-name run carries 0.
std::string name_with_zero_checksum()
{
    std::string name = "ZERO    BIN";
    for (char a = 'A'; a <= 'Z'; ++a)
        for (char b = 'A'; b <= 'Z'; ++b) {
            name[4] = a;
            name[5] = b;
            if (checksum_of(name) == 0)
                return name;
        }
    ADD_FAILURE() << "no name with checksum 0";
    return name;
}

// Directory slots drawn at random: entry sets as a writer makes them, and
// sets broken the ways a card meets them (parts missing, doubled or out of
// order, a checksum of 0 or of another name, free or deleted slots
// between), among free, deleted and lone long slots.
class slot_source {
public:
    explicit slot_source(uint32_t seed) : rng_(seed) {}

    std::vector<slot> draw(size_t count)
    {
        std::vector<slot> out;
        while (out.size() < count) {
            switch (pick(10)) {
            case 0: out.push_back(slot{}); break;
            case 1: out.push_back(deleted()); break;
            case 2: out.push_back(long_slot(sequence(), any_checksum(), text(14))); break;
            default: append_set(out); break;
            }
        }
        out.resize(count);
        return out;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    std::string text(unsigned max_length)
    {
        static const std::string chars = "aZ0~. _-e\xE9";
        std::string t;
        for (unsigned n = pick(max_length + 1); t.size() < n;)
            t += chars[pick(chars.size())];
        return t;
    }

    slot short_entry()
    {
        static const std::string names[] = {"FILE    TXT", "LONGNA~1BIN",
                                            "A          ", "\005BC     TXT",
                                            "AB CD   TXT", name_with_zero_checksum()};
        return short_slot(names[pick(std::size(names))], pick(2) ? 0x20 : 0x10,
                          static_cast<uint8_t>(pick(4) * 8), pick(100), pick(5000));
    }

    slot deleted()
    {
        slot s = pick(2) ? short_entry() : long_slot(0x41, any_checksum(), text(13));
        s[0] = 0xE5;
        return s;
    }

    uint8_t sequence()
    {
        static const uint8_t values[] = {0, 1, 2, 3, 4, 0x41, 0x42, 0x43, 0x63, 0x7F};
        return values[pick(std::size(values))];
    }

    uint8_t any_checksum() { return pick(3) == 0 ? 0 : static_cast<uint8_t>(pick(256)); }

    void append_set(std::vector<slot>& out)
    {
        slot ending = short_entry();
        uint8_t sum = pick(4) ? fat_short_name_checksum(ending.data()) : any_checksum();
        std::vector<slot> parts = long_slots(text(45), sum);
        if (!parts.empty() && pick(3) == 0)
            mangle(parts);
        out.insert(out.end(), parts.begin(), parts.end());
        out.push_back(ending);
    }

    void mangle(std::vector<slot>& parts)
    {
        auto i = static_cast<std::ptrdiff_t>(pick(parts.size()));
        switch (pick(5)) {
        case 0: parts.erase(parts.begin() + i); break;
        case 1: parts.insert(parts.begin() + i, parts[static_cast<size_t>(i)]); break;
        case 2: std::swap(parts[static_cast<size_t>(i)], parts.back()); break;
        case 3: parts[static_cast<size_t>(i)][13] = any_checksum(); break;
        case 4: parts.insert(parts.begin() + i, pick(2) ? slot{} : deleted()); break;
        }
    }

    std::mt19937 rng_;
};

// Device offsets of a directory's slots: the FAT16 fixed root, or the
// clusters of its chain.
std::vector<uint64_t> slot_offsets(card_fixture& c, const fat_dirent& dir)
{
    std::vector<uint64_t> offsets;
    if (dir.first_cluster == 0 && c.vol->part->type == PARTITION_TYPE_FAT16) {
        for (uint64_t at = c.vol->root_start; at < c.vol->data_start; at += 32)
            offsets.push_back(at);
        return offsets;
    }
    uint32_t first = dir.first_cluster ? dir.first_cluster : c.vol->root_cluster;
    for (uint32_t cluster : c.chain(first))
        for (uint32_t at = 0; at < c.vol->bytes_per_cluster; at += 32)
            offsets.push_back(fat_cluster_to_offset(c.vol, cluster) + at);
    return offsets;
}

// Writes the slots at their offsets, each run of adjacent ones at once.
void write_slots(card_fixture& c, const std::vector<uint64_t>& offsets,
                 const std::vector<slot>& slots)
{
    std::vector<uint8_t> run;
    for (size_t i = 0; i < slots.size(); ++i) {
        run.insert(run.end(), slots[i].begin(), slots[i].end());
        if (i + 1 == slots.size() || offsets[i + 1] != offsets[i] + 32) {
            c.image.write_bytes(offsets[i] + 32 - run.size(), run);
            run.clear();
        }
    }
}

}  // namespace

TEST_P(FatDirListingAgreement, NamesWrittenByMtools)
{
    const std::string forty = "a_very_long_file_name_of_forty_chars.bin";
    card_fixture c(layout());
    c.image.put_files("", {{"readme.txt", 1},
                           {"UPPER.TXT", 1},
                           {"Mixed Case.txt", 1},
                           {forty, 1},
                           {"exactly_thirty_one_characters.x", 0},
                           {"thirteen_char", 0},
                           {"twenty_six_characters_long", 0},
                           {"gone.txt", 0},
                           {"a.b.c.d", 0},
                           {"  lead.txt", 0}});
    c.image.make_dir("/sub");
    std::vector<std::pair<std::string, size_t>> many;
    many.reserve(40);
    for (int i = 0; i < 40; ++i)  // two and three slots each: sets straddle clusters
        many.push_back({"recording_" + std::to_string(1000 + i * 37) + (i % 3 ? ".mp4" : ""), 0});
    c.image.put_files("/sub", many);
    ASSERT_EQ(c.image.mtools("mdel", "::/gone.txt ::/sub/recording_1037.mp4").status, 0);
    ASSERT_NE(c.mount(), nullptr);

    expect_agreement(c.vol, root_entry(), 10);
    expect_agreement(c.vol, c.entry("/sub"), 2 + 39);
}

TEST_P(FatDirListingAgreement, RandomCraftedSlots)
{
    card_fixture c(layout());
    c.image.make_dir("/d");
    std::vector<std::pair<std::string, size_t>> files;
    files.reserve(60);
    for (int i = 0; i < 60; ++i)  // with "." and "..": four clusters
        files.push_back({"F" + std::to_string(10 + i) + ".TXT", 0});
    c.image.put_files("/d", files);
    ASSERT_NE(c.mount(), nullptr);

    // 150 seeds from the first.
    const uint32_t first = testlib::test_seed("FatDirListingAgreement.RandomCraftedSlots");
    for (const fat_dirent& dir : {root_entry(), c.entry("/d")}) {
        std::vector<uint64_t> offsets = slot_offsets(c, dir);
        ASSERT_GE(offsets.size(), 16u);
        for (uint32_t seed = first; seed < first + 150; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            write_slots(c, offsets, slot_source(seed).draw(offsets.size()));
            expect_agreement(c.vol, dir);
            if (HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fat, FatDirListingAgreement, testing::Values(16, 32),
                         [](const auto& p) { return "Fat" + std::to_string(p.param); });
