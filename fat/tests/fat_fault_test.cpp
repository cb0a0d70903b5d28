// Fault injection: small scripted scenarios of the library run over an
// in-memory image whose device fails on purpose at every step (the n-th
// read, the n-th write, every call after the n-th). Whatever fails, the
// library must not crash, must not report success for a failed step, must
// stay inside the image, must free its handles, and must leave the image
// either unchanged or passing fsck.fat -n apart from the findings listed
// per scenario below.
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "test_support/card_fixture.h"
#include "test_support/output.h"

namespace {

using namespace testlib;

// What fsck.fat -n may report after a failed step.
enum finding : unsigned {
    // A FAT write failed after the other FAT copies were written (the first
    // FAT is written last); fsck uses the first FAT.
    fats_differ = 1,
    // Clusters marked in the FAT that no entry reaches: allocation is not
    // rolled back after a later step fails, freeing stops at a failed call.
    lost_clusters = 2,
    // The FS-information free count was not brought up to date (its read at
    // mount or its write at unmount failed), or counts clusters left lost.
    fsinfo_count = 4,
    // A chain longer than its file's size: the chain grew (or was to be cut)
    // but the entry with the new size could not be written (or the cut failed).
    chain_longer = 8,
    // Long entries without their short entry, or with a stale checksum:
    // marking an entry set deleted stopped part-way (no rollback), the long
    // entries of a new set could not all be written, or an entry rewritten
    // in place got its short entry but not all its long entries.
    lfn_fragment = 16,
    // Two entries naming one chain: a move wrote its new entry, then neither
    // marking the old one deleted nor taking the new one back succeeded.
    shared_clusters = 32,
    // A moved directory left named by both entries: its ".." can match
    // only one parent. Never without shared_clusters.
    dotdot_stale = 64,
    unexpected = 128,
};

// Observable result of one run of a scenario.
struct outcome {
    bool success = false;             // every step reported success
    std::vector<std::string> result;  // what the steps returned (names, sizes, bytes)
};

dir_ptr open_path_dir(fat_volume* vol, const char* path)
{
    fat_dirent e{};
    return fat_get_dir_entry_of_path(vol, path, &e) ? open_dir(vol, e) : dir_ptr{};
}

file_ptr open_path_file(fat_volume* vol, const char* path)
{
    fat_dirent e{};
    return file_ptr(fat_get_dir_entry_of_path(vol, path, &e) ? fat_file_open(vol, &e) : nullptr);
}

std::string describe(const fat_dirent& e)
{
    std::ostringstream s;
    s << e.name << " attr=" << int{e.attributes} << " size=" << e.size;
    return s.str();
}

// Every entry of a directory and of its subdirectories, with its path.
void list_tree(fat_volume* vol, fat_dir_handle* dir, const std::string& path, outcome& out)
{
    fat_dirent e;
    while (fat_dir_read(dir, &e)) {
        std::string name = path + e.name;
        out.result.push_back(name + " " + describe(e));
        std::string_view n = e.name;
        if ((e.attributes & FAT_ATTR_DIRECTORY) && n != "." && n != "..") {
            dir_ptr sub = open_dir(vol, e);
            if (sub)
                list_tree(vol, sub.get(), name + "/", out);
        }
    }
}

outcome do_mount(fat_volume*)
{
    return {true, {}};
}

outcome do_list(fat_volume* vol)
{
    outcome out{true, {}};
    dir_ptr root = open_dir(vol, root_entry());
    out.success = root != nullptr;
    if (root)
        list_tree(vol, root.get(), "/", out);
    return out;
}

outcome do_lookup(fat_volume* vol)
{
    fat_dirent e{};
    outcome out;
    out.success = fat_get_dir_entry_of_path(vol, "/docs/inner file with long name.bin", &e) == 1;
    out.result.push_back(describe(e));
    return out;
}

outcome do_create(fat_volume* vol)
{
    dir_ptr root = open_dir(vol, root_entry());
    fat_dirent e{};
    return {root && fat_file_create(root.get(), "created with a long name.avi", &e) == 1,
            {describe(e)}};
}

outcome do_create_in_subdir(fat_volume* vol)
{
    dir_ptr docs = open_path_dir(vol, "/docs");
    fat_dirent e{};
    return {docs && fat_file_create(docs.get(), "x.txt", &e) == 1, {describe(e)}};
}

// Grows a file that has one cluster by seeking far past its end.
outcome do_grow_file(fat_volume* vol)
{
    file_ptr fh = open_path_file(vol, "/readme.txt");
    uint32_t offset = 5000;
    return {fh && fat_file_seek(fh.get(), &offset, 0) == 1 && offset == 5000, {}};
}

// The preparation run's road: an empty file grown by a seek.
outcome do_grow_empty(fat_volume* vol)
{
    file_ptr fh = open_path_file(vol, "/empty.dat");
    uint32_t offset = 0x2000;
    return {fh && fat_file_seek(fh.get(), &offset, 0) == 1 && offset == 0x2000, {}};
}

outcome do_shrink(fat_volume* vol)
{
    file_ptr fh = open_path_file(vol, "/data.bin");
    return {fh && fat_file_resize(fh.get(), 100) == 1, {}};
}

outcome do_delete(fat_volume* vol)
{
    fat_dirent e{};
    return {fat_get_dir_entry_of_path(vol, "/data.bin", &e) && fat_file_delete(vol, &e) == 1, {}};
}

outcome do_move(fat_volume* vol)
{
    fat_dirent e{};
    dir_ptr docs = open_path_dir(vol, "/docs");
    bool ok = docs && fat_get_dir_entry_of_path(vol, "/readme.txt", &e) &&
              fat_file_move(vol, &e, docs.get(), "moved readme file.txt") == 1;
    return {ok, {describe(e)}};
}

// A directory that holds only deleted entries besides "." and "..": the
// check that it is empty reads it to its end.
outcome do_delete_empty_dir(fat_volume* vol)
{
    fat_dirent e{};
    return {fat_get_dir_entry_of_path(vol, "/emptied", &e) && fat_file_delete(vol, &e) == 1, {}};
}

// Refused: the directory holds files. Success means it stays refused.
outcome do_delete_full_dir(fat_volume* vol)
{
    fat_dirent e{};
    return {!fat_get_dir_entry_of_path(vol, "/docs", &e) || fat_file_delete(vol, &e) == 0, {}};
}

// Two levels down: the check that the destination does not lie inside the
// moved directory climbs two ".." entries.
outcome do_move_dir(fat_volume* vol)
{
    fat_dirent e{};
    dir_ptr deeper = open_path_dir(vol, "/other/deeper");
    bool ok = deeper && fat_get_dir_entry_of_path(vol, "/docs", &e) &&
              fat_file_move(vol, &e, deeper.get(), nullptr) == 1;
    return {ok, {describe(e)}};
}

// Refused: the destination lies inside the moved directory.
outcome do_move_into_itself(fat_volume* vol)
{
    fat_dirent e{};
    dir_ptr deeper = open_path_dir(vol, "/other/deeper");
    bool refused = !deeper || !fat_get_dir_entry_of_path(vol, "/other", &e) ||
                   fat_file_move(vol, &e, deeper.get(), nullptr) == 0;
    return {refused, {}};
}

outcome do_make_dir(fat_volume* vol)
{
    dir_ptr root = open_dir(vol, root_entry());
    fat_dirent e{};
    return {root && fat_dir_create(root.get(), "new directory", &e) == 1, {describe(e)}};
}

// Appends across cluster boundaries: new clusters and an entry rewrite.
outcome do_append(fat_volume* vol)
{
    file_ptr fh = open_path_file(vol, "/data.bin");
    std::vector<uint8_t> data = testlib::pattern_bytes(1500, 99);
    uint32_t end = 0;
    bool ok = fh && fat_file_seek(fh.get(), &end, 2) == 1 &&
              fat_file_write(fh.get(), data.data(), static_cast<uint32_t>(data.size())) == 1500;
    return {ok, {}};
}

outcome do_read(fat_volume* vol)
{
    file_ptr fh = open_path_file(vol, "/A long file name for tests.txt");
    std::vector<uint8_t> data(800);
    int32_t n = fh ? fat_file_read(fh.get(), data.data(), static_cast<uint32_t>(data.size())) : -1;
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n == 700, {std::string(data.begin(), data.end())}};
}

struct scenario {
    const char* name;
    outcome (*run)(fat_volume* vol);
    // Findings a run with a failed call may leave (see `finding`); a run
    // without one must leave none.
    unsigned allowed;
    // The steps list a directory, and a failed read while listing looks like
    // the end of the listing (fat_dir_read answers 0 for both): a listing
    // cut short reports success, holding only entries of the full one.
    bool listing_may_end_early = false;
    // The step is refused on the card as made, and a failed call must not
    // turn that into a change: every run leaves the image as the clean run.
    bool refused = false;
};

const scenario SCENARIOS[] = {
    {"mount", do_mount, 0},
    {"list", do_list, 0, true},
    {"lookup", do_lookup, 0},
    {"create", do_create, fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"create_in_subdir", do_create_in_subdir,
     fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"grow_file", do_grow_file,
     fats_differ | lost_clusters | fsinfo_count | chain_longer | lfn_fragment},
    {"grow_empty", do_grow_empty, fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"shrink", do_shrink, fats_differ | lost_clusters | fsinfo_count | chain_longer},
    {"delete", do_delete, fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"move", do_move, fats_differ | lost_clusters | fsinfo_count | lfn_fragment | shared_clusters},
    {"delete_empty_dir", do_delete_empty_dir,
     fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"delete_full_dir", do_delete_full_dir, 0, false, true},
    {"move_dir", do_move_dir,
     fats_differ | lost_clusters | fsinfo_count | lfn_fragment | shared_clusters},
    {"move_into_itself", do_move_into_itself, 0, false, true},
    {"make_dir", do_make_dir, fats_differ | lost_clusters | fsinfo_count | lfn_fragment},
    {"append", do_append, fats_differ | lost_clusters | fsinfo_count | chain_longer | lfn_fragment},
    {"read", do_read, 0},
};

// fsck.fat -n's findings, sorted into kinds; banner, closing and path lines
// are skipped, and so are the lines that say what a repair would do.
unsigned classify_fsck(const std::string& output, std::string& unknown)
{
    static const std::regex ignored(
        R"(^(fsck\.fat .*|Leaving filesystem unchanged\.|.*: \d+ files, \d+/\d+ clusters|/.*|)"
        R"(  Auto-correcting\.|  Using first FAT\.|  Truncating (file|second) to \d+ bytes\.|)"
        R"(  Not auto-correcting this\.|  Auto-deleting\.|  \(Short name .* may have changed without updating the long name\)|  \(Maybe the start bit is missing on the last fragment\)|)$)");
    static const std::vector<std::pair<std::regex, finding>> kinds = {
        {std::regex(R"(^FATs differ but appear to be intact\.$)"), fats_differ},
        {std::regex(R"(^Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.$)"),
         lost_clusters},
        {std::regex(R"(^Free cluster summary wrong \(\d+ vs\. really \d+\)$)"), fsinfo_count},
        {std::regex(R"(^  File size is \d+ bytes, cluster chain length is > \d+ bytes\.$)"),
         chain_longer},
        {std::regex(R"(^Long filename fragment ".*" found outside a LFN sequence\.$)"),
         lfn_fragment},
        {std::regex(R"(^Orphaned long file name part ".*"$)"), lfn_fragment},
        {std::regex(R"(^Wrong checksum for long file name ".*"\.$)"), lfn_fragment},
        {std::regex(R"(^Checksum in long filename part wrong \(\d+ vs\. expected \d+\)\.$)"),
         lfn_fragment},
        {std::regex(R"(^  share clusters\.$)"), shared_clusters},
        {std::regex(R"(^  Invalid '\.\.' entry in the second slot\. Fixing\.$)"), dotdot_stale},
        // The second of two files sharing clusters, once truncated.
        {std::regex(R"(^  File size is \d+ bytes, cluster chain length is 0 bytes\.$)"),
         shared_clusters},
    };
    unsigned found = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, ignored))
            continue;
        auto kind = std::find_if(kinds.begin(), kinds.end(),
                                 [&](const auto& k) { return std::regex_match(line, k.first); });
        found |= kind != kinds.end() ? kind->second : unexpected;
        if (kind == kinds.end())
            unknown += line + "\n";
    }
    return found;
}

enum class fault_mode { none, nth_read, nth_write, calls_after };

const char* mode_name(fault_mode m)
{
    switch (m) {
    case fault_mode::nth_read: return "n-th read fails";
    case fault_mode::nth_write: return "n-th write fails";
    case fault_mode::calls_after: return "every call after the n-th fails";
    default: return "no failure";
    }
}

struct run_record {
    outcome out;
    bool mounted = false;
    testlib::test_device_stats stats;
    std::vector<device_request> injected;
    std::string image_key;  // the changed bytes; empty when the image is unchanged
};

struct card_case {
    const char* name;
    testlib::card_layout layout;
};

void PrintTo(const card_case& c, std::ostream* os)
{
    *os << c.name;
}
void PrintTo(const scenario& s, std::ostream* os)
{
    *os << s.name;
}

class FatFault : public testing::TestWithParam<std::tuple<card_case, scenario>> {
protected:
    void SetUp() override
    {
        image.emplace(std::get<0>(GetParam()).layout);
        fill_card(*image);
        device.emplace(image->path(), testlib::test_device::storage::memory);
        // Where the volume lies, for sorting failed requests.
        run_once(fault_mode::none, 0);
        ASSERT_NE(layout_vol.fat_start, 0u);
    }

    // A few user files, a directory, long names; the clusters after them
    // hold old bytes (a deleted file), as on a used card, so a cluster taken
    // for a directory but not zeroed shows up as garbage entries.
    static void fill_card(const testlib::card_image& card)
    {
        card.put_files("", {{"readme.txt", 100},
                            {"data.bin", 1300},
                            {"empty.dat", 0},
                            {"A long file name for tests.txt", 700}});
        card.make_dir("/docs");
        card.put_files("/docs", {{"inner file with long name.bin", 600}, {"old.bin", 64 << 10}});
        ASSERT_EQ(card.mtools("mdel", "::/docs/old.bin").status, 0);
        card.make_dir("/emptied");
        card.put_files("/emptied", {{"gone.txt", 10}});
        ASSERT_EQ(card.mtools("mdel", "::/emptied/gone.txt").status, 0);
        card.make_dir("/other");
        card.make_dir("/other/deeper");
    }

    run_record run_once(fault_mode mode, int n)
    {
        device->restore();
        alloc_cursor = 3;
        switch (mode) {
        case fault_mode::nth_read: device->fail_read_at(n); break;
        case fault_mode::nth_write: device->fail_write_at(n); break;
        case fault_mode::calls_after: device->fail_after(call_kind::any, n); break;
        case fault_mode::none: break;
        }
        run_record r;
        {
            quiet_stdout quiet;
            fat_volume* vol = fat_mount(device->handle());
            r.mounted = vol != nullptr;
            if (vol) {
                if (mode == fault_mode::none)
                    layout_vol = *vol;
                r.out = std::get<1>(GetParam()).run(vol);
                fat_unmount(vol);
            }
        }
        r.out.success = r.mounted && r.out.success;
        r.stats = device->stats();
        r.injected = device->injected();
        for (uint64_t page : device->changed_pages()) {
            std::vector<uint8_t> b = device->bytes(page, 4096);
            r.image_key += std::to_string(page) + ":" + std::string(b.begin(), b.end());
        }
        return r;
    }

    // fsck.fat -n on the image as the run left it; one check per distinct image.
    unsigned fsck_findings(const run_record& r, std::string& report)
    {
        auto known = verdicts.find(r.image_key);
        if (known != verdicts.end()) {
            report = known->second.second;
            return known->second.first;
        }
        device->write_changes_to(image->path());
        testlib::run_result fsck = image->fsck("-n");
        device->write_changes_to(image->path(), true);
        std::string unknown;
        unsigned found = classify_fsck(fsck.output, unknown);
        if (fsck.status != 0 && found == 0)
            found = unexpected;
        report = fsck.output;
        verdicts[r.image_key] = {found, report};
        return found;
    }

    bool in_fat(const device_request& q) const
    {
        uint64_t end = layout_vol.fat_start + layout_vol.fat_copies * layout_vol.fat_copy_bytes;
        return q.offset >= layout_vol.fat_start && q.offset < end;
    }
    bool in_reserved(const device_request& q) const { return q.offset < layout_vol.fat_start; }

    // Failed calls that a successful run may have met: the FS-information
    // reads at mount, which only decide whether its counts are kept, and
    // its write at unmount, after the operation.
    bool tolerated(const device_request& q) const { return in_reserved(q) && q.offset % 512 != 11; }

    // Findings the failures of this run can explain.
    unsigned explained(const run_record& r, unsigned found) const
    {
        unsigned allowed = std::get<1>(GetParam()).allowed;
        bool fat_write_failed = false, reserved_failed = false;
        for (const device_request& q : r.injected) {
            fat_write_failed |= q.write && in_fat(q);
            reserved_failed |= in_reserved(q);
        }
        if (!fat_write_failed)
            allowed &= ~unsigned{fats_differ};
        if (!reserved_failed && !(found & (lost_clusters | chain_longer)))
            allowed &= ~unsigned{fsinfo_count};
        if (found & allowed & shared_clusters)
            allowed |= dotdot_stale;
        return allowed;
    }

    void check(const run_record& r, const run_record& clean_run, fault_mode mode, int n)
    {
        const scenario& s = std::get<1>(GetParam());
        std::string where =
            std::string(mode_name(mode)) + ", n = " + std::to_string(n) + " (failed:";
        for (const device_request& q : r.injected)
            where += std::string(q.write ? " write " : " read ") + std::to_string(q.offset) + "+" +
                     std::to_string(q.length);
        where += ")";
        EXPECT_EQ(r.stats.out_of_range, 0) << where;
        // The pools are free again: two directories and a file can be opened.
        fat_volume dummy{};
        fat_dirent file{};
        fat_dir_handle* a = fat_dir_open(&dummy, &clean_root);
        fat_dir_handle* b = fat_dir_open(&dummy, &clean_root);
        fat_file_handle* f = fat_file_open(&dummy, &file);
        EXPECT_TRUE(a && b && f) << where << ": a handle was left open";
        fat_dir_close(a);
        fat_dir_close(b);
        fat_file_close(f);

        if (s.refused) {
            EXPECT_TRUE(r.out.success || !r.mounted) << where << ": a refused step was carried out";
            EXPECT_EQ(r.image_key, clean_run.image_key) << where;
            return;
        }
        bool hidden = s.listing_may_end_early && std::any_of(r.injected.begin(), r.injected.end(),
                                                             [](auto& q) { return !q.write; });
        bool only_tolerated = std::all_of(r.injected.begin(), r.injected.end(),
                                          [&](auto& q) { return tolerated(q); });
        if (r.out.success && !only_tolerated && !hidden)
            ADD_FAILURE() << where << ": success reported although a call failed";
        if (r.out.success && only_tolerated) {
            EXPECT_EQ(r.out.result, clean_run.out.result) << where;
        }
        if (hidden) {
            for (const std::string& line : r.out.result)
                EXPECT_NE(std::find(clean_run.out.result.begin(), clean_run.out.result.end(), line),
                          clean_run.out.result.end())
                    << where << ": listed " << line;
        }
        if (r.injected.empty()) {
            EXPECT_EQ(r.image_key, clean_run.image_key) << where;
            return;
        }
        if (r.image_key.empty())
            return;
        std::string report;
        unsigned found = fsck_findings(r, report);
        unsigned allowed = explained(r, found);
        EXPECT_EQ(found & ~allowed, 0u) << where << ": fsck.fat -n found\n" << report;
    }

    void run_all(fault_mode mode, int limit)
    {
        for (int n = mode == fault_mode::calls_after ? 0 : 1; n <= limit; ++n) {
            run_record r = run_once(mode, n);
            check(r, clean, mode, n);
            if (HasFailure())
                return;  // the first failing n tells enough
        }
    }

    std::optional<testlib::card_image> image;
    std::optional<testlib::test_device> device;
    fat_volume layout_vol{};
    run_record clean;
    fat_dirent clean_root = root_entry();
    std::map<std::string, std::pair<unsigned, std::string>> verdicts;
};

TEST_P(FatFault, FailureAtEveryStep)
{
    clean = run_once(fault_mode::none, 0);
    ASSERT_TRUE(clean.out.success) << "the scenario fails without any failure injected";
    EXPECT_EQ(clean.stats.out_of_range, 0);
    if (!clean.image_key.empty()) {
        device->write_changes_to(image->path());
        EXPECT_TRUE(fsck_clean(*image));
        device->write_changes_to(image->path(), true);
    }
    int reads = clean.stats.reads, writes = clean.stats.writes;
    run_all(fault_mode::nth_read, reads + 1);
    run_all(fault_mode::nth_write, writes + 1);
    run_all(fault_mode::calls_after, reads + writes);
}

const card_case CARDS[] = {{"fat16", fat16_layout(8 * MiB, 1, 64)},
                           {"fat32", fat32_layout(40 * MiB, 1)}};

INSTANTIATE_TEST_SUITE_P(Scenarios, FatFault,
                         testing::Combine(testing::ValuesIn(CARDS), testing::ValuesIn(SCENARIOS)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
