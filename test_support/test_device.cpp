/*
 * Puts a range check, planned failures, counters and a request log in front of an image file or
 * the in-memory device. A read or write is counted, then goes through admit, which logs it, checks
 * the range and applies the faults; only an admitted one reaches storage. The interval callbacks
 * hand on the same read and write functions, so their pieces meet the same checks. The constructor
 * sets up the global state and the destructor clears it, so one object can be open at a time.
 */
#include "test_support/test_device.h"

#include "fat/fat_device.h"
#include "test_support/mem_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testlib {
namespace {

struct fault_plan {
    call_kind kind = call_kind::any;
    int succeed = -1;  // calls of the kind that still succeed; -1: no plan
};

// Callbacks are plain function pointers, so the device state is global.
struct device_state {
    int fd = -1;
    bool in_memory = false;
    // The memory device keeps a view of these bytes, not a copy, so they must not be changed or
    // resized while it is loaded.
    std::vector<uint8_t> loaded;  // memory storage: the image as loaded
    uint64_t low = 0;
    uint64_t high = UINT64_MAX;
    int read_countdown = 0;
    int write_countdown = 0;
    fault_plan plan;
    bool logging = false;
    write_phase phase = write_phase::reference;
    test_device_stats stats;
    std::vector<device_request> log;
    std::vector<device_request> injected;
};
device_state g;

// Counts down only on calls of the plan's kind. With succeed = 2, two such calls pass and take it
// to 0, where it stays, so every later one fails.
bool planned_failure(bool write)
{
    fault_plan& p = g.plan;
    if (p.succeed < 0)
        return false;
    if (p.kind != call_kind::any && (p.kind == call_kind::write) != write)
        return false;
    if (p.succeed == 0)
        return true;
    --p.succeed;
    return false;
}

bool admit(bool write, uint64_t offset, uint32_t length)
{
    // Logged before the checks, so refused and failed requests are in the log too.
    if (g.logging)
        g.log.push_back({write, offset, length, g.phase});
    // offset > high is tested first, so high - offset cannot wrap. A request refused here returns
    // before the faults are looked at and uses up none of their counts.
    if (offset < g.low || offset > g.high || length > g.high - offset) {
        ++g.stats.out_of_range;
        return false;
    }
    int& countdown = write ? g.write_countdown : g.read_countdown;
    // Fires once: a countdown of 1 drops to 0 and fails this call, and at 0 it is off.
    bool fail = countdown > 0 && --countdown == 0;
    // planned_failure stands first in the || so that it always runs; the plan's count then moves
    // even on a call the countdown has already failed.
    fail = planned_failure(write) || fail;
    if (fail) {
        ++g.stats.injected;
        g.injected.push_back({write, offset, length});
    }
    return !fail;
}

int dev_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    ++g.stats.reads;
    if (!admit(false, offset, length))
        return 0;
    if (g.in_memory)
        return mem_device::read(offset, buffer, length);
    // A short read, as at the end of the file, counts as a failure.
    return pread(g.fd, buffer, length, static_cast<off_t>(offset)) == length;
}

int dev_write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    ++g.stats.writes;
    if (!admit(true, offset, length))
        return 0;
    if (g.in_memory)
        return mem_device::write(offset, buffer, length);
    return pwrite(g.fd, buffer, length, static_cast<off_t>(offset)) == length;
}

int dev_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                      read_chunk_fn callback, void* user)
{
    ++g.stats.read_intervals;
    return read_in_intervals(dev_read, offset, buffer, interval, length, callback, user);
}

int dev_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                       void* user)
{
    ++g.stats.write_intervals;
    return write_in_intervals(dev_write, offset, buffer, length, callback, user);
}

void dev_phase(write_phase phase)
{
    g.phase = phase;
}

// Writes are made at once: a barrier has nothing left to order.
int dev_barrier()
{
    ++g.stats.barriers;
    return 1;
}

void load(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw std::runtime_error("cannot stat the image");
    g.loaded.resize(static_cast<size_t>(st.st_size));
    for (size_t done = 0; done < g.loaded.size();) {
        ssize_t n =
            pread(fd, g.loaded.data() + done, g.loaded.size() - done, static_cast<off_t>(done));
        // pread may return less than asked, hence the loop; 0 means the file ended before the size
        // fstat gave.
        if (n <= 0)
            throw std::runtime_error("cannot read the image");
        done += static_cast<size_t>(n);
    }
    mem_device::load(g.loaded, g.loaded.size());
    g.in_memory = true;
    g.high = g.loaded.size();
}

void require_memory()
{
    if (!g.in_memory)
        throw std::logic_error("the test_device was not loaded into memory");
}

}  // namespace

test_device::test_device(const std::string& image_path, storage where)
{
    if (g.fd >= 0)
        throw std::runtime_error("a test_device is already open");
    // Starts from defaults, so no counts, faults or range carry over from an earlier device.
    g = device_state{};
    g.fd = open(image_path.c_str(), where == storage::memory ? O_RDONLY : O_RDWR);
    if (g.fd < 0)
        throw std::runtime_error("cannot open " + image_path);
    if (where == storage::memory)
        load(g.fd);
}

test_device::~test_device()
{
    close(g.fd);
    // Unloaded before g is reset, because the memory device's base points into g.loaded.
    mem_device::load({}, 0);
    g = device_state{};
}

part_handle* test_device::handle(uint32_t start_sector, uint8_t type)
{
    // The pointer returned is to a member: it is good only while this object lives, and a second
    // call overwrites the same handle.
    part_ = part_handle{
        dev_read,  dev_read_interval, dev_write, dev_write_interval, type, start_sector, 0,
        dev_phase, dev_barrier,       nullptr};
    return &part_;
}

void test_device::set_range(uint64_t low, uint64_t high)
{
    g.low = low;
    // In memory the upper limit never goes past the image, whatever the caller asks for.
    g.high = g.in_memory ? std::min<uint64_t>(high, g.loaded.size()) : high;
}

void test_device::fail_read_at(int n)
{
    g.read_countdown = n;
}
void test_device::fail_write_at(int n)
{
    g.write_countdown = n;
}
void test_device::fail_after(call_kind kind, int n)
{
    // A negative n is raised to 0, since a negative succeed means there is no plan.
    g.plan = {kind, std::max(n, 0)};
}

void test_device::clear_faults()
{
    // The range set by set_range is not a fault and stays.
    g.read_countdown = g.write_countdown = 0;
    g.plan = {};
}

void test_device::set_logging(bool on)
{
    g.logging = on;
}
const test_device_stats& test_device::stats() const
{
    return g.stats;
}
const std::vector<device_request>& test_device::log() const
{
    return g.log;
}
const std::vector<device_request>& test_device::injected() const
{
    return g.injected;
}

void test_device::reset_stats()
{
    g.stats = {};
    g.log.clear();
    g.injected.clear();
}

std::vector<uint64_t> test_device::changed_pages() const
{
    require_memory();
    return mem_device::changed_pages();
}

void test_device::restore()
{
    require_memory();
    mem_device::restore();
    // The range and the logging switch are kept; faults, counts and both request lists are
    // cleared.
    clear_faults();
    reset_stats();
}

// Needs memory storage, which changed_pages checks. To put the loaded bytes back, call it before
// restore: afterwards no page counts as changed and nothing would be written.
void test_device::write_changes_to(const std::string& path, bool put_back) const
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    for (uint64_t at : changed_pages()) {
        // The last page may be partial: in an image of 10000 bytes, the page at 8192 has 1808
        // bytes to write.
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(mem_device::PAGE_BYTES, g.loaded.size() - at));
        std::vector<uint8_t> now = mem_device::bytes(at, n);
        const uint8_t* page = put_back ? g.loaded.data() + at : now.data();
        if (pwrite(fd, page, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            close(fd);
            throw std::runtime_error("cannot write " + path);
        }
    }
    close(fd);
}

std::vector<uint8_t> test_device::bytes(uint64_t offset, size_t length) const
{
    require_memory();
    // Checked here because mem_device::bytes does no range check of its own.
    if (offset > g.loaded.size() || length > g.loaded.size() - offset)
        throw std::out_of_range("bytes outside the image");
    return mem_device::bytes(offset, length);
}

}  // namespace testlib
