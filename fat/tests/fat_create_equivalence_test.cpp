// fat_file_create against the same steps taken with the public directory
// functions: list from the handle's position for the name in its stored
// form, in the long name and in the 8.3 name, without regard to case; then
// search for free slots and write the entry set under the first 8.3 name
// that no entry of the directory has. Both run on
// identical in-memory images of crafted directory layouts; the result, the
// entry, the handle's position, the printed lines and every byte of the
// volume afterwards must agree. Guards any faster way of creating.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/tests/entry_slots.h"
#include "test_support/card_fixture.h"
#include "test_support/card_image.h"
#include "test_support/output.h"
#include "test_support/test_device.h"

using namespace testlib;
using namespace entry_slots;

namespace {

// Directory geometries. Small: 512-byte clusters and a 64-slot fixed root,
// read a cluster or a sector at a time. Wide: 8 KiB clusters and a 512-slot
// fixed root, read 4 KiB at a time. Shifted: the same, 1536 bytes off 4 KiB
// boundaries, so a cluster is read 512 bytes at a time up to a boundary.
enum geometry : unsigned { SMALL = 1, WIDE = 2, SHIFTED = 4 };
constexpr unsigned ANY_WIDE = WIDE | SHIFTED;
int slots_per_cluster(geometry g)
{
    return g == SMALL ? 16 : 256;
}
int fixed_root_slots(geometry g)
{
    return g == SMALL ? 64 : 512;
}
constexpr size_t NAME_CHARS = 31;  // names are stored cut to this
constexpr int END = 0;             // as the end of a slot range: the directory's end

// ---- The reference: listing, then slot search and entry write.

// The short entry of the set a listed entry starts: the first slot from its
// offset that is not a long entry.
slot short_entry_of(const fat_volume* vol, const fat_dirent& e)
{
    slot s{};
    for (uint64_t at = e.entry_offset; at; at = fat_dir_next_slot(vol, at).value) {
        EXPECT_TRUE(vol->part->read(at, s.data(), 32));
        if (s[11] != 0x0F)
            break;
    }
    return s;
}

std::string short_name_of(const fat_volume* vol, const fat_dirent& e)
{
    slot s = short_entry_of(vol, e);
    fat_dirent decoded;
    fat_decode_short_name(s.data(), 0, decoded);
    return decoded.name;
}

// The stored 8.3 names of the whole directory, upper-cased.
std::set<std::string> short_names_in(const fat_dir_handle* dir)
{
    fat_dir_handle own = *dir;
    fat_dir_rewind(&own);
    std::set<std::string> taken;
    for (const fat_dirent& e : list(&own)) {
        slot s = short_entry_of(dir->vol, e);
        std::string name(s.begin(), s.begin() + 11);
        for (char& c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        taken.insert(name);
    }
    return taken;
}

uint8_t reference_create(fat_dir_handle* dir, const char* name, fat_dirent* entry)
{
    if (!fat_name_is_valid(name))
        return 0;
    fat_dirent e;
    while (fat_dir_read(dir, &e)) {
        if (strncasecmp(e.name, name, NAME_CHARS) == 0 ||
            strncasecmp(short_name_of(dir->vol, e).c_str(), name, NAME_CHARS) == 0) {
            *entry = e;
            fat_dir_rewind(dir);
            return 2;
        }
    }
    std::set<std::string> taken = short_names_in(dir);
    *entry = fat_dirent{};
    memcpy(entry->name, name, strnlen(name, NAME_CHARS));
    unsigned tail = 0;
    for (;; ++tail) {
        slot s = fat_make_short_entry(*entry, tail);
        std::string short_name(s.begin(), s.begin() + 11);
        for (char& c : short_name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (!taken.count(short_name))
            break;
    }
    entry->entry_offset = fat_find_entry_slot(dir->vol, dir, entry->name);
    if (entry->entry_offset == 0)
        return 0;
    return fat_entry_write_with(dir->vol, entry, {.tail = tail}) == fat_status::ok ? 1 : 0;
}

// ---- Directory layouts.

struct dir_kind {
    const char* name;
    int fat_bits;
    bool subdir;  // "/d", made by mtools; else the root
};

bool fixed_root(const dir_kind& k)
{
    return k.fat_bits == 16 && !k.subdir;
}

void PrintTo(const dir_kind& k, std::ostream* os)
{
    *os << k.name;
}

slot used_slot(int i)
{
    char name[32];
    snprintf(name, sizeof name, "U%03d    TXT", i % 1000);
    return short_slot(name);
}

// The slots of a directory as a case lays them out. Indices run on across
// the chain's clusters or through the fixed root region; a negative index
// counts from the directory's end, and so does the end of a range when it
// is 0 or less. Slots left alone hold 0x00.
class dir_slots {
public:
    // offsets: each slot's device offset; region_slots: slots per cluster,
    // or in the fixed root.
    dir_slots(std::vector<uint64_t> offsets, int region_slots)
        : slots_(offsets.size(), slot{}), offsets_(std::move(offsets)), region_slots_(region_slots)
    {
    }

    int total() const { return static_cast<int>(slots_.size()); }
    // The k-th slot (k >= 1) past the first that starts a device block of
    // `bytes`: where a read of that size begins.
    int block_start(uint64_t bytes, int k) const
    {
        for (int i = 1; i < total(); ++i)
            if (offsets_[static_cast<size_t>(i)] % bytes == 0 && --k == 0)
                return i;
        ADD_FAILURE() << "no block of " << bytes << " bytes starts in the directory";
        return 1;
    }
    // The first slot of the k-th cluster after the first; in the fixed
    // root, which has none, the middle of the region.
    int cluster_start(int k) const
    {
        return region_slots_ < total() ? k * region_slots_ : total() / 2;
    }
    void set(int i, const slot& s) { slots_.at(static_cast<size_t>(from_end(i))) = s; }
    // Distinct 8.3 entries, one slot each.
    void used(int from, int to)
    {
        each(from, to, [&](int i) { set(i, used_slot(i)); });
    }
    void deleted(int from, int to)
    {
        each(from, to, [&](int i) {
            slot s = used_slot(i);
            s[0] = 0xE5;
            set(i, s);
        });
    }
    void zero(int from, int to)
    {
        each(from, to, [&](int i) { set(i, slot{}); });
    }
    // Long entries for `long_name`, then the 8.3 entry `name11`, from slot i;
    // `checksum_skew` spoils the checksum the long entries carry.
    void entry_set(int i, std::string_view long_name, std::string_view name11,
                   uint8_t checksum_skew = 0)
    {
        slot s = short_slot(name11);
        uint8_t sum = static_cast<uint8_t>(fat_short_name_checksum(s.data()) + checksum_skew);
        i = from_end(i);
        for (const slot& l : long_slots(long_name, sum))
            set(i++, l);
        set(i, s);
    }
    // Long entries whose short entry is missing.
    void orphan(int i, std::string_view long_name)
    {
        i = from_end(i);
        for (const slot& l : long_slots(long_name, 0x5A))
            set(i++, l);
    }
    const slot& operator[](int i) const { return slots_.at(static_cast<size_t>(i)); }

private:
    int from_end(int i) const { return i < 0 ? total() + i : i; }
    template <class F>
    void each(int from, int to, F f)
    {
        from = from_end(from);
        to = to <= 0 ? total() + to : to;
        for (int i = from; i < to; ++i)
            f(i);
    }
    std::vector<slot> slots_;
    std::vector<uint64_t> offsets_;
    int region_slots_;
};

struct create_case {
    std::string what;
    int clusters;                            // chain length (the fixed root has 64 slots)
    std::function<void(dir_slots&)> layout;  // from slot 2 on
    std::string name;
    int want;              // fat_file_create's result in a chain
    int want_fixed;        // and in the FAT16 fixed root
    int reads_before = 0;  // fat_dir_read calls on the handle before creating
    bool head = true;  // slots 0 and 1 in use: "." and ".." of a subdirectory, two files in a root
    unsigned geometries = SMALL;
};

const std::string LONG40 = "forty_character_name_for_the_cut_tests.x";  // stored: its first 31
const std::string NAME13 = "thirteen_char";
const std::string NAME14 = "fourteen_chars";
const std::string NAME26 = "twenty_six_characters_long";
const std::string NAME27 = "twenty_seven_characters_abc";
const std::string NAME44 = "a_name_longer_than_thirty_one_characters.avi";

// ---- Layouts where a walk's shortcuts could go wrong: names told apart
// before they are assembled, reads of 4 KiB or 512 bytes, runs of free slots
// passed over by their first bytes.

// A long-name set crafted part by part, then its 8.3 entry, from slot i.
// Parts are (sequence, characters); 0xE5 stands for a deleted slot.
void crafted_set(dir_slots& d, int i, const std::vector<std::pair<uint8_t, std::string>>& parts,
                 std::string_view name11)
{
    slot s = short_slot(name11);
    uint8_t sum = fat_short_name_checksum(s.data());
    for (const auto& [seq, chars] : parts) {
        slot l = long_slot(seq, sum, chars);
        if (seq == 0xE5) {
            l = used_slot(i);
            l[0] = 0xE5;
        }
        d.set(i++, l);
    }
    d.set(i, s);
}

void add_name_check_cases(std::vector<create_case>& all)
{
    const unsigned any = SMALL | ANY_WIDE;
    auto with_set = [](const std::string& long_name, const std::string& name11) {
        return [=](dir_slots& d) {
            d.used(2, 10);
            d.entry_set(3, long_name, name11);
        };
    };
    auto with_parts = [](const std::vector<std::pair<uint8_t, std::string>>& parts) {
        return [=](dir_slots& d) {
            d.used(2, 12);
            crafted_set(d, 3, parts, "CRAFTE~1TXT");
        };
    };
    const std::string CUT31 = NAME44.substr(0, 31);
    std::string upper44 = NAME44;
    for (char& c : upper44)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string last_kept_differs = NAME44, first_cut_differs = NAME44;
    last_kept_differs[30] = '#';
    first_cut_differs[31] = '#';
    const std::string NAME39 = NAME44.substr(0, 39);  // three whole parts
    struct named {
        std::string what;
        std::function<void(dir_slots&)> layout;
        std::string name;
        int want;
    };
    const std::vector<named> table = {
        // Names of more than 31 characters are compared cut to 31.
        {"stored cut to 31, name longer", with_set(CUT31, "A_NAME~1AVI"), NAME44, 2},
        {"stored whole, name cut to 31 plus other characters", with_set(NAME44, "A_NAME~1AVI"),
         CUT31 + "zzz", 2},
        {"stored whole, name differs in the 31st character", with_set(NAME44, "A_NAME~1AVI"),
         last_kept_differs, 1},
        {"stored whole, name differs in the 32nd character", with_set(NAME44, "A_NAME~1AVI"),
         first_cut_differs, 2},
        {"stored whole, name differs in case only", with_set(NAME44, "A_NAME~1AVI"), upper44, 2},
        {"stored with three whole parts, name cut to 31", with_set(NAME39, "A_NAME~1AVI"), CUT31,
         2},
        {"stored with three whole parts, name of 39", with_set(NAME39, "A_NAME~1AVI"), NAME39, 2},
        {"stored with three whole parts, name of 30", with_set(NAME39, "A_NAME~1AVI"),
         NAME44.substr(0, 30), 1},
        // Same first character, a later one differs.
        {"long name, first part differs late", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "a_long_filX_name.dat", 1},
        {"long name, last character differs", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "a_long_file_name.dax", 1},
        {"long name, one character more", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "a_long_file_name.data", 1},
        {"long name, one character less", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "a_long_file_name.da", 1},
        {"long name of 13, name of 14", with_set(NAME13, "THIRTE~1   "), NAME13 + "x", 1},
        {"long name of 14, name of 13", with_set(NAME14, "FOURTE~1   "), NAME14.substr(0, 13), 1},
        // Only by ASCII case.
        {"long name, all upper case", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "A_LONG_FILE_NAME.DAT", 2},
        {"long name, second part upper case", with_set("a_long_file_name.dat", "A_LONG~1DAT"),
         "a_long_file_NAME.DAT", 2},
        {"long name upper case, name lower", with_set("A_LONG_FILE_NAME.DAT", "A_LONG~1DAT"),
         "a_long_file_name.dat", 2},
        {"8.3 entry only, name in lower case",
         [](dir_slots& d) {
             d.used(2, 10);
             d.set(6, short_slot("SHORT   TXT"));
         },
         "short.txt", 2},
        {"8.3 entry only, name in mixed case",
         [](dir_slots& d) {
             d.used(2, 10);
             d.set(6, short_slot("SHORT   TXT"));
         },
         "Short.Txt", 2},
        // Two parts with one sequence number: the later one's characters.
        {"duplicated part, the later one's name",
         with_parts({{0x42, ".txt"}, {1, "first_variant"}, {1, "other_variant"}}),
         "other_variant.txt", 2},
        {"duplicated part, the earlier one's name",
         with_parts({{0x42, ".txt"}, {1, "first_variant"}, {1, "other_variant"}}),
         "first_variant.txt", 1},
        {"duplicated part in the other order, the later one's",
         with_parts({{0x42, ".txt"}, {1, "other_variant"}, {1, "first_variant"}}),
         "first_variant.txt", 2},
        {"duplicated part in the other order, the earlier one's",
         with_parts({{0x42, ".txt"}, {1, "other_variant"}, {1, "first_variant"}}),
         "other_variant.txt", 1},
        {"duplicated part, a shorter later one",
         with_parts({{0x42, ".txt"}, {1, "first_variant"}, {1, "short"}}), "short", 2},
        {"duplicated part, a shorter earlier one",
         with_parts({{0x42, ".txt"}, {1, "short"}, {1, "first_variant"}}), "first_variant.txt", 2},
        {"duplicated part, a shorter earlier one, its name",
         with_parts({{0x42, ".txt"}, {1, "short"}, {1, "first_variant"}}), "short", 1},
        {"duplicated last part, the later one's",
         with_parts({{0x42, ".txt"}, {0x42, ".dat"}, {1, "first_variant"}}), "first_variant.dat",
         2},
        {"duplicated last part, the earlier one's",
         with_parts({{0x42, ".txt"}, {0x42, ".dat"}, {1, "first_variant"}}), "first_variant.txt",
         1},
        {"duplicated fourth part",
         with_parts({{0x44, "last"},
                     {0x44, "other"},
                     {3, "e_thirty_one_"},
                     {2, "longer_than_t"},
                     {1, "a_name_that_i"}}),
         "a_name_that_ilonger_than_te_thirty_one_", 2},
        // A deleted slot between the parts ends the set: what follows it
        // names the entry.
        {"deleted slot between the parts, whole name",
         with_parts({{0x42, "en.txt"}, {0xE5, ""}, {1, "deleted_betwe"}}), "deleted_between.txt",
         1},
        {"deleted slot between the parts, the first part",
         with_parts({{0x42, "en.txt"}, {0xE5, ""}, {1, "deleted_betwe"}}), "deleted_betwe", 2},
        {"deleted slot before the 8.3 entry",
         with_parts({{0x42, "en.txt"}, {1, "deleted_betwe"}, {0xE5, ""}}), "deleted_between.txt",
         1},
        {"deleted slot before the 8.3 entry, its 8.3 name",
         with_parts({{0x42, "en.txt"}, {1, "deleted_betwe"}, {0xE5, ""}}), "CRAFTE~1.TXT", 2},
        {"parts out of order", with_parts({{1, "a_long_file_n"}, {0x42, "ame.dat"}}),
         "a_long_file_name.dat", 2},
        {"a part missing", with_parts({{0x43, "x"}, {1, "a_long_file_n"}}), "a_long_file_n", 2},
    };
    for (const named& n : table)
        all.push_back({n.what, 1, n.layout, n.name, n.want, n.want, 0, true, any});
}

// Long-name sets whose parts lie on both sides of a read's or a cluster's
// boundary: 1, 2 or 3 of the four slots before it.
void add_read_boundary_cases(std::vector<create_case>& all)
{
    struct boundary {
        std::string what;
        int (*at)(const dir_slots&);
        int clusters;
        unsigned geometries;
    };
    const boundary boundaries[] = {
        {"a 4 KiB boundary", [](const dir_slots& d) { return d.block_start(4096, 1); }, 1,
         ANY_WIDE},
        {"a 512-byte boundary", [](const dir_slots& d) { return d.block_start(512, 1); }, 2,
         SMALL | ANY_WIDE},
        {"a cluster boundary", [](const dir_slots& d) { return d.cluster_start(1); }, 2,
         SMALL | ANY_WIDE},
    };
    const std::pair<std::string, int> names[] = {
        {NAME27, 2},
        {"TWENTY_seven_characters_ABC", 2},
        {"twenty_seven_characters_abd", 1},  // differs in the last part
        {"xwenty_seven_characters_abc", 1},  // in the first
        {NAME26, 1},
    };
    for (const boundary& b : boundaries) {
        for (int before = 1; before <= 3; ++before) {
            auto layout = [b, before](dir_slots& d) {
                d.used(2, END);
                d.zero(-8, END);  // room for a new set
                d.entry_set(b.at(d) - before, NAME27, "TWENTY~1   ");
            };
            for (const auto& [name, want] : names)
                all.push_back(
                    {"set with " + std::to_string(before) + " of 4 slots before " + b.what,
                     b.clusters, layout, name, want, want, 0, true, b.geometries});
        }
    }
}

// Never-used slots (0x00) followed by entries in the same read: runs of 1
// to 9, so that the entry after them comes at, and just after, each place
// where four first bytes are looked at together; also runs that reach a
// read's end or go on into the next.
void add_never_used_cases(std::vector<create_case>& all)
{
    // Where a run of `run` slots starts.
    struct start {
        std::string what;
        int (*at)(const dir_slots&, int run);
        unsigned geometries;
        int clusters = 1;
    };
    const start starts[] = {
        {"inside a read", [](const dir_slots& d, int) { return d.block_start(4096, 1) + 8; },
         ANY_WIDE},
        {"from a read's first slot", [](const dir_slots& d, int) { return d.block_start(4096, 1); },
         ANY_WIDE},
        {"inside a 512-byte read", [](const dir_slots&, int) { return 3; }, SMALL | ANY_WIDE},
        {"up to a read's end",
         [](const dir_slots& d, int run) { return d.block_start(4096, 1) - run; }, ANY_WIDE},
        {"up to a 512-byte read's end",
         [](const dir_slots& d, int run) { return d.block_start(512, 1) - run; }, SMALL | ANY_WIDE,
         2},
    };
    for (const start& s : starts) {
        for (int run : {1, 2, 3, 4, 5, 6, 8, 9}) {
            auto layout = [s, run](dir_slots& d) {
                d.used(2, END);
                d.zero(-6, END);  // room for a new set of five
                int z = s.at(d, run);
                d.zero(z, z + run);
                d.entry_set(z + run, "after_the_markers.txt", "AFTER_~1TXT");
            };
            std::string what = std::to_string(run) + " never-used slots " + s.what + ", then ";
            all.push_back({what + "the name", s.clusters, layout, "after_the_markers.txt", 2, 2, 0,
                           true, s.geometries});
            all.push_back({what + "its 8.3 name", s.clusters, layout, "AFTER_~1.TXT", 2, 2, 0, true,
                           s.geometries});
            // A new set of five slots fits where the run is that long, else
            // at the end.
            all.push_back(
                {what + "a new set", s.clusters, layout, NAME44, 1, 1, 0, true, s.geometries});
        }
    }
    auto mixed = [](dir_slots& d) {
        d.used(2, END);
        d.zero(-6, END);
        int z = d.block_start(4096, 1) - 3;
        d.zero(z, z + 2);
        d.deleted(z + 2, z + 3);
        d.zero(z + 3, z + 8);
        d.deleted(z + 8, z + 9);
        d.zero(z + 9, z + 10);
        d.set(z + 10, short_slot("MIXED   TXT"));
    };
    all.push_back({"never-used and deleted slots across a read, then the entry", 1, mixed,
                   "mixed.txt", 2, 2, 0, true, ANY_WIDE});
    all.push_back({"never-used and deleted slots across a read, a new set", 1, mixed, NAME44, 1, 1,
                   0, true, ANY_WIDE});
}

// A cluster or a read whose one used slot is its last: found there, and
// never taken for part of the free runs on either side of it.
void add_lone_used_slot_cases(std::vector<create_case>& all)
{
    struct place {
        std::string what;
        int (*at)(const dir_slots&);
        int clusters;
        unsigned geometries;
    };
    const place places[] = {
        {"a cluster", [](const dir_slots& d) { return d.cluster_start(1) - 1; }, 2,
         SMALL | ANY_WIDE},
        {"a 4 KiB read", [](const dir_slots& d) { return d.block_start(4096, 1) - 1; }, 1,
         ANY_WIDE},
        {"a 512-byte read", [](const dir_slots& d) { return d.block_start(512, 1) - 1; }, 2,
         SMALL | ANY_WIDE},
        {"the directory", [](const dir_slots& d) { return d.total() - 1; }, 2, SMALL | ANY_WIDE},
    };
    for (const place& p : places) {
        auto alone = [p](dir_slots& d) {
            d.zero(2, END);
            d.set(p.at(d), short_slot("LONE    TXT"));
        };
        all.push_back({"the one used slot is the last of " + p.what, p.clusters, alone, "lone.txt",
                       2, 2, 0, true, p.geometries});
        all.push_back({"the one used slot is the last of " + p.what + ", a new set", p.clusters,
                       alone, NAME14, 1, 1, 0, true, p.geometries});
        // Two free slots either side of it; a set of three fits only in
        // the room left at the directory's end.
        auto between = [p](dir_slots& d) {
            d.used(2, END);
            int x = p.at(d);
            d.zero(x - 2, x);
            if (x + 3 <= d.total())
                d.zero(x + 1, x + 3);
            d.set(x, short_slot("LONE    TXT"));
        };
        all.push_back({"lone used slot ending " + p.what + " between free pairs, a new set of 3",
                       p.clusters, between, NAME14, 1, 0, 0, true, p.geometries});
        all.push_back({"lone used slot ending " + p.what + " between free pairs, its name",
                       p.clusters, between, "lone.txt", 2, 2, 0, true, p.geometries});
    }
}

std::vector<create_case> cases()
{
    auto packed = [](dir_slots& d) { d.used(2, 10); };
    auto with_short = [](uint8_t case_flags) {
        return [case_flags](dir_slots& d) {
            d.used(2, 7);
            d.set(4, short_slot("TEST7   AVI", 0x20, case_flags));
        };
    };
    // 0x05 stands for a first character 0xE5; a blank base reads as ".EXT".
    auto with_short_name = [](std::string_view name11) {
        return [name11](dir_slots& d) {
            d.used(2, 7);
            d.set(4, short_slot(name11));
        };
    };
    auto with_long = [](dir_slots& d) {
        d.used(2, 8);
        d.entry_set(3, "a_long_file_name.dat", "A_LONG~1DAT");
    };
    auto with_long40 = [](dir_slots& d) {
        d.used(2, 10);
        d.entry_set(3, LONG40, "FORTY_~1X  ");  // four long entries
    };
    // Deleted runs of 1, 2, 3 and 4 slots starting at `at`, the rest in use.
    auto deleted_runs = [](int at) {
        return [at](dir_slots& d) {
            d.used(2, END);
            d.deleted(at, at + 1);
            d.deleted(at + 2, at + 4);
            d.deleted(at + 5, at + 8);
            d.deleted(at + 9, at + 13);
        };
    };
    auto first_runs = deleted_runs(3);   // 3 | 5-6 | 8-10 | 12-15
    auto later_runs = deleted_runs(19);  // the same in the second cluster
    auto straddle_deleted = [](dir_slots& d) {
        d.used(2, 32);
        d.deleted(14, 18);
    };
    auto straddle_zero = [](dir_slots& d) {
        d.used(2, 32);
        d.zero(14, 18);
    };
    // 0x00 in the first cluster's trailing free run, entries after it.
    auto markers_then_entries = [](dir_slots& d) {
        d.used(2, END);
        d.zero(13, 16);
        d.deleted(28, 32);
    };
    auto mixed_markers_then_entries = [](dir_slots& d) {
        d.used(2, END);
        d.zero(13, 14);
        d.deleted(14, 15);
        d.zero(15, 16);
        d.deleted(28, 32);
    };
    auto markers_then_name = [](dir_slots& d) {
        d.used(2, END);
        d.zero(13, 16);
        d.entry_set(20, "after_the_markers.txt", "AFTER_~1TXT");
    };
    auto markers_then_full = [](dir_slots& d) {
        d.used(2, END);
        d.zero(14, 16);
    };
    auto full = [](dir_slots& d) { d.used(2, END); };
    auto full_but_last = [](dir_slots& d) {
        d.used(2, END);
        d.zero(-1, END);
    };
    auto in_last_slot = [](dir_slots& d) {
        d.used(2, END);
        d.entry_set(-3, "last_in_dir.txt", "LAST_I~1TXT");
    };
    auto across_boundary = [](dir_slots& d) {
        d.used(2, END);
        d.entry_set(14, "across_the_edge.txt", "ACROSS~1TXT");
    };
    auto handle_set = [](dir_slots& d) {
        d.used(2, 10);
        d.entry_set(2, "handle_test.txt", "HANDLE~1TXT");  // slots 2-4
    };
    // The set at 5-7 and a deleted run at 9-11 in the first cluster; twelve
    // reads take the handle into the second cluster.
    auto handle_far = [](dir_slots& d) {
        d.used(2, 20);
        d.entry_set(5, "handle_test.txt", "HANDLE~1TXT");
        d.deleted(9, 12);
    };
    // The 8.3 names a new handle_test.txt would get first.
    auto taken_forms = [](dir_slots& d) {
        d.used(2, 8);
        d.set(4, short_slot("HANDLE00TXT"));
        d.set(6, short_slot("handle~1txt"));
    };
    // The name itself and one of its 8.3 forms, both before the handle.
    auto taken_behind = [](dir_slots& d) {
        d.used(2, 10);
        d.entry_set(2, "handle_test.txt", "HANDLE~1TXT");  // slots 2-4
        d.set(6, short_slot("HANDLE00TXT"));
    };
    auto orphan_then_deleted = [](dir_slots& d) {
        d.used(2, 10);
        d.orphan(3, "orphan_name.txt");
        d.deleted(5, 6);
    };
    auto orphan_then_short = [](dir_slots& d) {
        d.used(2, 10);
        d.orphan(3, "orphan_name.txt");  // U005 follows, with another checksum
    };
    auto bad_checksum = [](dir_slots& d) {
        d.used(2, 10);
        d.entry_set(3, "with_bad_checksum.txt", "WITH_B~1TXT", 1);
    };
    auto deleted_set = [](dir_slots& d) {
        d.used(2, 10);
        d.entry_set(3, "deleted_name.txt", "DELETE~1TXT");
        d.deleted(3, 6);
    };

    std::vector<create_case> all{
        {"empty directory", 1, [](dir_slots&) {}, "test0.avi", 1, 1, 0, false},
        {"empty directory, longest name", 1, [](dir_slots&) {}, NAME44, 1, 1, 0, false},
        {"entries, no free slot before the end marker", 1, packed, "test0.avi", 1, 1},
        {"8.3 entry", 1, with_short(0), "TEST7.AVI", 2, 2},
        {"8.3 entry, name differs in case", 1, with_short(0), "test7.avi", 2, 2},
        {"8.3 entry with lower-case flags", 1, with_short(0x18), "test7.avi", 2, 2},
        {"8.3 entry with lower-case flags, upper-case name", 1, with_short(0x18), "TEST7.AVI", 2,
         2},
        {"8.3 entry with a lower-case base only", 1, with_short(0x08), "test7.AVI", 2, 2},
        {"8.3 entry with a lower-case extension only", 1, with_short(0x10), "TEST7.avi", 2, 2},
        // clang-format off
        {"8.3 entry starting with 0x05", 1, with_short_name("\x05" "EST7   AVI"),
         "\xE5" "EST7.AVI", 2, 2},
        {"8.3 entry starting with 0x05, name with 0x05", 1, with_short_name("\x05" "EST7   AVI"),
         "\x05" "EST7.AVI", 1, 1},
        // clang-format on
        {"8.3 entry with a blank base", 1, with_short_name("        TXT"), ".TXT", 2, 2},
        {"8.3 entry with a 0 byte in its base", 1,
         with_short_name(std::string_view("TE\0T7   AVI", 11)), "TE", 2, 2},
        {"8.3 entry with a 0 byte in its extension", 1,
         with_short_name(std::string_view("TEST7   A\0I", 11)), "TEST7.A", 2, 2},
        {"8.3 entry, name one character longer", 1, with_short(0), "TEST7.AVIX", 1, 1},
        {"8.3 entry, name one character shorter", 1, with_short(0), "TEST7.AV", 1, 1},
        {"long name", 1, with_long, "a_long_file_name.dat", 2, 2},
        {"long name, differs in case", 1, with_long, "A_long_file_name.dat", 2, 2},
        {"long name, its 8.3 name", 1, with_long, "a_long~1.dat", 2, 2},
        {"derived 8.3 name and its first variant taken", 1, taken_forms, "handle_test.txt", 1, 1},
        {"8.3 names taken behind the handle", 1, taken_behind, "handle_test.txt", 1, 1, 5},
        {"long name stored cut, other ending", 1, with_long40, LONG40.substr(0, 31) + "_other_end",
         2, 2},
        {"long name stored cut, its 31 characters", 1, with_long40, LONG40.substr(0, 31), 2, 2},
        {"long name stored cut, 30 characters", 1, with_long40, LONG40.substr(0, 30), 1, 1},
        {"name in the last slot", 2, in_last_slot, "last_in_dir.txt", 2, 2},
        {"entry set across a cluster boundary", 2, across_boundary, "across_the_edge.txt", 2, 2},
        {"deleted runs, first cluster, 2 slots", 2, first_runs, "test0.avi", 1, 1},
        {"deleted runs, first cluster, 2 slots (13)", 2, first_runs, NAME13, 1, 1},
        {"deleted runs, first cluster, 3 slots (14)", 2, first_runs, NAME14, 1, 1},
        {"deleted runs, first cluster, 3 slots (26)", 2, first_runs, NAME26, 1, 1},
        {"deleted runs, first cluster, 4 slots (27)", 2, first_runs, NAME27, 1, 1},
        {"deleted runs, first cluster, 4 slots (44)", 2, first_runs, NAME44, 1, 1},
        {"deleted runs, later cluster, 2 slots", 3, later_runs, "test0.avi", 1, 1},
        {"deleted runs, later cluster, 3 slots", 3, later_runs, NAME14, 1, 1},
        {"deleted runs, later cluster, 4 slots", 3, later_runs, NAME27, 1, 1},
        {"deleted run across a boundary, 2 slots", 3, straddle_deleted, "test0.avi", 1, 1},
        {"deleted run across a boundary, 3 slots", 3, straddle_deleted, NAME14, 1, 1},
        {"free run of 0x00 across a boundary, 3 slots", 3, straddle_zero, NAME14, 1, 1},
        {"end markers, then entries, 2 slots", 2, markers_then_entries, "test0.avi", 1, 1},
        {"end markers, then entries, 4 slots", 2, markers_then_entries, NAME27, 1, 1},
        {"mixed end markers, then entries, 4 slots", 2, mixed_markers_then_entries, NAME44, 1, 1},
        {"end markers, then the name", 2, markers_then_name, "after_the_markers.txt", 2, 2},
        {"end markers, then a full cluster", 2, markers_then_full, NAME14, 1, 0},
        {"full, one cluster", 1, full, "test0.avi", 1, 0},
        {"full, two clusters", 2, full, NAME27, 1, 0},
        {"full but the last slot", 2, full_but_last, "test0.avi", 1, 0},
        {"handle after one read, name ahead", 2, handle_set, "handle_test.txt", 2, 2, 1},
        {"handle after two reads, name next", 2, handle_set, "handle_test.txt", 2, 2, 2},
        {"handle past the name", 2, handle_set, "handle_test.txt", 1, 1, 3},
        {"handle in the second cluster, name behind", 2, handle_far, "handle_test.txt", 1, 1, 12},
        {"handle after the last entry", 1, packed, "U005.TXT", 1, 1, 10},
        {"orphan long entries, then a deleted slot", 1, orphan_then_deleted, "orphan_name.txt", 1,
         1},
        {"orphan long entries, then another entry", 1, orphan_then_short, "orphan_name.txt", 1, 1},
        {"orphan long entries, the entry after them", 1, orphan_then_short, "U005.TXT", 2, 2},
        {"long entries with a wrong checksum, long name", 1, bad_checksum, "with_bad_checksum.txt",
         1, 1},
        {"long entries with a wrong checksum, 8.3 name", 1, bad_checksum, "WITH_B~1.TXT", 2, 2},
        {"deleted entry set of the name", 1, deleted_set, "deleted_name.txt", 1, 1},
    };
    add_name_check_cases(all);
    add_read_boundary_cases(all);
    add_never_used_cases(all);
    add_lone_used_slot_cases(all);
    return all;
}

// ---- Images: one per directory kind and chain length, loaded in memory.

using volume_pages = std::map<uint64_t, std::vector<uint8_t>>;

struct outcome {
    uint8_t result = 0;
    fat_dirent entry{};
    uint32_t next_cluster = 0;
    uint16_t next_offset = 0;
    std::string printed;
    int reads = 0;
    std::vector<fat_dirent> listing;  // the whole directory afterwards
    volume_pages volume;              // pages that differ from the image as made
};

bool is_chain_end(const fat_volume* vol, uint32_t cluster)
{
    uint32_t last = vol->part->type == PARTITION_TYPE_FAT32 ? 0x0FFFFFF6 : 0xFFF6;
    return cluster < 2 || cluster > last;
}

class dir_image {
public:
    dir_image(const dir_kind& kind, int clusters, geometry g) : kind_(kind), geometry_(g)
    {
        int sectors = slots_per_cluster(g) / 16;
        testlib::card_layout layout =
            kind.fat_bits == 16
                ? fat16_layout(g == SMALL ? 8 * MiB : 64 * MiB, sectors, fixed_root_slots(g))
                : fat32_layout(g == SMALL ? 40 * MiB : 600 * MiB, sectors);
        if (g == SHIFTED)
            layout.extra_mkfs_args = "-a -R 35";
        image_.emplace(layout);
        // 8.3 names of empty files: one slot each and no clusters, so
        // overwriting their slots later leaves nothing behind.
        int files = clusters > 1 ? slots_per_cluster(g) * (clusters - 1) + 1 : 0;
        if (kind.subdir) {
            image_->make_dir("/d");
            files = clusters > 1 ? files - 2 : 0;  // "." and ".."
        }
        if (files > 0 && !fixed_root(kind)) {
            std::vector<std::pair<std::string, size_t>> names;
            names.reserve(static_cast<size_t>(files));
            for (int i = 0; i < files; ++i)
                names.push_back({"F" + std::to_string(1000 + i) + ".TXT", 0});
            image_->put_files(kind.subdir ? "/d" : "", names);
        }
        find_regions();
        // Only the volume's first MiB is loaded: it holds the boot sector,
        // the FATs, the directories and the clusters a directory grows by.
        // Requests beyond it are refused and counted, and no run may make one.
        std::string head = image_->dir() + "/head.img";
        testlib::copy_sparse(image_->path(), 0, HEAD_BYTES, head);
        EXPECT_LT(regions_.back() + (64 << 10), HEAD_BYTES);
        device_.emplace(head, testlib::test_device::storage::memory);
        if (!fixed_root(kind)) {
            EXPECT_EQ(regions_.size(), static_cast<size_t>(clusters)) << "chain of the directory";
        }
    }

    int slot_count() const
    {
        return static_cast<int>(regions_.size() * region_bytes_ / FAT_SLOT_BYTES_);
    }

    dir_slots slots_of(const create_case& c) const
    {
        std::vector<uint64_t> offsets;
        offsets.reserve(static_cast<size_t>(slot_count()));
        for (int i = 0; i < slot_count(); ++i)
            offsets.push_back(slot_offset(i));
        dir_slots d(std::move(offsets), static_cast<int>(region_bytes_ / FAT_SLOT_BYTES_));
        if (c.head)
            d.used(0, 2);
        c.layout(d);
        if (kind_.subdir) {
            d.set(0, dot_);
            d.set(1, dotdot_);
        }
        return d;
    }

    // One run on the image as made with `d` laid over the directory.
    // reference: the composition above instead of fat_file_create;
    // fail_read: the n-th device read of the create fails (0: none).
    outcome run(const dir_slots& d, const create_case& c, bool reference, int fail_read = 0)
    {
        outcome o;
        device_->restore();
        part_handle* part = device_->handle();
        lay(part, d);
        alloc_cursor = 3;
        fat_volume* vol = nullptr;
        quietly([&] { vol = fat_mount(part); });
        if (!vol) {
            ADD_FAILURE() << "mount";
            return o;
        }
        fat_dir_handle* dir = fat_dir_open(vol, &dir_entry_);
        for (int i = 0; i < c.reads_before; ++i) {
            fat_dirent skipped;
            EXPECT_EQ(fat_dir_read(dir, &skipped), 1) << "read " << i + 1 << " before creating";
        }
        EXPECT_EQ(device_->stats().out_of_range, 0);
        device_->reset_stats();
        if (fail_read)
            device_->fail_read_at(fail_read);
        memset(&o.entry, 0xA5, sizeof o.entry);  // what the call leaves unset shows
        auto create = [&] {
            o.result = reference ? reference_create(dir, c.name.c_str(), &o.entry)
                                 : fat_file_create(dir, c.name.c_str(), &o.entry);
        };
        if (fail_read)
            quietly(create);
        else
            o.printed = testlib::stdout_of(create);
        o.reads = device_->stats().reads;
        device_->clear_faults();
        o.next_cluster = dir->next_cluster;
        o.next_offset = dir->next_offset;
        fat_dir_close(dir);
        o.listing = listing(vol);
        quietly([&] { fat_unmount(vol); });
        EXPECT_EQ(device_->stats().out_of_range, 0);
        for (uint64_t page : device_->changed_pages())
            o.volume[page] = device_->bytes(page, 4096);
        return o;
    }

    // The directory as laid out, listed from its start.
    std::vector<fat_dirent> listing_of(const dir_slots& d)
    {
        device_->restore();
        part_handle* part = device_->handle();
        lay(part, d);
        std::vector<fat_dirent> out;
        quietly([&] {
            if (fat_volume* vol = fat_mount(part)) {
                out = listing(vol);
                fat_unmount(vol);
            }
        });
        return out;
    }

    // Offsets of the slots of `d` that are in use and now hold other bytes.
    std::vector<uint64_t> changed_used_slots(const dir_slots& d) const
    {
        std::vector<uint64_t> out;
        for (int i = 0; i < d.total(); ++i) {
            if (d[i][0] == 0x00 || d[i][0] == 0xE5)
                continue;
            uint64_t at = slot_offset(i);
            std::vector<uint8_t> now = device_->bytes(at, FAT_SLOT_BYTES_);
            if (memcmp(now.data(), d[i].data(), FAT_SLOT_BYTES_) != 0)
                out.push_back(at);
        }
        return out;
    }

private:
    static constexpr uint32_t FAT_SLOT_BYTES_ = 32;
    static constexpr uint64_t HEAD_BYTES = 1 << 20;

    void find_regions()
    {
        testlib::test_device device(image_->path());
        fat_volume* vol = nullptr;
        quietly([&] { vol = fat_mount(device.handle()); });
        ASSERT_NE(vol, nullptr);
        if (kind_.subdir) {
            uint8_t found = 0;
            quietly([&] { found = fat_get_dir_entry_of_path(vol, "/d", &dir_entry_); });
            ASSERT_TRUE(found);
        } else {
            dir_entry_ = root_entry();
        }
        if (fixed_root(kind_)) {
            regions_.push_back(vol->root_start);
            region_bytes_ = static_cast<uint32_t>(vol->data_start - vol->root_start);
            EXPECT_EQ(region_bytes_, fixed_root_slots(geometry_) * FAT_SLOT_BYTES_);
        } else {
            region_bytes_ = vol->bytes_per_cluster;
            EXPECT_EQ(region_bytes_, slots_per_cluster(geometry_) * FAT_SLOT_BYTES_);
            uint32_t cluster = kind_.subdir ? dir_entry_.first_cluster : vol->root_cluster;
            for (int n = 0; n < 8 && !is_chain_end(vol, cluster); ++n) {
                regions_.push_back(fat_cluster_to_offset(vol, cluster));
                cluster = fat_next_cluster(vol, cluster);
            }
        }
        if (kind_.subdir) {
            ASSERT_TRUE(vol->part->read(regions_[0], dot_.data(), FAT_SLOT_BYTES_));
            ASSERT_TRUE(
                vol->part->read(regions_[0] + FAT_SLOT_BYTES_, dotdot_.data(), FAT_SLOT_BYTES_));
        }
        quietly([&] { fat_unmount(vol); });
    }

    uint64_t slot_offset(int i) const
    {
        uint32_t per_region = region_bytes_ / FAT_SLOT_BYTES_;
        return regions_[static_cast<size_t>(i) / per_region] +
               uint64_t{static_cast<uint32_t>(i) % per_region} * FAT_SLOT_BYTES_;
    }

    // Written through the device, so the image as loaded stays as made and
    // both runs of a case start from the same bytes.
    void lay(part_handle* part, const dir_slots& d)
    {
        for (int i = 0; i < d.total(); ++i)
            EXPECT_TRUE(part->write(slot_offset(i), d[i].data(), FAT_SLOT_BYTES_));
    }

    std::vector<fat_dirent> listing(fat_volume* vol) const
    {
        fat_dir_handle* dir = fat_dir_open(vol, &dir_entry_);
        std::vector<fat_dirent> out = list(dir, 1000);
        fat_dir_close(dir);
        return out;
    }

    dir_kind kind_;
    geometry geometry_;
    std::optional<testlib::card_image> image_;
    std::optional<testlib::test_device> device_;
    fat_dirent dir_entry_{};
    std::vector<uint64_t> regions_;
    uint32_t region_bytes_ = 0;
    slot dot_{}, dotdot_{};
};

// ---- Comparisons with readable failures.

std::string describe(const fat_dirent& e)
{
    char buf[160];
    snprintf(buf, sizeof buf, "{\"%.*s\" attr %#x cluster %u size %u at %#llx}",
             static_cast<int>(strnlen(e.name, sizeof e.name)), e.name, e.attributes,
             e.first_cluster, e.size, static_cast<unsigned long long>(e.entry_offset));
    return buf;
}

bool same_entry(const fat_dirent& a, const fat_dirent& b)
{
    return strncmp(a.name, b.name, sizeof a.name) == 0 && a.attributes == b.attributes &&
           a.first_cluster == b.first_cluster && a.size == b.size &&
           a.entry_offset == b.entry_offset;
}

std::string describe(const std::vector<fat_dirent>& entries)
{
    std::string out;
    for (const fat_dirent& e : entries)
        out += describe(e) + "\n";
    return out;
}

bool same_listing(const std::vector<fat_dirent>& a, const std::vector<fat_dirent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_entry(a[i], b[i]))
            return false;
    return true;
}

// Empty when equal; else where the two volumes first differ.
std::string volume_difference(const volume_pages& a, const volume_pages& b)
{
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (ia->first != ib->first) {
            uint64_t page = std::min(ia->first, ib->first);
            return "page " + std::to_string(page) + " changed on one side only";
        }
        for (size_t i = 0; i < ia->second.size(); ++i)
            if (ia->second[i] != ib->second[i])
                return "byte " + std::to_string(ia->first + i) + ": " +
                       std::to_string(ia->second[i]) + " vs " + std::to_string(ib->second[i]);
    }
    if (ia != a.end())
        return "page " + std::to_string(ia->first) + " changed on the first side only";
    if (ib != b.end())
        return "page " + std::to_string(ib->first) + " changed on the second side only";
    return "";
}

const dir_kind KINDS[] = {
    {"Fat16Root", 16, false},
    {"Fat16Subdir", 16, true},
    {"Fat32Root", 32, false},
    {"Fat32Subdir", 32, true},
};

class FatCreateEquivalence : public testing::TestWithParam<dir_kind> {
protected:
    // Runs `check` on every case with the image it needs; one image (and
    // one device) at a time.
    void for_each_case(const std::function<void(dir_image&, const create_case&)>& check)
    {
        std::vector<create_case> all = cases();
        for (geometry g : {SMALL, WIDE, SHIFTED}) {
            for (int clusters = 1; clusters <= 3; ++clusters) {
                std::optional<dir_image> image;
                for (const create_case& c : all) {
                    if (c.clusters != clusters || !(c.geometries & g))
                        continue;
                    if (!image)
                        image.emplace(GetParam(), clusters, g);
                    SCOPED_TRACE(std::string(c.what) + ", name \"" + c.name + "\"" +
                                 (g == SMALL  ? ""
                                  : g == WIDE ? ", wide"
                                              : ", shifted"));
                    check(*image, c);
                    if (HasFatalFailure())
                        return;
                }
            }
        }
    }
    // A new name over 31 characters, or with a control character, is
    // refused whatever the directory holds; the rows keep the rest.
    int want(const create_case& c) const
    {
        bool refused = c.name.size() > NAME_CHARS ||
                       std::any_of(c.name.begin(), c.name.end(),
                                   [](char ch) { return static_cast<uint8_t>(ch) < 0x20; });
        if (refused)
            return 0;
        return fixed_root(GetParam()) ? c.want_fixed : c.want;
    }
};

}  // namespace

TEST_P(FatCreateEquivalence, SameAsListingThenSlotSearch)
{
    for_each_case([&](dir_image& image, const create_case& c) {
        dir_slots d = image.slots_of(c);
        outcome got = image.run(d, c, false);
        outcome ref = image.run(d, c, true);
        // Keeps the layouts honest: each case takes the path it names.
        EXPECT_EQ(ref.result, want(c));
        EXPECT_EQ(got.result, ref.result);
        EXPECT_TRUE(same_entry(got.entry, ref.entry))
            << describe(got.entry) << " vs " << describe(ref.entry);
        EXPECT_EQ(got.next_cluster, ref.next_cluster);
        EXPECT_EQ(got.next_offset, ref.next_offset);
        EXPECT_EQ(got.printed, ref.printed);
        EXPECT_EQ(volume_difference(got.volume, ref.volume), "");
        EXPECT_TRUE(same_listing(got.listing, ref.listing)) << describe(got.listing) << "vs\n"
                                                            << describe(ref.listing);
    });
}

// Creating with each device read in turn failing: either just what the
// clean reference does (result, entry, volume), or 0 with every entry as
// it was.
TEST_P(FatCreateEquivalence, FailedReadGivesTheCleanOutcomeOrSpoilsNothing)
{
    for_each_case([&](dir_image& image, const create_case& c) {
        dir_slots d = image.slots_of(c);
        outcome clean = image.run(d, c, false);
        outcome ref = image.run(d, c, true);
        std::vector<fat_dirent> before = image.listing_of(d);
        if (want(c) == 0 && clean.result == 0)
            return;  // refused before any read
        ASSERT_GT(clean.reads, 0);
        for (int n = 1; n <= clean.reads; ++n) {
            SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(clean.reads) +
                         " fails");
            outcome o = image.run(d, c, false, n);
            if (o.result != 0) {
                EXPECT_EQ(o.result, ref.result);
                EXPECT_TRUE(same_entry(o.entry, ref.entry))
                    << describe(o.entry) << " vs " << describe(ref.entry);
                EXPECT_EQ(volume_difference(o.volume, ref.volume), "");
            } else {
                EXPECT_EQ(image.changed_used_slots(d), std::vector<uint64_t>{});
                EXPECT_TRUE(same_listing(o.listing, before)) << describe(o.listing) << "vs\n"
                                                             << describe(before);
            }
            if (HasFailure())
                return;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Dirs, FatCreateEquivalence, testing::ValuesIn(KINDS),
                         [](const testing::TestParamInfo<dir_kind>& p) {
                             return std::string(p.param.name);
                         });
