// The unchanged muro_test program on the simulated board (scripts/board_sim.sh):
// fresh cards, a card with room for only part of the files, a card that
// already holds user files (run twice), cards that fail before the
// preparation loop, arguments, a run stopped before its commit, and in the
// ARM build the board build against the host build. Cards are made with
// mkfs.fat, sfdisk and mtools; results are checked with mtools, fsck.fat and
// scripts/fat_inspect.py, and expected output is worked out here from the boot
// sector (test_support/card_geometry.h) and the allocation arithmetic, never
// taken from the program or its library. Running the program, matching its
// output and reading the card it leaves: test_support/e2e_run.h.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/board_sim.h"
#include "test_support/card_geometry.h"
#include "test_support/card_image.h"
#include "test_support/e2e_run.h"

namespace {

using namespace e2e;
using testlib::card_geometry;
using testlib::card_image;
using testlib::card_layout;
using testlib::geometry_of;
using testlib::shell_quote;

constexpr uint32_t END_OF_CHAIN32 = 0x0FFFFFFF;
// The open messages: the descriptor is whatever the system hands out (in the
// ARM build's tests, qemu-arm running the test passes one of its own on).
const std::string PARTITION_OPENED = "/dev/mmcblk0p1 open ok:<n>";
const std::string DISK_OPENED = "/dev/mmcblk0 open ok:<n>";

// ---- Expected output ---------------------------------------------------

// From the open message to the line that names the volume's FAT type.
lines opening_lines(const card_image& card, const card_geometry& v)
{
    lines out;
    if (card.layout().mbr)
        out = {"Change to /dev/mmcblk0", DISK_OPENED};
    else
        out = {PARTITION_OPENED};
    const std::string mbr = text(">> MBR :%u", static_cast<unsigned>(v.start_sector));
    out.push_back(mbr);
    // Index 0 takes table entry 0 of sector 0, even when sector 0 is the
    // volume's boot sector: its type byte decides whether -1 is tried.
    if (card.read_bytes(446 + 4, 1)[0] == 0)
        append(out, {"open partion2", mbr});
    append(out,
           {"aa", "fat_read_header",
            text("read pos:%u offset:%d", static_cast<unsigned>(v.start_sector),
                 low32(v.start_sector * 512)),
            text("byter per sector:%u", v.bytes_per_sector), text("reserved sector:%u", v.reserved),
            text("sectors per cluster:%u", v.sectors_per_cluster), text("fat copy:%u", v.fats),
            text("max root entry:%u", v.root_entries), text("sector cnt 16:%u", v.total16),
            text("sector per fat :%u", v.fat_sectors16),
            // Printed with %d: on FAT16 these bytes hold other fields.
            text("sector count:%d", static_cast<int32_t>(v.total32)),
            text("sectors per fat32:%d", static_cast<int32_t>(v.fat_sectors32)),
            text("cluster root dir:%d", static_cast<int32_t>(v.root_cluster))});
    if (v.clusters <= 4084)
        append(out, {text("6  data_cluster_count:%u", v.clusters), "3"});
    else if (v.fat32())
        out.push_back(text("PARTITION_TYPE_FAT32 data cluster count:%u", v.clusters));
    else
        out.push_back(text("PARTITION_TYPE_FAT16 data cluster cnt:%u", v.clusters));
    return out;
}

const lines closing_lines{"sync1", "sync2", "muro sd end"};

// A whole run on a fresh FAT32 volume with an empty root directory: every
// entry set takes the next two root slots, the root growing by one cluster
// from the cursor when its last cluster is full, and every file takes the
// next run of clusters from the cursor, which starts at 3.
struct fresh_fat32_run {
    lines output;
    std::vector<uint32_t> first_clusters;  // of test0.avi, test1.avi, ...
};

fresh_fat32_run expected_fresh_fat32(const card_image& card, const card_geometry& v)
{
    fresh_fat32_run run;
    lines& out = run.output;
    out = opening_lines(card, v);
    const int fat = low32(v.fat_start);
    auto step = [&](uint32_t cluster, uint32_t entry, uint32_t link, uint32_t left,
                    uint32_t count) {
        append(out,
               {text("append   offset:%d cur cluster:%u entry:%u", fat, cluster, entry),
                text("fat offset:%d cluster current:%u need entry:%u", fat, cluster, count - 1),
                text("append fat_entry32:%u  write_offset:%d cluster_next:%u  %u ", entry,
                     low32(v.fat_start + 4ull * cluster), link, left) +
                    std::string(ANY_NUMBER),
                ""});
    };
    uint32_t cursor = 3;
    std::vector<uint32_t> root{v.root_cluster};
    const uint32_t slots_per_cluster = v.cluster_bytes / 32;
    uint32_t slots_used = 0;
    for (int n = 0; n < FILE_COUNT; ++n) {
        if (slots_used == slots_per_cluster * root.size()) {
            const uint32_t added = cursor++;
            append(out, {"count:1", text("LAST:%u", END_OF_CHAIN32)});
            step(added, END_OF_CHAIN32, 0, v.entries(), 1);
            append(out,
                   {text("last fat entry32:%u write offset:%d", added,
                         low32(v.fat_start + 4ull * root.back())),
                    text("fat append end cluster next:%u cluster_num:%u", added, root.back())});
            root.push_back(added);
        }
        const uint64_t entry = v.cluster_offset(root[slots_used / slots_per_cluster]) +
                               (slots_used % slots_per_cluster) * 32;
        slots_used += 2;
        const lines entry_write{text("lfn write offset:%d lfn_entry_count:1", low32(entry + 32)),
                                text("lfn2 offset:%d", low32(entry))};
        append(out, entry_write);
        append(out, {"", "", "created " + test_name(n)});

        const uint32_t count = file_clusters(v), head = cursor + count - 1;
        append(out, {text("count:%u", count), text("LAST:%u", END_OF_CHAIN32)});
        step(cursor, END_OF_CHAIN32, 0, v.entries(), count);
        step(cursor + 1, cursor, cursor, v.entries() - 1, count);
        append(out, {text("cluster fst:%u cluster next:%u  cluster cnt:%u writesize:%u", cursor,
                          head, count, 4 * (count - 1)),
                     text("new:%u num:0 cnt:%u", head, count)});
        append(out, entry_write);
        run.first_clusters.push_back(head);
        cursor += count;
    }
    append(out, closing_lines);
    return run;
}

// ---- Fresh cards: the whole run, exactly -------------------------------

struct fresh_card_case {
    const char* name;
    card_layout card;
};

void PrintTo(const fresh_card_case& c, std::ostream* os)
{
    *os << c.name;
}

class MuroTestE2eFreshCard : public testing::TestWithParam<fresh_card_case> {};

TEST_P(MuroTestE2eFreshCard, PreparesEveryFileOnOneRunWithTheExactOutput)
{
    card_image card(GetParam().card);
    const card_geometry v = geometry_of(card);
    ASSERT_TRUE(v.fat32());
    ASSERT_EQ(card.read_bytes(v.cluster_offset(v.root_cluster), 1)[0], 0) << "root not empty";
    const fresh_fat32_run expected = expected_fresh_fat32(card, v);

    muro_run r = run_muro(&card, card.layout().mbr ? slot::whole_card : slot::partition);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(output_matches(r.out, expected.output));
    inspection seen = inspect(card);
    EXPECT_EQ(seen.files.size(), size_t(FILE_COUNT));
    for (int n = 0; n < FILE_COUNT; ++n) {
        expect_prepared(seen, "/" + test_name(n));
        EXPECT_EQ(seen.files["/" + test_name(n)].first_cluster, expected.first_clusters[n]);
    }
    expect_sound_volume(card, seen);
    expect_listed_by_mdir(card);
}

INSTANTIATE_TEST_SUITE_P(Cards, MuroTestE2eFreshCard,
                         testing::Values(
                             // A bare partition, 32 KiB clusters.
                             fresh_card_case{"Partition32KiBClusters", card_of(32, 8 * GiB, 64)},
                             // A whole disk whose partition starts at sector 8192; 4 KiB clusters,
                             // so the root directory grows twice during the run.
                             fresh_card_case{"WholeDisk4KiBClusters",
                                             card_of(32, 4 * GiB, 8, true)}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- A card with room for only part of the files -----------------------

TEST(MuroTestE2eSmallCard, FilesThatDoNotFitFailAndTheRunStillCommits)
{
    card_image card(card_of(16, 1 * GiB, 64));
    const card_geometry v = geometry_of(card);
    ASSERT_FALSE(v.fat32());
    // Runs are handed out from cluster 3 upward and never past the FAT's end.
    const int fitting = static_cast<int>((v.entries() - 3) / file_clusters(v));
    ASSERT_GT(fitting, 0);
    ASSERT_LT(fitting, FILE_COUNT);

    muro_run r = run_muro(&card, slot::partition);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const lines opening = opening_lines(card, v);
    EXPECT_TRUE(output_matches(first_lines(r.out, opening.size()), opening));
    EXPECT_TRUE(r.out.ends_with("\n" + joined(closing_lines))) << tail(r.out, 500);
    inspection seen = inspect(card);
    for (int n = 0; n < FILE_COUNT; ++n) {
        const std::string failed =
            "created " + test_name(n) + "\n" +
            text("count:%u\nnew:0 num:0 cnt:%u\n", file_clusters(v), file_clusters(v)) +
            "seek file fail\n";
        const bool printed_failure = r.out.find("\n" + failed) != std::string::npos;
        if (n < fitting) {
            EXPECT_FALSE(printed_failure) << test_name(n);
            expect_prepared(seen, "/" + test_name(n));
        } else {
            EXPECT_TRUE(printed_failure) << test_name(n);
            EXPECT_TRUE(seen.files.count("/" + test_name(n))) << test_name(n) << " not created";
        }
    }
    size_t failures = 0;
    for (size_t at = 0; (at = r.out.find("seek file fail", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, size_t(FILE_COUNT - fitting));
    expect_sound_volume(card, seen);
}

// ---- A card that already holds user files ------------------------------

TEST(MuroTestE2eUsedCard, KeepsUserFilesGrowsAShortFileSkipsADirectoryAndChangesNothingNextTime)
{
    card_image card(card_of(32, 5 * GiB, 64));
    const std::map<std::string, std::vector<uint8_t>> user_files{
        {"/notes.txt", testlib::pattern_bytes(5000, 1)},
        {"/photos/holiday_picture_number_one.jpg", testlib::pattern_bytes(300000, 2)},
        {"/photos/2024/a.bin", testlib::pattern_bytes(70000, 3)},
        {"/empty.txt", {}},
    };
    card.make_dir("/photos");
    card.make_dir("/photos/2024");
    card.make_dir("/test8.avi");
    for (const auto& [path, data] : user_files)
        card.put_file(path, data);
    const auto short_test7 = testlib::pattern_bytes(100 * 1024, 7);
    card.put_file("/test7.avi", short_test7);
    // An 8.3 entry without a long name, as cameras write them: FAT names
    // compare without regard to case, so this is test3.avi.
    const auto upper_test3 = testlib::pattern_bytes(70 * 1024, 3);
    card.put_file("/TEST3.AVI", upper_test3);

    muro_run r = run_muro(&card, slot::partition);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The directory is found under the name but cannot be opened as a file;
    // the message has no line end, so test9.avi's first line follows on it.
    EXPECT_NE(r.out.find("\n\ncreated test8.avi\ncreate error opening lfn write offset:"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n\ncreated test7.avi\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\n" + joined(closing_lines)));
    for (const auto& [path, data] : user_files)
        EXPECT_EQ(card.get_file(path), data) << path;
    for (const auto& [path, first_bytes] :
         {std::pair{"/test7.avi", short_test7}, std::pair{"/TEST3.AVI", upper_test3}}) {
        auto grown = card.get_file(path);
        ASSERT_EQ(grown.size(), FILE_SIZE) << path;
        EXPECT_TRUE(std::equal(first_bytes.begin(), first_bytes.end(), grown.begin())) << path;
    }

    inspection seen = inspect(card);
    // fat_inspect shows 8.3 entries as stored, upper case.
    auto same_path = [](const std::string& path, const std::string& lower) {
        return std::equal(path.begin(), path.end(), lower.begin(), lower.end(),
                          [](char a, char b) { return tolower(a) == tolower(b); });
    };
    auto find = [&](const std::string& lower) {
        for (const auto& [path, f] : seen.files)
            if (same_path(path, lower))
                return &f;
        return static_cast<const inspected_file*>(nullptr);
    };
    // The user's TEST3.AVI was grown, not joined by a second test3.avi.
    EXPECT_TRUE(seen.files.count("/TEST3.AVI"));
    EXPECT_EQ(std::count_if(seen.files.begin(), seen.files.end(),
                            [&](const auto& f) { return same_path(f.first, "/test3.avi"); }),
              1);
    for (int n = 0; n < FILE_COUNT; ++n) {
        const inspected_file* f = find("/" + test_name(n));
        ASSERT_NE(f, nullptr) << test_name(n);
        if (n == 8) {
            EXPECT_TRUE(f->dir);
        } else {
            EXPECT_EQ(f->size, FILE_SIZE) << test_name(n);
            EXPECT_TRUE(f->chain_matches_size) << test_name(n);
            // test7.avi and TEST3.AVI keep their first clusters and are
            // grown after them.
            EXPECT_TRUE(n == 7 || n == 3 || f->contiguous) << test_name(n);
        }
    }
    expect_sound_volume(card, seen);

    // The board runs the program at every start: the next run finds every
    // file in place, grows nothing and leaves the card as it was.
    const std::string prepared = card.digest();
    r = run_muro(&card, slot::partition);
    std::string again = joined(opening_lines(card, geometry_of(card)));
    for (int n = 0; n < FILE_COUNT; ++n)
        again += "\n\ncreated " + test_name(n) + "\n" + (n == 8 ? "create error opening " : "");
    again += joined(closing_lines);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(output_matches(r.out, split_lines(again)));
    EXPECT_EQ(card.digest(), prepared);
}

// ---- Cards that fail before the loop ------------------------------------

struct failing_case {
    const char* name;
    slot where;
    // Makes the card (null: no card at all) and the lines expected of the run.
    std::function<std::unique_ptr<card_image>()> make;
    std::function<lines(const card_image*)> expected;
};

std::unique_ptr<card_image> unformatted(bool mbr)
{
    // A card whose bytes hold no boot sector anywhere the reader looks.
    auto card = std::make_unique<card_image>(card_of(16, 16 * MiB, 4, mbr));
    auto garbage = testlib::pattern_bytes(64 * 1024, 9);
    garbage[0] = 0;    // no jump byte
    garbage[510] = 0;  // no signature
    card->write_bytes(card->volume_offset(), garbage);
    return card;
}

const lines no_partition{"partion info error", "open partion2", "partion info error",
                         "opening partition failed", "muro sd end"};

const failing_case failing_cases[] = {
    {"NoCard", slot::none, [] { return std::unique_ptr<card_image>(); },
     [](const card_image*) {
         return lines{"Change to /dev/mmcblk0", "/dev/mmcblk0 open fail",
                      "MMC/SD initialization failed", "muro sd end"};
     }},
    {"NoBootSector", slot::partition, [] { return unformatted(false); },
     [](const card_image*) {
         lines out{PARTITION_OPENED};
         append(out, no_partition);
         return out;
     }},
    {"PartitionWithoutVolume", slot::whole_card, [] { return unformatted(true); },
     [](const card_image*) {
         lines out{"Change to /dev/mmcblk0", DISK_OPENED};
         append(out, no_partition);
         return out;
     }},
    {"Fat12Volume", slot::partition,
     [] { return std::make_unique<card_image>(card_of(12, 8 * MiB, 8)); },
     [](const card_image* card) {
         lines out = opening_lines(*card, geometry_of(*card));
         append(out, {"opening filesystem failed", "muro sd end"});
         return out;
     }},
    {"CardShorterThanASector", slot::partition,
     [] {
         auto card = std::make_unique<card_image>(card_of(16, 16 * MiB, 4));
         EXPECT_EQ(truncate(card->path().c_str(), 100), 0);
         return card;
     },
     [](const card_image*) {
         // The read error has no line end.
         return lines{PARTITION_OPENED,
                      "Got 100 bytes instead of 512 at 0MMC/SD initialization failed",
                      "muro sd end"};
     }},
};

void PrintTo(const failing_case& c, std::ostream* os)
{
    *os << c.name;
}

class MuroTestE2eFailingCard : public testing::TestWithParam<failing_case> {};

TEST_P(MuroTestE2eFailingCard, PrintsTheFailureEndsWithZeroAndLeavesTheCardAlone)
{
    auto card = GetParam().make();
    const std::string before = card ? card->digest() : "";

    muro_run r = run_muro(card.get(), GetParam().where);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(output_matches(r.out, GetParam().expected(card.get())));
    if (card) {
        EXPECT_EQ(card->digest(), before);
    }
}

// The boot launcher starts the program with the partition's path, but no
// argument is read: with no card, a path given here is not opened either.
TEST(MuroTestE2eArguments, AreNotRead)
{
    muro_run r = run_muro(nullptr, slot::none, this_build(), {"/dev/null", "/dev/mmcblk0p1"});

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(output_matches(r.out, failing_cases[0].expected(nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Cards, MuroTestE2eFailingCard, testing::ValuesIn(failing_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Nothing reaches the card before the commit -------------------------

TEST(MuroTestE2eStopped, KilledInsideTheLoopLeavesTheCardUnchanged)
{
    card_image card(card_of(32, 4 * GiB, 64));
    const std::string before = card.digest();
    // The program writes into a pipe that is read only once: after the first
    // block of output it is inside the loop, and it blocks when the pipe is
    // full, long before the loop's last file (the loop prints far more than
    // a pipe holds). It is then killed, and what it printed is collected.
    const std::string script =
        "mkfifo /tmp/out; /opt/ipnc/muro_test >/tmp/out & pid=$!; exec 3</tmp/out; "
        "head -c 1024 <&3; kill -9 $pid; wait $pid; status=$?; cat <&3; echo; "
        "echo status $status";
    board_sim::board board;
    auto r = board.run({"--card", card.path(), "--timeout", "300", "--tool",
                        board_sim::program("card_tool/muro_test")},
                       {"sh", "-c", script});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("/dev/mmcblk0p1 open ok:")) << r.out.substr(0, 500);
    EXPECT_NE(r.out.find("\n\ncreated test0.avi\n"), std::string::npos);
    EXPECT_EQ(r.out.find("sync1"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nstatus 137\n")) << tail(r.out, 300);
    EXPECT_EQ(card.digest(), before);
}

// ---- The board build and the host build agree --------------------------

TEST(MuroTestE2eBoardBuild, LeavesTheSameCardAndOutputAsTheHostBuild)
{
    const char* host_build = std::getenv("MURO_HOST_BUILD_DIR");
    if (board_sim::emulator().empty() || !host_build || !*host_build)
        GTEST_SKIP() << "only in the ARM build, configured with MURO_HOST_BUILD_DIR";
    const program host{std::string(host_build) + "/card_tool/muro_test", ""};
    ASSERT_TRUE(host_has(host.binary.c_str())) << host.binary << ": build the host first";
    const card_layout whole_disk = card_of(32, 4 * GiB, 8, true);
    card_image on_board(whole_disk), on_host(whole_disk);
    // sfdisk gives every disk its own identifier: start from copies of one.
    auto copied = testlib::run("cp --sparse=always " + shell_quote(on_board.path()) + " " +
                               shell_quote(on_host.path()));
    ASSERT_EQ(copied.status, 0) << copied.output;
    ASSERT_EQ(on_board.digest(), on_host.digest());

    muro_run board_run = run_muro(&on_board, slot::whole_card);
    muro_run host_run = run_muro(&on_host, slot::whole_card, host);

    EXPECT_EQ(board_run.status, 0);
    EXPECT_EQ(host_run.status, 0);
    EXPECT_TRUE(board_run.out.ends_with("\n" + joined(closing_lines)));
    EXPECT_TRUE(board_run.out == host_run.out) << "the two runs print differently";
    EXPECT_EQ(on_board.digest(), on_host.digest());
}

}  // namespace
