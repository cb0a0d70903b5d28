#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>

#include "test_support/board_sim.h"
#include "test_support/card_image.h"
#include "test_support/files.h"
#include "test_support/output.h"

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator must answer an impossible request with null, as
// the C library does, for the out-of-memory alarm to be reachable.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

// The seam on fdatasync (linked with --wrap=fdatasync): counts the calls,
// and fails the one numbered fail_at (from 1) with EIO.
namespace {
struct flush_seam_state {
    int calls = 0;
    int fail_at = 0;
} flush_seam;
}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" {
int __real_fdatasync(int fd);
int __wrap_fdatasync(int fd);

int __wrap_fdatasync(int fd)
{
    if (++flush_seam.calls == flush_seam.fail_at) {
        errno = EIO;
        return -1;
    }
    return __real_fdatasync(fd);
}
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using testlib::make_file;
using testlib::pattern_bytes;
using testlib::read_at;
using testlib::run_child;
using testlib::stdout_of;
using testlib::temp_dir;
using bytes = std::vector<uint8_t>;

constexpr uint64_t GiB = 1ull << 30;

struct queued {
    int64_t offset;
    int32_t length;
    uint32_t seed;  // the data are pattern bytes of this seed

    bytes data() const { return pattern_bytes(static_cast<size_t>(length), seed); }
};

// What reading [offset, offset + size) must give: the card's bytes with the
// queued writes applied in order.
bytes expected_view(const bytes& card, int64_t offset, int32_t size, const std::vector<queued>& q)
{
    bytes out(card.begin() + offset, card.begin() + offset + size);
    for (const queued& w : q) {
        bytes d = w.data();
        for (int64_t pos = std::max(offset, w.offset);
             pos < std::min(offset + size, w.offset + w.length); ++pos)
            out[pos - offset] = d[pos - w.offset];
    }
    return out;
}

void queue_all(const std::vector<queued>& q)
{
    for (const queued& w : q)
        ASSERT_TRUE(blockdev_write(w.offset, w.length, w.data().data()));
}

// An image file of pattern bytes, opened read-write as the device.
class BlockdevTest : public testing::Test {
protected:
    static constexpr size_t image_size = 8192;

    void SetUp() override
    {
        make_file(image, image_size, image_size);
        card = read_at(image, 0, image_size);
        open_output = stdout_of([&] { opened = blockdev_open(image.c_str(), 1); });
        ASSERT_EQ(opened, 1);
    }
    void TearDown() override
    {
        if (opened)
            blockdev_close(0);
    }
    int close_device(int commit)
    {
        opened = 0;
        return blockdev_close(commit);
    }
    void reopen()
    {
        if (opened)
            close_device(0);
        stdout_of([&] { opened = blockdev_open(image.c_str(), 1); });
        ASSERT_EQ(opened, 1);
    }

    temp_dir dir;
    std::string image = dir.file("card.img");
    bytes card;
    int opened = 0;
    std::string open_output;
};

using BlockdevOpen = BlockdevTest;
using BlockdevOverlay = BlockdevTest;
using BlockdevRead = BlockdevTest;
using BlockdevCommit = BlockdevTest;
using BlockdevProbe = BlockdevTest;

TEST_F(BlockdevOpen, ReportsThePathAndDescriptorWithAnEmptyQueue)
{
    EXPECT_GE(g_blockdev.fd, 0);
    EXPECT_EQ(open_output, image + " open ok:" + std::to_string(g_blockdev.fd) + "\n");
    EXPECT_EQ(g_blockdev.pending_head, nullptr);
    EXPECT_EQ(blockdev_has_changes(), 0);
}

// Whether the card device stands in for a path that cannot be opened; run
// in a private mount namespace whose /dev holds only what the case puts
// there.
TEST(BlockdevFallback, OpensTheCardDeviceWhenThePathFails)
{
    const std::string missing = "/nonexistent/card.img";
    const bytes sector = pattern_bytes(512, 5);
    for (bool card_present : {true, false}) {
        SCOPED_TRACE(card_present ? "card device present" : "no card device");
        auto r = run_child([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
                _exit(77);
            if (card_present)
                testlib::write_at("/dev/mmcblk0", 0, sector);
            int ok = blockdev_open(missing.c_str(), 0);
            uint8_t first[4] = {};
            if (ok)
                ok = blockdev_read(0, sizeof first, first);
            std::printf("|%d fd=%d first=%u path=%s", ok, g_blockdev.fd, first[0], missing.c_str());
        });
        if (r.status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_EQ(r.status, 0) << r.err;
        const auto fd_at = r.out.rfind("fd=");
        ASSERT_NE(fd_at, std::string::npos) << r.out;
        const std::string fd = std::to_string(std::atoi(r.out.c_str() + fd_at + 3));
        // NOLINTBEGIN(performance-inefficient-string-concatenation): one expected output per case
        if (card_present)
            EXPECT_EQ(r.out, "Change to /dev/mmcblk0\n/dev/mmcblk0 open ok:" + fd + "\n|1 fd=" +
                                 fd + " first=" + std::to_string(sector[0]) + " path=" + missing);
        else
            EXPECT_EQ(r.out, "Change to /dev/mmcblk0\n/dev/mmcblk0 open fail\n|0 fd=" + fd +
                                 " first=0 path=" + missing);
        // NOLINTEND(performance-inefficient-string-concatenation)
    }
}

TEST_F(BlockdevOverlay, ReadsShowQueuedWritesOverTheCard)
{
    struct overlay_case {
        const char* name;
        std::vector<queued> writes;
        bool changes_read;
    };
    // Every case reads [1000, 1100).
    const std::vector<overlay_case> cases = {
        {"inside", {{1020, 30, 11}}, true},
        {"same range as the read", {{1000, 100, 12}}, true},
        {"overlapping the start", {{980, 40, 13}}, true},
        {"overlapping the end", {{1080, 40, 14}}, true},
        {"containing the read", {{900, 400, 15}}, true},
        {"ending where the read starts", {{960, 40, 16}}, false},
        {"starting where the read ends", {{1100, 40, 17}}, false},
        {"two writes to the same bytes", {{1020, 30, 18}, {1020, 30, 19}}, true},
        {"newer write over the end of an older", {{990, 60, 20}, {1040, 70, 21}}, true},
        {"newer write over the start of an older", {{1040, 70, 21}, {990, 60, 20}}, true},
        {"single bytes at both edges", {{1000, 1, 22}, {1099, 1, 23}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        queue_all(c.writes);
        bytes buf(100);
        ASSERT_EQ(blockdev_read(1000, 100, buf.data()), 1);
        const bytes want = expected_view(card, 1000, 100, c.writes);
        EXPECT_EQ(buf, want);
        EXPECT_EQ(want != bytes(card.begin() + 1000, card.begin() + 1100), c.changes_read);
        // Queued bytes stay off the card until the commit.
        EXPECT_EQ(read_at(image, 0, image_size), card);
    }
}

TEST_F(BlockdevRead, FailuresReportAndLeaveTheQueueOut)
{
    struct read_case {
        const char* name;
        bool on_directory;
        int64_t offset;
        int32_t size;
        std::string message;  // before the descriptor is known: "%fd" stands for it
    };
    const std::vector<read_case> cases = {
        {"seek before the start", false, -1, 16, "aaaaSeek to -1 fd:%fd"},
        // All 64 bits of the offset are printed, on the 32-bit board too.
        {"seek 3 GiB before the start", false, -(int64_t{3} << 30), 16,
         "aaaaSeek to -3221225472 fd:%fd"},
        {"past the end", false, 8186, 16, "Got 6 bytes instead of 16 at 8186"},
        {"at the end", false, 8192, 16, "Got 0 bytes instead of 16 at 8192"},
        {"negative size", false, 0, -1, "Read -1 bytes at 0"},
        {"device that cannot be read", true, 0, 16, "Read 16 bytes at 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (opened)
            close_device(0);
        stdout_of([&] {
            opened = blockdev_open(c.on_directory ? dir.path().c_str() : image.c_str(), 0);
        });
        ASSERT_EQ(opened, 1);
        // A queued write over the whole range must not be laid over a failed read.
        ASSERT_TRUE(blockdev_write(c.offset, 32, pattern_bytes(32, 99).data()));
        bytes buf(32, 0xEE);
        int result = 1;
        std::string out = stdout_of([&] { result = blockdev_read(c.offset, c.size, buf.data()); });
        EXPECT_EQ(result, 0);
        std::string want = c.message;
        if (auto at = want.find("%fd"); at != std::string::npos)
            want.replace(at, 3, std::to_string(g_blockdev.fd));
        EXPECT_EQ(out, want);
        if (c.offset == 8186)
            EXPECT_EQ(bytes(buf.begin(), buf.begin() + 6), bytes(card.begin() + 8186, card.end()));
        else
            EXPECT_EQ(buf, bytes(32, 0xEE));
    }
}

// 64-bit offsets all the way: a 32-bit slip would fold 4 GiB + 16 onto 16.
TEST(BlockdevLarge, OffsetsAboveFourGiBKeepTheirHighBits)
{
    temp_dir dir;
    const std::string image = dir.file("big.img");
    make_file(image, 5 * GiB);
    const bytes high_card = pattern_bytes(64, 3);
    testlib::write_at(image, 4 * GiB, high_card);
    const bytes low = pattern_bytes(16, 4), high = pattern_bytes(16, 5);

    stdout_of([&] { ASSERT_EQ(blockdev_open(image.c_str(), 1), 1); });
    ASSERT_TRUE(blockdev_write(16, 16, low.data()));
    ASSERT_TRUE(blockdev_write(4 * GiB + 16, 16, high.data()));

    bytes buf(64);
    ASSERT_EQ(blockdev_read(4 * GiB, 64, buf.data()), 1);
    bytes want = high_card;
    std::copy(high.begin(), high.end(), want.begin() + 16);
    EXPECT_EQ(buf, want);
    ASSERT_EQ(blockdev_read(0, 64, buf.data()), 1);
    want.assign(64, 0);
    std::copy(low.begin(), low.end(), want.begin() + 16);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(blockdev_read(5 * GiB, 16, buf.data()), 0); }),
              "Got 0 bytes instead of 16 at 5368709120");

    EXPECT_EQ(blockdev_close(1), 1);
    EXPECT_EQ(read_at(image, 16, 16), low);
    EXPECT_EQ(read_at(image, 4 * GiB + 16, 16), high);
    EXPECT_EQ(read_at(image, 4 * GiB, 16), bytes(high_card.begin(), high_card.begin() + 16));
}

TEST_F(BlockdevCommit, WritesTheQueueInOrderOnlyWhenAsked)
{
    struct commit_case {
        const char* name;
        int commit;
        std::vector<queued> writes;
        int result;
    };
    const std::vector<queued> writes = {{0, 16, 31}, {8, 16, 32}, {4000, 10, 33}, {10, 4, 34}};
    const std::vector<commit_case> cases = {
        {"commit", 1, writes, 1},
        {"discard", 0, writes, 1},
        {"commit of an empty queue", 1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_file(image, image_size, image_size);
        reopen();
        queue_all(c.writes);
        EXPECT_EQ(blockdev_has_changes(), c.writes.empty() ? 0 : 1);
        EXPECT_EQ(read_at(image, 0, image_size), card);

        EXPECT_EQ(testlib::stderr_of([&] { EXPECT_EQ(close_device(c.commit), c.result); }), "");
        EXPECT_EQ(g_blockdev.pending_head, nullptr);
        EXPECT_EQ(blockdev_has_changes(), 0);
        const bytes want = c.commit ? expected_view(card, 0, image_size, c.writes) : card;
        EXPECT_EQ(read_at(image, 0, image_size), want);
    }
}

// Records that cannot be written in full: offsets before the start (-1
// reaching into the card), a write cut short by the file size limit and one
// wholly beyond it. The records after each of them must still reach the
// card. Of one phase, records that overlap or touch are one extent written
// once, by offset: the record at -1 takes the one at 0 down with it.
TEST_F(BlockdevCommit, FailedRecordsDoNotStopTheRest)
{
    const std::vector<queued> writes = {{0, 16, 41},    {-512, 16, 42}, {-1, 16, 46},
                                        {4090, 16, 43}, {4196, 16, 44}, {32, 16, 45}};
    auto r = run_child([&] {
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        for (const queued& w : writes)
            blockdev_write(w.offset, w.length, w.data().data());
        std::printf("result=%d", blockdev_close(1));
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "result=1");
    EXPECT_EQ(r.err, std::string("Writing 16 bytes at -512 failed: ") + std::strerror(EINVAL) +
                         "\n"
                         "Writing 17 bytes at -1 failed: " +
                         std::strerror(EINVAL) +
                         "\n"
                         "Wrote 6 bytes instead of 16 bytes at 4090.\n"
                         "Writing 16 bytes at 4196 failed: " +
                         std::strerror(EFBIG) +
                         "\n"
                         "Commit stopped after the reference phase failed: nothing later was "
                         "written.\n");
    bytes want = card;
    for (const queued& w : {writes[5]}) {
        bytes d = w.data();
        std::copy(d.begin(), d.end(), want.begin() + w.offset);
    }
    bytes cut = writes[3].data();
    std::copy(cut.begin(), cut.begin() + 6, want.begin() + 4090);
    EXPECT_EQ(read_at(image, 0, image_size), want);
}

// A write or a flush that fails in one phase (R10 of card_tool/commit_order.h):
// the rest of that phase is still written and flushed, no later phase is,
// and one line says where the commit stopped. The write fails in the kernel
// (beyond the file size limit); the flush fails through the linker seam on
// fdatasync above, the one failure no file here can be made to give.
TEST_F(BlockdevCommit, AFailedPhaseStopsTheCommitBeforeTheNextPhase)
{
    constexpr int64_t limit = 4096;
    constexpr int64_t beyond = limit + 100;
    // Two records of each phase, 512 bytes apart per phase.
    auto records_of = [](size_t phase) {
        const auto base = static_cast<int64_t>(512 * phase);
        const auto seed = static_cast<uint32_t>(60 + 2 * phase);
        return std::vector<queued>{{base, 16, seed}, {base + 256, 16, seed + 1}};
    };
    for (const bool flush_fails : {true, false}) {
        for (size_t failing = 0; failing < WRITE_PHASE_COUNT; ++failing) {
            const auto phase = static_cast<write_phase>(failing);
            const char* name = write_phase_name(phase);
            SCOPED_TRACE(std::string(flush_fails ? "flush" : "write") + " fails in " + name);
            make_file(image, image_size, image_size);
            auto r = run_child([&] {
                rlimit fsize{limit, limit};
                setrlimit(RLIMIT_FSIZE, &fsize);
                signal(SIGXFSZ, SIG_IGN);
                stdout_of([&] { blockdev_open(image.c_str(), 1); });
                // Queued from the last phase to the first: the commit's order
                // is its own.
                for (size_t p = WRITE_PHASE_COUNT; p-- > 0;) {
                    blockdev_set_phase(static_cast<write_phase>(p));
                    const std::vector<queued> q = records_of(p);
                    blockdev_write(q[0].offset, q[0].length, q[0].data().data());
                    if (!flush_fails && p == failing)
                        blockdev_write(beyond, 16, pattern_bytes(16, 99).data());
                    blockdev_write(q[1].offset, q[1].length, q[1].data().data());
                }
                flush_seam = {.calls = 0,
                              .fail_at = flush_fails ? static_cast<int>(failing) + 1 : 0};
                const int result = blockdev_close(1);
                std::printf("result=%d flushes=%d", result, flush_seam.calls);
            });
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "result=1 flushes=" + std::to_string(failing + 1));
            const std::string failure =
                flush_fails ? std::string("Flushing the card failed: ") + std::strerror(EIO) + "\n"
                            : std::string("Writing 16 bytes at ") + std::to_string(beyond) +
                                  " failed: " + std::strerror(EFBIG) + "\n";
            EXPECT_EQ(r.err, failure + "Commit stopped after the " + name +
                                 " phase failed: nothing later was written.\n");
            bytes want = card;
            for (size_t p = 0; p <= failing; ++p) {
                for (const queued& w : records_of(p)) {
                    bytes d = w.data();
                    std::copy(d.begin(), d.end(), want.begin() + w.offset);
                }
            }
            EXPECT_EQ(read_at(image, 0, image_size), want) << "phases after " << name;
        }
    }
}

TEST_F(BlockdevProbe, ReadsTheCardItselfWithoutTheQueue)
{
    ASSERT_TRUE(blockdev_write(image_size, 512, pattern_bytes(512, 7).data()));
    EXPECT_EQ(blockdev_probe_read(0, 512), 1);
    EXPECT_EQ(blockdev_probe_read(image_size - 512, 512), 1);
    EXPECT_EQ(blockdev_probe_read(image_size - 100, 512), 0);
    EXPECT_EQ(blockdev_probe_read(image_size, 512), 0);
}

// Fatal paths never return: they run the alarm command once a second. A
// stand-in aplay first on PATH logs its arguments; the child is killed once
// done() says so, or after 20 seconds.
class BlockdevAlarm : public testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream script(dir.file("aplay"));
        script << "#!/bin/sh\necho \"$*\" >> " << testlib::shell_quote(log) << "\n";
        script.close();
        chmod(dir.file("aplay").c_str(), 0755);
        // Room for a read larger than the read cache takes.
        make_file(image, 2 << 20, 4096);
    }

    testlib::child_result run_alarm(const std::function<void()>& fatal,
                                    const std::function<bool()>& done)
    {
        std::remove(log.c_str());
        return run_child(
            [&] {
                setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
                fatal();
                std::printf("returned");
            },
            "", done, std::chrono::seconds(20));
    }

    int rounds() const
    {
        std::string text = testlib::slurp(log);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Every line of the log is the alarm command's arguments.
    void expect_alarm_lines() const
    {
        const std::string text = testlib::slurp(log);
        const std::string line = "-f S16_LE /usr/local/etc/bbb.wav -r 8000\n";
        for (size_t at = 0; at < text.size(); at += line.size())
            EXPECT_EQ(text.substr(at, line.size()), line);
    }

    temp_dir dir;
    const std::string log = dir.file("aplay.log"), image = dir.file("card.img");
};

TEST_F(BlockdevAlarm, FatalPathsPlayTheAlarmUntilKilled)
{
    // Requests of 2 GiB are repeated until memory runs out: a 32-bit process
    // has room for one at most; a 64-bit one gets its address space cut
    // down, and the sanitizer's allocator a size limit (see above).
    auto limit_memory = [] {
#ifndef __SANITIZE_ADDRESS__
        if (sizeof(void*) == 8) {
            rlimit limit{GiB, GiB};
            setrlimit(RLIMIT_AS, &limit);
        }
#endif
    };
    struct alarm_case {
        const char* name;
        std::function<void()> fatal;
    };
    const std::vector<alarm_case> cases = {
        {"alarm loop", [] { play_alarm_forever(); }},
        {"allocation that fails",
         [&] {
             limit_memory();
             for (int i = 0; i < 4; ++i)
                 alloc_or_alarm(INT_MAX);
         }},
        {"tracked allocation that fails",
         [&] {
             limit_memory();
             tracked_block* list = nullptr;
             for (int i = 0; i < 4; ++i)
                 tracked_alloc(&list, INT_MAX);
         }},
        {"probe whose seek fails",
         [&] {
             g_blockdev.fd = open(image.c_str(), O_RDONLY);
             blockdev_probe_read(-512, 16);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_alarm(c.fatal, [&] { return rounds() >= 2; });
        EXPECT_EQ(r.status, -1) << "the child ended by itself";
        EXPECT_EQ(r.out, "");
        ASSERT_GE(rounds(), 2);
        expect_alarm_lines();
    }
}

// Bytes of address space in use by this process.
uint64_t address_space_in_use()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Leaves no memory for the next request: the address space is filled to its
// last page, then the C library's heap to its last block of every small
// size (they differ by 8 or 16 bytes), so that no freed block is left over
// either. The host's address space
// is first limited to what is in use and a little more; qemu-user keeps no
// such limit, and there the emulated 32-bit address space is filled whole.
void exhaust_memory()
{
    if (sizeof(void*) == 8) {
        const uint64_t limit = address_space_in_use() + (1u << 20);
        rlimit r{limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
    }
    for (size_t size = size_t{1} << 30; size >= 4096; size /= 2) {
        while (mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
               MAP_FAILED) {
        }
    }
    // Kept where the compiler must store it, so that no allocation is left out.
    static void* volatile last_block;
    for (size_t size = 1u << 20; size >= 8; size = size > 1024 ? size / 2 : size - 8) {
        do
            last_block = std::malloc(size);
        while (last_block);
    }
}

// Memory that runs out inside the block device, with not a byte left: in
// the queue's records, in the index of queued writes, in the list of
// records a read finds, in the read cache. The alarm starts all the same,
// with nothing on standard error (no abort, no failed start), and nothing
// reaches the card.
TEST_F(BlockdevAlarm, StartsWhenTheBlockDeviceFindsMemoryExhausted)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory and allocator do not run out like this";
#endif
    const bytes card = read_at(image, 0, 4096);
    const bytes data = pattern_bytes(sizeof(pending_write), 8);
    struct exhaustion_case {
        const char* name;
        std::function<void()> fatal;
    };
    const std::vector<exhaustion_case> cases = {
        {"queued write",
         [&] {
             exhaust_memory();
             blockdev_write(0, 512, data.data());
         }},
        // A freed block the size of a record and its copy holds them; the
        // index's node finds no room.
        {"index of queued writes",
         [&] {
             static void* volatile spare;
             spare = std::malloc(2 * sizeof(pending_write));
             exhaust_memory();
             std::free(spare);
             blockdev_write(0, sizeof(pending_write), data.data());
         }},
        // Too large for the cache: read from the card, then the records over
        // it are listed.
        {"records found by a read",
         [&] {
             for (int64_t at = 0; at < 4096; at += 512)
                 blockdev_write(at, 16, data.data());
             std::vector<uint8_t> buffer(1 << 20);
             exhaust_memory();
             blockdev_read(0, 1 << 20, buffer.data());
         }},
        {"read cache",
         [&] {
             std::vector<uint8_t> buffer(512);
             exhaust_memory();
             blockdev_read(0, 512, buffer.data());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_alarm(
            [&] {
                if (!blockdev_open(image.c_str(), 1))
                    _exit(71);
                c.fatal();
            },
            [&] { return rounds() >= 1; });
        EXPECT_EQ(r.status, -1) << "the child ended by itself";
        EXPECT_EQ(r.out.find("returned"), std::string::npos);
        EXPECT_EQ(r.err, "");
        ASSERT_GE(rounds(), 1);
        expect_alarm_lines();
        EXPECT_EQ(read_at(image, 0, 4096), card);
    }
}

// A shell that cannot be started, here for want of address space even after
// the alarm's own reserve is given back, is reported once; the alarm keeps
// trying each second and is heard once the shell can start.
TEST_F(BlockdevAlarm, ReportsAShellThatCannotStartOnceAndKeepsTrying)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit here";
#endif
    if (!board_sim::emulator().empty())
        GTEST_SKIP() << "qemu-user accepts the program's address-space limit and drops it";
    const std::string pid_file = dir.file("pid");
    auto starve = [&] {
        std::ofstream(pid_file) << getpid();
        rlimit r{4096, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &r);
        play_alarm_forever();
    };
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> started, lifted, heard;
    // The limit is lifted from outside after three seconds of failed starts.
    auto r = run_alarm(starve, [&] {
        const std::string pid = testlib::slurp(pid_file);
        if (pid.empty())
            return false;
        const auto now = clock::now();
        started = started.value_or(now);
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (!lifted && now - *started > std::chrono::seconds(3) &&
            prlimit(std::stoi(pid), RLIMIT_AS, &unlimited, nullptr) == 0)
            lifted = now;
        if (rounds() >= 1)
            heard = now;
        return heard.has_value();
    });
    EXPECT_EQ(r.status, -1) << "the child ended by itself";
    EXPECT_EQ(r.err, "cannot start the alarm: Cannot allocate memory\n");
    ASSERT_TRUE(lifted && heard);
    EXPECT_LT(*heard - *lifted, std::chrono::milliseconds(2500));
    expect_alarm_lines();
}

TEST(BlockdevAskChoice, ReturnsTheFirstAcceptedAnswer)
{
    struct choice_case {
        const char* name;
        const char* accepted;
        const char* prompt;
        std::string input;
        int status;  // the answer, or 1 for the end of input
        std::string output;
    };
    const std::vector<choice_case> cases = {
        {"accepted answer", "yn", "Format card?", "y\n", 'y', "Format card? "},
        {"blanks before, rest of the line ignored", "yn", "Format card?", " \t n yes\n", 'n',
         "Format card? "},
        {"wrong answer asks again", "yn", "Format card?", "x\ny\n", 'y',
         "Format card? Invalid input.\nFormat card? "},
        {"empty line asks again", "yn", "Q?", "\nn\n", 'n', "Q? Invalid input.\nQ? "},
        {"NUL is not an answer", "yn", "Q?", std::string("\0\ny\n", 4), 'y',
         "Q? Invalid input.\nQ? "},
        {"no prompt", "12", nullptr, "2\n", '2', ""},
        {"end of input", "yn", "Q?", "", 1, "Q? "},
        {"end of input after a wrong answer", "yn", "Q?", "x\n", 1, "Q? Invalid input.\nQ? "},
        {"end of input inside the line", "yn", "Q?", "y", 1, "Q? "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_child(
            [&] {
                unsigned char answer = ask_choice(c.accepted, c.prompt);
                std::fflush(stdout);
                _exit(answer);
            },
            c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.output);
    }
}

TEST(BlockdevTracked, ReleaseFreesEveryBlockAndEmptiesTheList)
{
    tracked_block* list = nullptr;
    void* a = tracked_alloc(&list, 100);
    void* b = tracked_alloc(&list, 0);
    void* c = tracked_alloc(&list, 4096);
    std::memset(a, 1, 100);
    std::memset(c, 2, 4096);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->block, c);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->block, b);
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->next->next->block, a);
    EXPECT_EQ(list->next->next->next, nullptr);
    // The sanitizer build reports anything not freed here.
    tracked_release(&list);
    EXPECT_EQ(list, nullptr);
    tracked_release(&list);
}

TEST(BlockdevMin, ComparesSigned)
{
    EXPECT_EQ(min(-1, 1), -1);
    EXPECT_EQ(min(7, 3), 3);
    EXPECT_EQ(min(INT32_MIN, INT32_MAX), INT32_MIN);
}

}  // namespace
