/*
 * Serves the part_handle callbacks from an image file, counting calls and failing chosen ones.
 * Single reads and writes pass admit before the file is touched, and the interval callbacks pass
 * dev_read or dev_write on to the interval helpers. The state is global, so a second device cannot
 * be opened until the first is destroyed.
 */
#include "tools/testlib/test_device.h"

#include "card_tool/interval.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace testlib {
namespace {

// Callbacks are plain function pointers, so the device state is global.
struct device_state {
    int fd = -1;
    uint64_t low = 0;
    uint64_t high = UINT64_MAX;
    int read_countdown = 0;
    int write_countdown = 0;
    bool logging = false;
    test_device_stats stats;
    std::vector<device_request> log;
};
device_state g;

// Logs a request before judging it, so refused ones appear too. One out of range does not use up
// the countdown.
bool admit(bool write, uint64_t offset, uint32_t length)
{
    if (g.logging)
        g.log.push_back({write, offset, length});
    // Subtracting avoids overflow in offset + length. With high 1000, offset 990 allows length 10
    // but not 11.
    if (offset < g.low || offset > g.high || length > g.high - offset) {
        ++g.stats.out_of_range;
        return false;
    }
    int& countdown = write ? g.write_countdown : g.read_countdown;
    // A countdown of 2 passes one call, fails the next and then rests at 0.
    if (countdown > 0 && --countdown == 0)
        return false;
    return true;
}

int dev_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    ++g.stats.reads;
    if (!admit(false, offset, length))
        return 0;
    // A short read counts as failure and returns 0.
    return pread(g.fd, buffer, length, static_cast<off_t>(offset)) == length;
}

int dev_write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    ++g.stats.writes;
    if (!admit(true, offset, length))
        return 0;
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

}  // namespace

test_device::test_device(const std::string& image_path)
{
    if (g.fd >= 0)
        throw std::runtime_error("a test_device is already open");
    g = device_state{};
    g.fd = open(image_path.c_str(), O_RDWR);
    if (g.fd < 0)
        throw std::runtime_error("cannot open " + image_path);
}

test_device::~test_device()
{
    close(g.fd);
    g.fd = -1;
}

part_handle* test_device::handle(uint32_t start_sector, uint8_t type)
{
    part_ = part_handle{dev_read, dev_read_interval, dev_write, dev_write_interval, type,
                        start_sector, 0};
    // Points into this object, and the next call refills it.
    return &part_;
}

void test_device::set_range(uint64_t low, uint64_t high)
{
    g.low = low;
    g.high = high;
}

void test_device::fail_read_at(int n) { g.read_countdown = n; }
void test_device::fail_write_at(int n) { g.write_countdown = n; }
void test_device::set_logging(bool on) { g.logging = on; }
const test_device_stats& test_device::stats() const { return g.stats; }
const std::vector<device_request>& test_device::log() const { return g.log; }

// The range, countdowns and logging switch stay as set.
void test_device::reset_stats()
{
    g.stats = {};
    g.log.clear();
}

}  // namespace testlib
