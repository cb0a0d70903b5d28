#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "card_tool/blockdev_cache.h"
#include "card_tool/commit_order.h"

blockdev_state g_blockdev;

namespace {

// Beside the queue: each record's write phase, in queue order, and the
// barriers as queue positions.
std::vector<write_phase, alarm_allocator<write_phase>> g_phases;
std::vector<size_t, alarm_allocator<size_t>> g_barriers;
write_phase g_phase = write_phase::reference;

void forget_order()
{
    g_phases.clear();
    g_barriers.clear();
    g_phase = write_phase::reference;
}

// The commit's order is worked out with standard containers: memory that
// runs out there sounds the alarm too.
template <class F>
auto or_alarm(F&& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        play_alarm_forever();
    }
}

constexpr const char* fallback_path = "/dev/mmcblk0";

int open_device(const char* path, int writable)
{
    return open(path, writable ? O_RDWR : O_RDONLY);
}

// A failed seek returns -1, which must not pass for a request of offset -1.
bool seek_to(int64_t offset)
{
    const int64_t position = llseek(g_blockdev.fd, offset, SEEK_SET);
    return position >= 0 && position == offset;
}

// Size of an open regular file or block device; 0 for anything else.
int64_t device_size(int fd, const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return st.st_size;
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return static_cast<int64_t>(bytes);
    return 0;
}

// False when the record did not reach the card whole.
bool commit_record(const pending_write* p)
{
    const long long at = p->offset;
    if (!seek_to(p->offset)) {
        std::fprintf(stderr, "Seek to %lld failed: %s\n  Did not write %d bytes.\n", at,
                     std::strerror(errno), p->length);
        return false;
    }
    ssize_t n = write(g_blockdev.fd, p->data, static_cast<size_t>(p->length));
    if (n < 0)
        std::fprintf(stderr, "Writing %d bytes at %lld failed: %s\n", p->length, at,
                     std::strerror(errno));
    else if (n != p->length)
        std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %lld.\n", static_cast<int>(n),
                     p->length, at);
    return n == p->length;
}

// fdatasync: the phase just written is on the card before the next starts
// (R1, R8).
bool flush_card()
{
    if (fdatasync(g_blockdev.fd) == 0)
        return true;
    std::fprintf(stderr, "Flushing the card failed: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

std::vector<commit_step> blockdev_commit_steps()
{
    return or_alarm([] {
        std::vector<const pending_write*> records;
        std::vector<queued_range> ranges;
        for (const pending_write* p = g_blockdev.pending_head; p; p = p->next) {
            ranges.push_back({p->offset, p->length, g_phases[records.size()]});
            records.push_back(p);
        }
        std::vector<commit_step> steps;
        write_phase phase = write_phase::allocate;
        for (size_t i : commit_order(ranges, g_barriers)) {
            if (i != commit_flush)
                phase = ranges[i].phase;
            steps.push_back({i == commit_flush ? nullptr : records[i], phase});
        }
        return steps;
    });
}

const char* write_phase_name(write_phase phase)
{
    constexpr const char* names[write_phase_count] = {"allocate", "reference", "release",
                                                      "summary"};
    return names[static_cast<size_t>(phase)];
}

namespace {

// Writes the queue in commit order. A phase with a failed write or flush is
// still written to its end, but nothing after it (R10 of commit_order.h): the
// card keeps the phases completed before it and a part of it.
void commit_queue()
{
    bool failed = false;
    for (const commit_step& step : blockdev_commit_steps()) {
        if (step.record) {
            failed = !commit_record(step.record) || failed;
            continue;
        }
        failed = !flush_card() || failed;
        if (failed) {
            std::fprintf(stderr,
                         "Commit stopped after the %s phase failed: nothing later was written.\n",
                         write_phase_name(step.phase));
            return;
        }
    }
}

void free_record(pending_write* p)
{
    std::free(p);  // its bytes with it
}

}  // namespace

extern "C" int64_t llseek(int fd, int64_t offset, int whence)
{
    return lseek64(fd, offset, whence);
}

int blockdev_open(const char* path, int writable)
{
    const char* opened = path;
    g_blockdev.fd = open_device(path, writable);
    if (g_blockdev.fd < 0) {
        std::puts("Change to /dev/mmcblk0");
        opened = fallback_path;
        g_blockdev.fd = open_device(fallback_path, writable);
        if (g_blockdev.fd < 0) {
            std::printf("%s open fail\n", fallback_path);
            return 0;
        }
    }
    std::printf("%s open ok:%d\n", opened, g_blockdev.fd);
    g_blockdev.pending_head = nullptr;
    g_blockdev.pending_tail = nullptr;
    forget_order();
    struct stat st;
    const bool sized = fstat(g_blockdev.fd, &st) == 0;
    cache_reset(sized ? device_size(g_blockdev.fd, st) : 0);
    if (!sized) {
        std::puts("fstat fail");
        return 0;
    }
    return 1;
}

int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (read_cached(offset, size, buffer))
        return 1;
    // Anything the cache cannot serve is read exactly as asked, so that a
    // failing read fails with its own message.
    const long long at = offset;
    if (!seek_to(offset)) {
        std::printf("aaaaSeek to %lld fd:%d", at, g_blockdev.fd);
        return 0;
    }
    // A negative size would let read() run past the caller's buffer.
    ssize_t n = size < 0 ? -1 : read(g_blockdev.fd, buffer, static_cast<size_t>(size));
    if (n < 0) {
        std::printf("Read %d bytes at %lld", size, at);
        return 0;
    }
    if (n != size) {
        std::printf("Got %d bytes instead of %d at %lld", static_cast<int>(n), size, at);
        return 0;
    }
    overlay_pending(offset, size, buffer);
    return 1;
}

int blockdev_write(int64_t offset, int32_t length, const uint8_t* data)
{
    constexpr int32_t record_bytes = sizeof(pending_write);
    if (length < 0 || length > INT32_MAX - record_bytes)
        return 0;
    // The record and its copy of the bytes in one block: half the
    // allocations of a run.
    auto* p = static_cast<pending_write*>(alloc_or_alarm(record_bytes + length));
    p->data = reinterpret_cast<uint8_t*>(p + 1);
    p->offset = offset;
    p->length = length;
    if (length > 0)
        std::memcpy(p->data, data, static_cast<size_t>(length));
    p->next = nullptr;
    g_phases.push_back(g_phase);
    if (g_blockdev.pending_tail)
        g_blockdev.pending_tail->next = p;
    else
        g_blockdev.pending_head = p;
    g_blockdev.pending_tail = p;
    cache_add_write(p);
    return 1;
}

void blockdev_set_phase(write_phase phase)
{
    g_phase = phase;
}

int blockdev_barrier()
{
    g_barriers.push_back(g_phases.size());
    return 1;
}

int blockdev_close(int commit)
{
    const bool had_changes = g_blockdev.pending_head != nullptr;
    cache_reset(0);
    if (commit)
        commit_queue();
    while (pending_write* p = g_blockdev.pending_head) {
        g_blockdev.pending_head = p->next;
        free_record(p);
    }
    g_blockdev.pending_tail = nullptr;
    forget_order();
    if (close(g_blockdev.fd) != 0) {
        std::printf("closing file system");
        return 0;
    }
    return had_changes ? 1 : 0;
}

int blockdev_has_changes()
{
    return g_blockdev.pending_head ? 1 : 0;
}

int blockdev_probe_read(int64_t offset, int32_t size)
{
    if (!seek_to(offset))
        play_alarm_forever();
    void* block = alloc_or_alarm(size);
    ssize_t n = read(g_blockdev.fd, block, static_cast<size_t>(size));
    std::free(block);
    return n == size ? 1 : 0;
}
