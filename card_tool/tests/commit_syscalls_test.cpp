// The commit of the real program at the system-call level, on the simulated
// board: traced with strace, its writes to the card and its fdatasyncs are
// the calls the commit plans (each phase's writes, then one fdatasync, R8 of
// card_tool/commit_order.h; one pwrite per stretch of records that follow
// each other on the card); and with a card whose Nth write or flush fails
// (a preloaded shim, test_support/fail_card_io.cpp), it stops after the
// failed phase (R10) and leaves a card that fsck.fat and the user's files
// find as the rules allow (R5). The plan is the same run's, up to its
// commit, in this process on a copy of the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "card_tool/blockdev.h"
#include "card_tool/card.h"
#include "card_tool/commit.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "test_support/board_sim.h"
#include "test_support/card_image.h"
#include "test_support/e2e_run.h"
#include "test_support/files.h"
#include "test_support/output.h"

namespace {

using testlib::card_image;
using testlib::shell_quote;
using bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = 1ull << 20;

// A write to the card or a flush of it ('W' or 'F').
struct card_call {
    char kind;
    int64_t offset;
    int64_t length;
    bool operator==(const card_call&) const = default;
};

void PrintTo(const card_call& c, std::ostream* out)
{
    *out << c.kind;
    if (c.kind == 'W')
        *out << " " << c.length << " at " << c.offset;
}

struct planned_call {
    card_call call;
    write_phase phase;
    bytes data;  // of a write
};

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

std::string skip_reason()
{
    if (!board_sim::emulator().empty())
        return "the board build is static and runs under qemu-arm: no preload, and strace "
               "would trace the emulator";
    if (sanitized())
        return "the sanitizer's runtime must come first among preloaded libraries";
    return "";
}

// User files in folders, so that the run has all its work to do around them.
void put_user_files(const card_image& card)
{
    card.make_dir("/photos");
    card.put_file("/notes.txt", testlib::pattern_bytes(5000, 1));
    card.put_file("/photos/holiday_picture_number_one.jpg", testlib::pattern_bytes(70000, 2));
    card.put_file("/test7.avi", testlib::pattern_bytes(10000, 3));
}

const std::vector<std::string> user_files = {"/notes.txt",
                                             "/photos/holiday_picture_number_one.jpg"};

// The commit the run plans, from a copy of the card.
std::vector<planned_call> plan_of(const card_image& card)
{
    const std::string copy = card.dir() + "/plan.img";
    testlib::copy_sparse(card.path(), 0, std::filesystem::file_size(card.path()), copy);
    alloc_cursor = 3;
    bool reached = false;
    testlib::stdout_of([&] { reached = prepare_until_commit(copy.c_str()); });
    EXPECT_TRUE(reached);
    std::vector<planned_call> plan;
    for (commit_call& c : blockdev_commit_calls(blockdev_queue())) {
        if (c.flush)
            plan.push_back({{'F', 0, 0}, c.phase, {}});
        else
            plan.push_back({{'W', c.offset, c.length}, c.phase, std::move(c.bytes)});
    }
    blockdev_close(0);
    std::filesystem::remove(copy);
    return plan;
}

// The card's writes and flushes in a strace log (pwrite64, fdatasync; the
// card is never written any other way: lseek and write show as 'S' and 'w'
// calls, which the plan never has).
std::vector<card_call> card_calls(const std::string& trace)
{
    static const std::regex open_re(
        R"re(openat\(AT_FDCWD, "/dev/mmcblk0[^"]*", [^)]*\) += (\d+))re");
    static const std::regex pwrite_re(R"re(^pwrite64\((\d+), .*, (\d+), (\d+)\) += (-?\d+))re");
    static const std::regex seek_re(R"re(^lseek\((\d+), (\d+), \w+\) += (-?\d+))re");
    static const std::regex write_re(R"re(^write\((\d+), .*, (\d+)\) += (-?\d+))re");
    static const std::regex flush_re(R"re(^fdatasync\((\d+)\) += 0)re");
    std::vector<card_call> calls;
    std::istringstream in(trace);
    std::string line;
    std::string fd = "none";
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, open_re))
            fd = m[1];
        else if (std::regex_search(line, m, pwrite_re) && m[1] == fd)
            calls.push_back({'W', std::stoll(m[3]), std::stoll(m[4])});
        else if (std::regex_search(line, m, seek_re) && m[1] == fd)
            calls.push_back({'S', std::stoll(m[2]), 0});
        else if (std::regex_search(line, m, write_re) && m[1] == fd)
            calls.push_back({'w', 0, std::stoll(m[3])});
        else if (std::regex_search(line, m, flush_re) && m[1] == fd)
            calls.push_back({'F', 0, 0});
    }
    return calls;
}

struct traced_run {
    board_sim::result result;
    std::vector<card_call> calls;
};

// muro_test on the board with the card, under strace; fail: MURO_FAIL_CARD
// for the shim, empty for none.
traced_run run_traced(const card_image& card, const std::string& fail)
{
    board_sim::board board;
    std::string tracee_env;
    if (!fail.empty()) {
        std::filesystem::create_directories(board.path("tmp"));
        std::filesystem::copy_file(board_sim::program("test_support/libmuro_fail_card_io.so"),
                                   board.path("tmp/fail_card_io.so"));
        tracee_env = "-E LD_PRELOAD=/tmp/fail_card_io.so -E MURO_FAIL_CARD=" + fail + " ";
    }
    const std::string script =
        "strace -o /tmp/trace -e trace=openat,lseek,write,pwrite64,fdatasync " + tracee_env +
        "/opt/ipnc/muro_test";
    traced_run r{board.run({"--card", card.path(), "--timeout", "300", "--tool",
                            board_sim::program("card_tool/muro_test")},
                           {"sh", "-c", script}),
                 {}};
    r.calls = card_calls(board.read("tmp/trace"));
    return r;
}

std::vector<card_call> calls_of(const std::vector<planned_call>& plan)
{
    std::vector<card_call> calls;
    calls.reserve(plan.size());
    for (const planned_call& p : plan)
        calls.push_back(p.call);
    return calls;
}

// What fsck.fat -n may report after a commit cut short (R5): lost clusters,
// the free count, FAT copies that differ, orphan long-name slots, a chain
// longer than its file. Returns the lines it reports beyond those.
std::string unexpected_fsck_lines(const std::string& output)
{
    static const std::regex allowed(
        "^(fsck\\.fat [0-9.]+ |/\\S|.*: \\d+ files, \\d+/\\d+ clusters$|"
        "Dirty bit is set\\. Fs was not properly unmounted and some data may be corrupt\\.$|"
        " Automatically removing dirty bit\\.$|"
        "Leaving filesystem unchanged\\.$|FATs differ but appear to be intact\\.$|"
        "  Using first FAT\\.$|Reclaimed \\d+ unused clusters?|"
        "Free cluster summary wrong|  Auto-correcting\\.$|"
        "Orphaned long file name part|  Delete\\.$|"
        "  File size is \\d+ bytes, cluster chain length is > \\d+ bytes\\.$|"
        "  Truncating file to \\d+ bytes\\.$)");
    std::string extra;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && !std::regex_search(line, allowed))
            extra += line + "\n";
    }
    return extra;
}

class CommitSyscalls : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        if (testlib::run("strace -V").status != 0)
            GTEST_SKIP() << "no strace";
    }
};

TEST_F(CommitSyscalls, EachPhaseIsWrittenThenFlushedBeforeTheNext)
{
    card_image card(e2e::card_of(32, 300 * MiB, 8));
    put_user_files(card);
    const std::vector<planned_call> plan = plan_of(card);
    traced_run run = run_traced(card, "");
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    // The calls are the plan's, one for one.
    EXPECT_EQ(run.calls, calls_of(plan));
    // Between two flushes the writes of one phase, in phase order; one flush
    // ends each phase, and nothing is written after the last. The mark comes
    // first, flushed on its own; the phases start again after it.
    std::string observed;
    int flushes = 0;
    int writes = 0;
    int last_phase = -1;
    for (size_t i = 0; i < plan.size(); ++i) {
        const int phase = static_cast<int>(plan[i].phase);
        if (plan[i].call.kind == 'W') {
            if (flushes == 1 && writes == 0)
                last_phase = -1;
            EXPECT_GE(phase, last_phase) << "step " << i;
            if (writes > 0) {
                EXPECT_EQ(phase, last_phase) << "step " << i << ": two phases between flushes";
            }
            last_phase = phase;
            ++writes;
            continue;
        }
        EXPECT_GT(writes, 0) << "a flush with no write before it, step " << i;
        observed += std::string(write_phase_name(plan[i].phase)) + ": " + std::to_string(writes) +
                    " writes, fdatasync; ";
        writes = 0;
        ++flushes;
    }
    EXPECT_EQ(writes, 0) << "writes after the last fdatasync";
    // Records that follow each other on the card in one phase are one call,
    // up to the commit's buffer; between two flushes no byte is written
    // twice.
    std::vector<std::pair<int64_t, int64_t>> phase_ranges;
    for (size_t i = 0; i < plan.size(); ++i) {
        const card_call& a = plan[i].call;
        if (a.kind != 'W') {
            std::sort(phase_ranges.begin(), phase_ranges.end());
            for (size_t k = 0; k + 1 < phase_ranges.size(); ++k)
                EXPECT_LE(phase_ranges[k].second, phase_ranges[k + 1].first)
                    << "a byte written twice in the phase ending at step " << i;
            phase_ranges.clear();
            continue;
        }
        phase_ranges.emplace_back(a.offset, a.offset + a.length);
        const card_call& b = plan[i + 1].call;
        if (b.kind == 'W' && a.offset + a.length == b.offset) {
            EXPECT_EQ(a.length, COMMIT_CALL_BYTES) << "steps " << i << " and " << i + 1;
        }
    }
    EXPECT_GE(flushes, 3);
    EXPECT_LE(flushes, 6) << "the mark, 4 phases, the mark cleared";
    std::cout << "observed: " << observed << "\n";
}

struct failure_case {
    const char* call;  // write or fdatasync
    write_phase phase;
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.call << " fails in " << write_phase_name(c.phase);
}

class CommitSyscallsFailure : public CommitSyscalls,
                              public testing::WithParamInterface<failure_case> {};

TEST_P(CommitSyscallsFailure, StopsAfterThePhaseAndLeavesASafeCard)
{
    const failure_case& c = GetParam();
    card_image card(e2e::card_of(32, 300 * MiB, 8));
    put_user_files(card);
    std::vector<bytes> user_bytes;
    user_bytes.reserve(user_files.size());
    for (const std::string& f : user_files)
        user_bytes.push_back(card.get_file(f));
    const std::vector<planned_call> plan = plan_of(card);

    // The call to fail: the first write of the phase, or the flush ending it,
    // after the mark's own stretch (its one flush).
    const bool flush = std::string(c.call) == "fdatasync";
    size_t mark_flush = 0;
    while (mark_flush < plan.size() && plan[mark_flush].call.kind != 'F')
        ++mark_flush;
    int n = 0;
    size_t failed = plan.size();
    for (size_t i = 0; i < plan.size() && failed == plan.size(); ++i) {
        if ((plan[i].call.kind == 'F') != flush)
            continue;
        ++n;
        if (i > mark_flush && plan[i].phase == c.phase)
            failed = i;
    }
    if (failed == plan.size())
        GTEST_SKIP() << "the run writes nothing in the " << write_phase_name(c.phase) << " phase";
    size_t phase_end = failed;
    while (plan[phase_end].call.kind != 'F')
        ++phase_end;

    const std::string before = card.dir() + "/before.img";
    testlib::copy_sparse(card.path(), 0, std::filesystem::file_size(card.path()), before);
    traced_run run = run_traced(card, std::string(c.call) + ":" + std::to_string(n));
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    // The system calls: the plan up to the end of the failed phase, the
    // failed call left out (the shim fails it before the kernel sees it).
    std::vector<card_call> want;
    for (size_t i = 0; i <= phase_end; ++i) {
        if (i != failed)
            want.push_back(plan[i].call);
    }
    EXPECT_EQ(run.calls, want);
    const std::string failure =
        flush ? "Flushing the card failed: Input/output error\n"
              : "Writing " + std::to_string(plan[failed].call.length) + " bytes at " +
                    std::to_string(plan[failed].call.offset) + " failed: Input/output error\n";
    EXPECT_EQ(run.result.err, failure + "Commit stopped after the " + write_phase_name(c.phase) +
                                  " phase failed: nothing later was written.\n");
    EXPECT_TRUE(run.result.out.ends_with("sync1\nsync2\nmuro sd end\n"))
        << e2e::tail(run.result.out, 300);

    // The card: as it was, with the writes that were made.
    for (size_t i = 0; i <= phase_end; ++i) {
        if (i != failed && plan[i].call.kind == 'W')
            testlib::write_at(before, plan[i].call.offset, plan[i].data);
    }
    const std::string expected = card.dir() + "/expected.img";
    std::filesystem::rename(before, expected);
    auto same = testlib::run("cmp " + shell_quote(expected) + " " + shell_quote(card.path()));
    EXPECT_EQ(same.status, 0) << same.output;

    const testlib::run_result fsck = card.fsck("-n");
    EXPECT_EQ(unexpected_fsck_lines(fsck.output), "") << fsck.output;
    for (size_t i = 0; i < user_files.size(); ++i)
        EXPECT_EQ(card.get_file(user_files[i]), user_bytes[i]) << user_files[i];
    std::cout << c.call << " fails in " << write_phase_name(c.phase) << ": " << want.size()
              << " of " << plan.size() << " calls made; fsck.fat -n:\n"
              << fsck.output;
}

std::vector<failure_case> failure_cases()
{
    std::vector<failure_case> cases;
    for (const char* call : {"write", "fdatasync"})
        for (int p = 0; p < WRITE_PHASE_COUNT; ++p)
            cases.push_back({call, static_cast<write_phase>(p)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cards, CommitSyscallsFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<failure_case>& p) {
                             return std::string(p.param.call) + "_in_" +
                                    write_phase_name(p.param.phase);
                         });

}  // namespace
