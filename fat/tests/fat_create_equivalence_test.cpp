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

constexpr int SLOTS_PER_CLUSTER = 16;  // 512-byte clusters
constexpr int FIXED_ROOT_SLOTS = 64;
constexpr size_t NAME_CHARS = 31;      // names are stored cut to this
constexpr int END = 0;                 // as the end of a slot range: the directory's end

// ---- The reference: listing, then slot search and entry write.

// The short entry of the set a listed entry starts: the first slot from its
// offset that is not a long entry.
slot short_entry_of(const fat_volume* vol, const fat_dirent& e)
{
    slot s{};
    for (uint64_t at = e.entry_offset; at; at = fat_dir_next_slot(vol, at)) {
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
    return fat_entry_write_tail(dir->vol, entry, tail) ? 1 : 0;
}

// ---- Directory layouts.

struct dir_kind {
    const char* name;
    int fat_bits;
    bool subdir;  // "/d", made by mtools; else the root
};

bool fixed_root(const dir_kind& k) { return k.fat_bits == 16 && !k.subdir; }

void PrintTo(const dir_kind& k, std::ostream* os) { *os << k.name; }

slot used_slot(int i)
{
    char name[32];
    snprintf(name, sizeof name, "U%03d    TXT", i % 1000);
    return short_slot(name);
}

// The slots of a directory as a case lays them out. Indices run on across
// the chain's clusters (16 slots each) or through the fixed root region;
// a negative index counts from the directory's end, and so does the end of
// a range when it is 0 or less. Slots left alone hold 0x00.
class dir_slots {
public:
    explicit dir_slots(int total) : slots_(static_cast<size_t>(total), slot{}) {}

    int total() const { return static_cast<int>(slots_.size()); }
    void set(int i, const slot& s) { slots_.at(static_cast<size_t>(from_end(i))) = s; }
    // Distinct 8.3 entries, one slot each.
    void used(int from, int to) { each(from, to, [&](int i) { set(i, used_slot(i)); }); }
    void deleted(int from, int to)
    {
        each(from, to, [&](int i) {
            slot s = used_slot(i);
            s[0] = 0xE5;
            set(i, s);
        });
    }
    void zero(int from, int to) { each(from, to, [&](int i) { set(i, slot{}); }); }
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
};

struct create_case {
    const char* what;
    int clusters;                           // chain length (the fixed root has 64 slots)
    std::function<void(dir_slots&)> layout;  // from slot 2 on
    std::string name;
    int want;        // fat_file_create's result in a chain
    int want_fixed;  // and in the FAT16 fixed root
    int reads_before = 0;  // fat_dir_read calls on the handle before creating
    bool head = true;      // slots 0 and 1 in use: "." and ".." of a subdirectory, two files in a root
};

const std::string LONG40 = "forty_character_name_for_the_cut_tests.x";  // stored: its first 31
const std::string NAME13 = "thirteen_char";
const std::string NAME14 = "fourteen_chars";
const std::string NAME26 = "twenty_six_characters_long";
const std::string NAME27 = "twenty_seven_characters_abc";
const std::string NAME44 = "a_name_longer_than_thirty_one_characters.avi";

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
    auto first_runs = deleted_runs(3);    // 3 | 5-6 | 8-10 | 12-15
    auto later_runs = deleted_runs(19);   // the same in the second cluster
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

    return {
        {"empty directory", 1, [](dir_slots&) {}, "test0.avi", 1, 1, 0, false},
        {"empty directory, longest name", 1, [](dir_slots&) {}, NAME44, 1, 1, 0, false},
        {"entries, no free slot before the end marker", 1, packed, "test0.avi", 1, 1},
        {"8.3 entry", 1, with_short(0), "TEST7.AVI", 2, 2},
        {"8.3 entry, name differs in case", 1, with_short(0), "test7.avi", 2, 2},
        {"8.3 entry with lower-case flags", 1, with_short(0x18), "test7.avi", 2, 2},
        {"8.3 entry with lower-case flags, upper-case name", 1, with_short(0x18), "TEST7.AVI", 2, 2},
        {"8.3 entry with a lower-case base only", 1, with_short(0x08), "test7.AVI", 2, 2},
        {"8.3 entry with a lower-case extension only", 1, with_short(0x10), "TEST7.avi", 2, 2},
        {"8.3 entry starting with 0x05", 1, with_short_name("\x05" "EST7   AVI"), "\xE5" "EST7.AVI", 2, 2},
        {"8.3 entry starting with 0x05, name with 0x05", 1, with_short_name("\x05" "EST7   AVI"), "\x05" "EST7.AVI", 1, 1},
        {"8.3 entry with a blank base", 1, with_short_name("        TXT"), ".TXT", 2, 2},
        {"8.3 entry with a 0 byte in its base", 1, with_short_name(std::string_view("TE\0T7   AVI", 11)), "TE", 2, 2},
        {"8.3 entry with a 0 byte in its extension", 1, with_short_name(std::string_view("TEST7   A\0I", 11)), "TEST7.A", 2, 2},
        {"8.3 entry, name one character longer", 1, with_short(0), "TEST7.AVIX", 1, 1},
        {"8.3 entry, name one character shorter", 1, with_short(0), "TEST7.AV", 1, 1},
        {"long name", 1, with_long, "a_long_file_name.dat", 2, 2},
        {"long name, differs in case", 1, with_long, "A_long_file_name.dat", 2, 2},
        {"long name, its 8.3 name", 1, with_long, "a_long~1.dat", 2, 2},
        {"derived 8.3 name and its first variant taken", 1, taken_forms, "handle_test.txt", 1, 1},
        {"8.3 names taken behind the handle", 1, taken_behind, "handle_test.txt", 1, 1, 5},
        {"long name stored cut, other tail", 1, with_long40, LONG40.substr(0, 31) + "_other_tail", 2, 2},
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
        {"orphan long entries, then a deleted slot", 1, orphan_then_deleted, "orphan_name.txt", 1, 1},
        {"orphan long entries, then another entry", 1, orphan_then_short, "orphan_name.txt", 1, 1},
        {"orphan long entries, the entry after them", 1, orphan_then_short, "U005.TXT", 2, 2},
        {"long entries with a wrong checksum, long name", 1, bad_checksum, "with_bad_checksum.txt", 1, 1},
        {"long entries with a wrong checksum, 8.3 name", 1, bad_checksum, "WITH_B~1.TXT", 2, 2},
        {"deleted entry set of the name", 1, deleted_set, "deleted_name.txt", 1, 1},
    };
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
    dir_image(const dir_kind& kind, int clusters) : kind_(kind)
    {
        image_.emplace(kind.fat_bits == 16 ? fat16_layout(8 * MiB, 1, FIXED_ROOT_SLOTS)
                                           : fat32_layout(40 * MiB, 1));
        // 8.3 names of empty files: one slot each and no clusters, so
        // overwriting their slots later leaves nothing behind.
        int files = clusters > 1 ? SLOTS_PER_CLUSTER * (clusters - 1) + 1 : 0;
        if (kind.subdir) {
            image_->make_dir("/d");
            files = clusters > 1 ? files - 2 : 0;  // "." and ".."
        }
        if (files > 0 && !fixed_root(kind)) {
            std::vector<std::pair<std::string, size_t>> names;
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
        dir_slots d(slot_count());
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
            EXPECT_EQ(region_bytes_, FIXED_ROOT_SLOTS * FAT_SLOT_BYTES_);
        } else {
            region_bytes_ = vol->bytes_per_cluster;
            EXPECT_EQ(region_bytes_, SLOTS_PER_CLUSTER * FAT_SLOT_BYTES_);
            uint32_t cluster = kind_.subdir ? dir_entry_.first_cluster : vol->root_cluster;
            for (int n = 0; n < 8 && !is_chain_end(vol, cluster); ++n) {
                regions_.push_back(fat_cluster_to_offset(vol, cluster));
                cluster = fat_next_cluster(vol, cluster);
            }
        }
        if (kind_.subdir) {
            ASSERT_TRUE(vol->part->read(regions_[0], dot_.data(), FAT_SLOT_BYTES_));
            ASSERT_TRUE(vol->part->read(regions_[0] + FAT_SLOT_BYTES_, dotdot_.data(),
                                        FAT_SLOT_BYTES_));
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
        for (int clusters = 1; clusters <= 3; ++clusters) {
            std::optional<dir_image> image;
            for (const create_case& c : all) {
                if (c.clusters != clusters)
                    continue;
                if (!image)
                    image.emplace(GetParam(), clusters);
                SCOPED_TRACE(std::string(c.what) + ", name \"" + c.name + "\"");
                check(*image, c);
                if (HasFatalFailure())
                    return;
            }
        }
    }
    int want(const create_case& c) const { return fixed_root(GetParam()) ? c.want_fixed : c.want; }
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
        EXPECT_TRUE(same_listing(got.listing, ref.listing))
            << describe(got.listing) << "vs\n" << describe(ref.listing);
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
                EXPECT_TRUE(same_listing(o.listing, before))
                    << describe(o.listing) << "vs\n" << describe(before);
            }
            if (HasFailure())
                return;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Dirs, FatCreateEquivalence, testing::ValuesIn(KINDS),
                         [](const testing::TestParamInfo<dir_kind>& info) {
                             return std::string(info.param.name);
                         });
