// The unchanged muro_test program on the simulated board (scripts/board_sim.sh),
// cut short: killed with SIGKILL at card reads picked by strace, at timed
// points across the run and at its very start, it leaves the card
// byte-identical; a commit whose device refuses writes past an offset
// reports every failed record on standard error, writes the others and still
// ends normally. Cards are made with mkfs.fat and mtools; what the commit
// writes is taken from a traced full run of the same program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/board_sim.h"
#include "test_support/card_image.h"
#include "test_support/files.h"

namespace {

using testlib::card_image;
using testlib::card_layout;

constexpr uint64_t MiB = 1ull << 20;
constexpr int KILLED = 128 + 9;
const std::string CARD = "/dev/mmcblk0p1";

// strace -P finds a descriptor's path under /proc/PID, which the board's
// /proc does not list: the traced shell links its own entry (and notes its
// number) before it becomes the program.
const std::string LAUNCH =
    "sh -c 'echo $$ >/tmp/pid; ln -s /.proc/$$ /proc/$$; exec /opt/ipnc/muro_test'";

// A small FAT16 card with user files; room for a few of the test files.
card_layout user_card_layout()
{
    card_layout layout;
    layout.fat_bits = 16;
    layout.volume_bytes = 256 * MiB;
    layout.sectors_per_cluster = 64;
    return layout;
}

// A FAT32 card with small clusters and room for every test file: the block
// device reads the card in large regions, and here the FAT regions of the
// files are first read one after another all through the run, so kills at
// card reads are spread over it.
card_layout fat_read_through_run_layout()
{
    card_layout layout;
    layout.fat_bits = 32;
    layout.volume_bytes = 4096 * MiB;
    layout.sectors_per_cluster = 8;
    return layout;
}

void add_user_files(const card_image& card)
{
    card.make_dir("/photos");
    card.put_file("/notes.txt", testlib::pattern_bytes(5000, 1));
    card.put_file("/photos/holiday_picture_number_one.jpg", testlib::pattern_bytes(70000, 2));
    // A short test file the run grows in place.
    card.put_file("/test3.avi", testlib::pattern_bytes(10000, 3));
}

struct board_run {
    int status;  // the program's exit status as its shell saw it
    std::string out, err;
    std::string trace;  // strace's lines for the card
};

// Runs script in a shell on a board with the card as its partition and this
// build's muro_test installed; the script leaves the program's status in
// /tmp/status, its output in /tmp/out and /tmp/err, strace's in /tmp/trace.
board_run on_board(const card_image& card, const std::string& script)
{
    board_sim::board board;
    auto r = board.run({"--card", card.path(), "--timeout", "300", "--linger", "0", "--tool",
                        board_sim::program("card_tool/muro_test")},
                       {"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string status = board.read("tmp/status");
    return {status.empty() ? -1 : std::stoi(status), board.read("tmp/out"), board.read("tmp/err"),
            board.read("tmp/trace")};
}

// The program under strace, which watches only the card's partition.
std::string traced(const std::string& strace_options)
{
    return "strace -f -qq -o /tmp/trace -P " + CARD + " " + strace_options + " " + LAUNCH +
           " >/tmp/out 2>/tmp/err; echo $? >/tmp/status";
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

bool is_call(const std::string& line, const std::string& name)
{
    return line.find(" " + name + "(") != std::string::npos;
}

// Card reads in a trace before its first card write.
uint32_t reads_before_first_write(const std::string& trace)
{
    uint32_t reads = 0;
    for (const auto& line : lines_of(trace)) {
        if (is_call(line, "pwrite64"))
            break;
        reads += is_call(line, "preadv") || is_call(line, "pread64");
    }
    return reads;
}

// Card reads to kill at, of the first `count`: all of them when there are
// at most `most`; otherwise `most` points spread evenly from the first read
// to the last one or to `reach` (strace counts to 65535 at most), whichever
// comes first.
std::vector<uint32_t> kill_points(uint32_t count, uint32_t most, uint32_t reach)
{
    const uint32_t last = std::min(count, reach);
    std::set<uint32_t> points;
    if (last <= most) {
        for (uint32_t n = 1; n <= last; ++n)
            points.insert(n);
    } else {
        for (uint32_t i = 0; i < most; ++i)
            points.insert(1 + static_cast<uint32_t>(uint64_t{i} * (last - 1) / (most - 1)));
    }
    return {points.begin(), points.end()};
}

bool emulated()
{
    return !board_sim::emulator().empty();
}

class InterruptedRun : public testing::Test {
protected:
    explicit InterruptedRun(const card_layout& layout = user_card_layout()) : card(layout)
    {
        add_user_files(card);
        before = card.digest();
        testlib::copy_sparse(card.path(), 0, card.layout().volume_bytes, pristine());
    }

    std::string pristine() const { return card.dir() + "/pristine.img"; }
    // After a run that reached the commit: the card as it was.
    void restore() const
    {
        testlib::copy_sparse(pristine(), 0, card.layout().volume_bytes, card.path());
    }

    card_image card;
    std::string before;
};

// ---- Killed at card reads ----------------------------------------------

class InterruptedRunAtReads : public InterruptedRun {
protected:
    InterruptedRunAtReads() : InterruptedRun(fat_read_through_run_layout()) {}
};

TEST_F(InterruptedRunAtReads, KilledAtCardReadsLeavesTheCardUnchanged)
{
    // Killed as the commit would start: everything the run reads is behind
    // it, nothing is written yet. Its trace counts the reads before that.
    board_run edge = on_board(
        card, traced("-e trace=preadv,pread64,pwrite64 -e inject=pwrite64:signal=KILL:when=1"));
    ASSERT_EQ(edge.status, KILLED) << edge.out.substr(0, 2000);
    EXPECT_EQ(card.digest(), before) << "killed at the commit's first write";
    const uint32_t reads = reads_before_first_write(edge.trace);
    ASSERT_GT(reads, 0u) << edge.trace.substr(0, 2000);
    if (card.digest() != before)
        restore();

    // The block device reads the card in large regions, so a run makes few
    // card reads: every one is a kill point, fewer under the emulator.
    const auto points = emulated() ? kill_points(reads, 12, 65535) : kill_points(reads, 64, 65535);
    for (uint32_t n : points) {
        board_run r = on_board(
            card, traced("-e trace=preadv,pread64 -e inject=preadv,pread64:signal=KILL:when=" +
                         std::to_string(n)));
        EXPECT_EQ(r.status, KILLED) << "at card read " << n;
        if (card.digest() != before) {
            ADD_FAILURE() << "the card changed when killed at card read " << n << " of " << reads;
            restore();
        }
    }
    std::cout << "killed at " << points.size() << " card reads from 1 to " << points.back()
              << " of " << reads << " before the commit, and at its first write\n";
}

// ---- Killed at timed points --------------------------------------------

// The program with strace noting only card writes, to tell a kill inside
// the commit from one before it.
const std::string WRITES_TRACED = "strace -f -qq --seccomp-bpf -o /tmp/trace -P " + CARD +
                                  " -e trace=pwrite64 " + LAUNCH + " >/tmp/out 2>/tmp/err";

// The whole run, printing its milliseconds.
const std::string TIMED_RUN = "s=$(date +%s%N); " + WRITES_TRACED +
                              "; echo $? >/tmp/status; echo $(( ($(date +%s%N) - s) / 1000000 ))";

// The run, killed after delay seconds (at once when 0).
std::string killed_after(const std::string& delay)
{
    return WRITES_TRACED + " & sleep " + delay +
           "; until [ -s /tmp/pid ]; do :; done; kill -9 $(cat /tmp/pid) 2>/dev/null; wait $!; "
           "echo $? >/tmp/status";
}

TEST_F(InterruptedRun, KilledAtTimedPointsLeavesTheCardUnchanged)
{
    board_sim::board timing;
    auto whole = timing.run({"--card", card.path(), "--timeout", "300", "--tool",
                             board_sim::program("card_tool/muro_test")},
                            {"sh", "-c", TIMED_RUN});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(timing.read("tmp/status"), "0\n");
    const double run_ms = std::stod(whole.out);
    restore();

    int before_commit = 0;
    for (double fraction : {0.0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9}) {
        char delay[32];
        std::snprintf(delay, sizeof delay, "%.3f", fraction * run_ms / 1000);
        board_run r = on_board(card, killed_after(delay));
        const bool committing = r.trace.find(" pwrite64(") != std::string::npos;
        if (r.status != KILLED || committing) {
            // Past the end, or inside the commit: nothing is promised there.
            std::cout << "the kill at " << delay << " s came "
                      << (committing ? "during the commit" : "after the end") << "\n";
            restore();
            continue;
        }
        before_commit += fraction > 0;
        EXPECT_EQ(card.digest(), before) << "killed after " << delay << " s of " << run_ms << " ms";
        if (card.digest() != before)
            restore();
    }
    // Where a timed kill lands depends on the machine's load; the kills at
    // every card read are the ones sure to come before the commit.
    if (before_commit == 0)
        std::cout << "no timed kill came before the commit on this run\n";
}

// ---- A commit whose device refuses writes past an offset ----------------

struct record {
    uint64_t offset;
    int length;
    int phase;  // flushes before it: the phases written before its own
};

// The commit's writes in commit order, from a trace of card writes
// (pwrite64, each with its offset) and flushes.
std::vector<record> committed_records(const std::string& trace)
{
    std::vector<record> records;
    int phase = 0;
    for (const auto& line : lines_of(trace)) {
        if (is_call(line, "fdatasync")) {
            ++phase;
            continue;
        }
        // "PID  pwrite64(3, "..."..., LENGTH, OFFSET) = N"
        const size_t open = line.find('(');
        const size_t result = line.rfind(") ");
        if (open == std::string::npos || result == std::string::npos || result < open)
            continue;
        if (is_call(line, "pwrite64")) {
            const size_t at_comma = line.rfind(", ", result);
            const size_t length_comma = line.rfind(", ", at_comma - 1);
            records.push_back({std::stoull(line.substr(at_comma + 2)),
                               std::stoi(line.substr(length_comma + 2)), phase});
        }
    }
    return records;
}

// What the commit prints for a record when every byte at or past limit is
// refused: the C library's text for EFBIG.
std::string refusal(const record& r, uint64_t limit)
{
    char text[160] = "";
    const long long at = static_cast<long long>(r.offset);
    if (r.offset >= limit)
        std::snprintf(text, sizeof text, "Writing %d bytes at %lld failed: File too large\n",
                      r.length, at);
    else if (r.offset + r.length > limit)
        std::snprintf(text, sizeof text, "Wrote %d bytes instead of %d bytes at %lld.\n",
                      static_cast<int>(limit - r.offset), r.length, at);
    return text;
}

// Whether a record wholly below limit comes after one at or past it in
// the same phase.
bool written_after_refused(const std::vector<record>& records, uint64_t limit)
{
    int refused_in = -1;
    for (const record& r : records) {
        if (r.phase == refused_in && r.offset + r.length <= limit)
            return true;
        if (refused_in < 0 && r.offset >= limit)
            refused_in = r.phase;
    }
    return false;
}

bool overlap(const record& a, const record& b)
{
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// A write refused in one phase: every failed record of that phase is
// reported and the rest of the phase written; no later phase is (R10 of
// card_tool/commit_order.h).
TEST_F(InterruptedRun, CommitRefusedPastAnOffsetReportsEachFailureAndStopsAfterItsPhase)
{
    // The full run, traced for the commit's records, on a copy of the card.
    card_image full(user_card_layout());
    testlib::copy_sparse(pristine(), 0, card.layout().volume_bytes, full.path());
    board_run reference = on_board(full, traced("--seccomp-bpf -e trace=pwrite64,fdatasync"));
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference.err, "");
    const auto records = committed_records(reference.trace);
    ASSERT_GT(records.size(), 3u);

    // The limit cuts a record in two; of the records where a later one of
    // the same phase still lies below the cut, the one in the middle. The
    // commit writes a phase by offset, so there may be none: then of the
    // records followed by another of their phase (refused too).
    std::vector<uint64_t> limits;
    for (const record& r : records)
        if (r.length >= 2 && written_after_refused(records, r.offset + r.length / 2))
            limits.push_back(r.offset + r.length / 2);
    for (size_t i = 0; limits.empty() && i + 1 < records.size(); ++i) {
        if (records[i].length >= 2 && records[i + 1].phase == records[i].phase)
            limits.push_back(records[i].offset + records[i].length / 2);
    }
    ASSERT_FALSE(limits.empty()) << "no record is followed by another of its phase";
    std::sort(limits.begin(), limits.end());
    const uint64_t limit = limits[limits.size() / 2];
    int failed_phase = -1;
    std::string expected_err;
    for (const record& r : records) {
        if (failed_phase >= 0 && r.phase > failed_phase)
            break;
        expected_err += refusal(r, limit);
        if (failed_phase < 0 && !expected_err.empty())
            failed_phase = r.phase;
    }
    ASSERT_GE(failed_phase, 0);
    std::cout << "writes refused from byte " << limit << ": "
              << std::count(expected_err.begin(), expected_err.end(), '\n') << " of "
              << records.size() << " records reported, in the commit's phase " << failed_phase
              << " of " << records.back().phase + 1 << "\n";

    // The program's output goes through pipes, which the file size limit
    // does not reach; SIGXFSZ is ignored, so a refused write fails with
    // EFBIG and one across the limit comes up short.
    const std::string script =
        "mkfifo /tmp/o /tmp/e; cat /tmp/o >/tmp/out & cat /tmp/e >/tmp/err & "
        "(trap '' XFSZ; exec prlimit --fsize=" +
        std::to_string(limit) +
        " /opt/ipnc/muro_test) >/tmp/o 2>/tmp/e; echo $? >/tmp/status; wait";
    board_run r = on_board(card, script);

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("\nsync1\nsync2\nmuro sd end\n"))
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    // The failed phase is named; with every phase written (one stretch) its
    // name is known from its place.
    const std::string stop = "Commit stopped after the ";
    ASSERT_TRUE(r.err.starts_with(expected_err + stop)) << r.err;
    const char* names[] = {"allocate", "reference", "release", "summary"};
    if (records.back().phase == 3) {
        EXPECT_EQ(r.err, expected_err + stop + names[failed_phase] +
                             " phase failed: nothing later was written.\n");
    }
    // Below the limit, the records of the phases written hold the fully
    // prepared card's bytes and those of the later phases the card's own,
    // where the two do not overlap.
    for (const record& w : records) {
        const bool written = w.phase <= failed_phase;
        if (w.offset >= limit || std::any_of(records.begin(), records.end(), [&](const record& o) {
                return (o.phase <= failed_phase) != written && overlap(o, w);
            }))
            continue;
        const auto length = static_cast<size_t>(std::min<uint64_t>(w.length, limit - w.offset));
        EXPECT_EQ(testlib::read_at(card.path(), w.offset, length),
                  testlib::read_at(written ? full.path() : pristine(), w.offset, length))
            << w.length << " bytes at " << w.offset << ", phase " << w.phase;
    }
    EXPECT_NE(card.digest(), before);
    EXPECT_NE(card.digest(), full.digest());
}

}  // namespace
