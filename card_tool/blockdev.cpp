#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "card_tool/blockdev_cache.h"
#include "card_tool/commit_order.h"
#include "fat/le.h"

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

// Runs: values of one width that go up or down by a constant step.
template <class T>
void store_value(uint8_t* p, T v)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, sizeof v);
    else if constexpr (sizeof(T) == 2)
        put_le16(p, v);
    else
        put_le32(p, v);
}

// 16 bytes of values at a time where the host is little-endian: a FAT run
// is made at a fraction of a value's loop.
template <class T>
using lanes [[gnu::vector_size(16)]] = T;
template <class T>
constexpr uint32_t lane_count = 16 / sizeof(T);
template <class T>
constexpr bool wide = std::endian::native == std::endian::little;

template <class T>
lanes<T> lanes_from(T first, T step)
{
    lanes<T> v{};
    for (uint32_t i = 0; i < lane_count<T>; ++i)
        v[i] = static_cast<T>(first + step * i);
    return v;
}

// Makes the n values first, first + step, ... at out.
template <class T>
void make_run(uint8_t* out, uint32_t n, T first, T step)
{
    uint32_t i = 0;
    if constexpr (wide<T>) {
        // 64 bytes a round: four blocks, each the one before plus a step.
        constexpr uint32_t per_round = 4 * lane_count<T>;
        const auto advance = static_cast<T>(step * lane_count<T>);
        const auto round_advance = static_cast<T>(step * per_round);
        lanes<T> v0 = lanes_from<T>(first, step);
        lanes<T> v1 = v0 + advance;
        lanes<T> v2 = v1 + advance;
        lanes<T> v3 = v2 + advance;
        for (; i + per_round <= n; i += per_round, out += 64) {
            std::memcpy(out, &v0, 16);
            std::memcpy(out + 16, &v1, 16);
            std::memcpy(out + 32, &v2, 16);
            std::memcpy(out + 48, &v3, 16);
            v0 += round_advance;
            v1 += round_advance;
            v2 += round_advance;
            v3 += round_advance;
        }
        for (; i + lane_count<T> <= n; i += lane_count<T>, out += 16) {
            std::memcpy(out, &v0, 16);
            v0 += advance;
        }
    }
    for (T v = static_cast<T>(first + step * i); i < n; ++i, out += sizeof(T), v += step)
        store_value<T>(out, v);
}

template <class T>
void run_bytes(const pending_write* p, int32_t from, int32_t n, uint8_t* out)
{
    constexpr auto width = static_cast<int32_t>(sizeof(T));
    auto k = static_cast<uint32_t>(from / width);
    auto value = static_cast<T>(p->first + p->step * k);
    const auto step = static_cast<T>(p->step);
    uint8_t v[width];
    if (const int32_t part = from % width; part != 0) {
        store_value<T>(v, value);
        const int32_t m = min(n, width - part);
        std::memcpy(out, v + part, static_cast<size_t>(m));
        out += m;
        n -= m;
        value = static_cast<T>(value + step);
    }
    const auto whole = static_cast<uint32_t>(n / width);
    make_run<T>(out, whole, value, step);
    if (const int32_t rest = n % width; rest != 0) {
        store_value<T>(v, static_cast<T>(value + step * whole));
        std::memcpy(out + n - rest, v, static_cast<size_t>(rest));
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

// False when the bytes did not reach the card whole.
bool write_card(int64_t offset, int32_t length, const uint8_t* bytes)
{
    const long long at = offset;
    ssize_t n = pwrite(g_blockdev.fd, bytes, static_cast<size_t>(length), offset);
    if (n < 0)
        std::fprintf(stderr, "Writing %d bytes at %lld failed: %s\n", length, at,
                     std::strerror(errno));
    else if (n != length)
        std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %lld.\n", static_cast<int>(n),
                     length, at);
    return n == length;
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

void pending_bytes(const pending_write* p, int32_t from, int32_t n, uint8_t* out)
{
    if (n <= 0)
        return;
    switch (p->kind) {
    case pending_kind::bytes: std::memcpy(out, p->data + from, static_cast<size_t>(n)); break;
    case pending_kind::run16: run_bytes<uint16_t>(p, from, n, out); break;
    case pending_kind::run32: run_bytes<uint32_t>(p, from, n, out); break;
    }
}

const char* write_phase_name(write_phase phase)
{
    constexpr const char* names[write_phase_count] = {"allocate", "reference", "release",
                                                      "summary"};
    return names[static_cast<size_t>(phase)];
}

namespace {

// Walks the commit's calls in order: each stretch of records of one phase
// that follow each other on the card is gathered in buffer (commit_call_bytes
// long) and handed to write(offset, length, buffer) a buffer at a time;
// flush(phase) ends each phase. A false result of flush ends the walk.
template <class Write, class Flush>
void walk_commit(const std::vector<commit_step>& steps, uint8_t* buffer, Write&& write,
                 Flush&& flush)
{
    int64_t start = 0;  // of the bytes gathered
    int32_t held = 0;
    write_phase phase = write_phase::allocate;
    auto put_out = [&] {
        if (held > 0)
            write(start, held, buffer, phase);
        held = 0;
    };
    for (const commit_step& step : steps) {
        phase = step.phase;
        const pending_write* p = step.record;
        if (!p) {
            put_out();
            if (!flush(phase))
                return;
            continue;
        }
        if (held > 0 && p->offset != start + held)
            put_out();
        for (int32_t from = 0; from < p->length;) {
            if (held == 0)
                start = p->offset + from;
            const int32_t n = min(p->length - from, commit_call_bytes - held);
            pending_bytes(p, from, n, buffer + held);
            held += n;
            from += n;
            if (held == commit_call_bytes)
                put_out();
        }
    }
    put_out();
}

// Writes the queue in commit order. A phase with a failed write or flush is
// still written to its end, but nothing after it (R10 of commit_order.h): the
// card keeps the phases completed before it and a part of it.
void commit_queue()
{
    const std::vector<commit_step> steps = blockdev_commit_steps();
    auto* buffer = static_cast<uint8_t*>(alloc_or_alarm(commit_call_bytes));
    bool failed = false;
    walk_commit(
        steps, buffer,
        [&](int64_t offset, int32_t length, const uint8_t* bytes, write_phase) {
            failed = !write_card(offset, length, bytes) || failed;
        },
        [&](write_phase phase) {
            failed = !flush_card() || failed;
            if (failed)
                std::fprintf(stderr,
                             "Commit stopped after the %s phase failed: nothing later was "
                             "written.\n",
                             write_phase_name(phase));
            return !failed;
        });
    std::free(buffer);
}

// Puts p at the end of the queue. Always 1.
int append(pending_write* p)
{
    g_phases.push_back(g_phase);
    if (g_blockdev.pending_tail)
        g_blockdev.pending_tail->next = p;
    else
        g_blockdev.pending_head = p;
    g_blockdev.pending_tail = p;
    cache_add_write(p);
    return 1;
}

void free_record(pending_write* p)
{
    std::free(p);  // its bytes with it
}

// True when the run p continues the queue's last record on the card, in its
// phase and stretch, and overlaps nothing queued: the last record then grows
// by it instead, which changes neither a read nor the commit's order.
bool extends_last(const pending_write* p)
{
    pending_write* last = g_blockdev.pending_tail;
    if (!last || last->kind != p->kind || last->step != p->step ||
        last->offset + last->length != p->offset || last->length > INT32_MAX - p->length ||
        g_phases.back() != g_phase || (!g_barriers.empty() && g_barriers.back() == g_phases.size()))
        return false;
    const uint32_t width = p->kind == pending_kind::run16 ? 2 : 4;
    const uint32_t next = last->first + last->step * (static_cast<uint32_t>(last->length) / width);
    const uint32_t mask = width == 2 ? 0xFFFF : 0xFFFFFFFF;
    return ((next ^ p->first) & mask) == 0 && !queued_over(p->offset, p->length);
}

}  // namespace

std::vector<commit_call> blockdev_commit_calls()
{
    const std::vector<commit_step> steps = blockdev_commit_steps();
    std::vector<uint8_t> buffer(commit_call_bytes);
    std::vector<commit_call> calls;
    walk_commit(
        steps, buffer.data(),
        [&](int64_t offset, int32_t length, const uint8_t* bytes, write_phase phase) {
            calls.push_back({false, phase, offset, length, {bytes, bytes + length}});
        },
        [&](write_phase phase) {
            calls.push_back({true, phase, 0, 0, {}});
            return true;
        });
    return calls;
}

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
    if (offset < 0) {
        std::printf("aaaaSeek to %lld fd:%d", at, g_blockdev.fd);
        return 0;
    }
    // A negative size would let read() run past the caller's buffer.
    ssize_t n = size < 0 ? -1 : pread(g_blockdev.fd, buffer, static_cast<size_t>(size), offset);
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
    // allocations.
    auto* p = static_cast<pending_write*>(alloc_or_alarm(record_bytes + length));
    *p = {reinterpret_cast<uint8_t*>(p + 1), offset, length, nullptr, pending_kind::bytes, 0, 0};
    if (length > 0)
        std::memcpy(p->data, data, static_cast<size_t>(length));
    return append(p);
}

int blockdev_write_run(int64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count)
{
    if ((width != 2 && width != 4) || count > INT32_MAX / width)
        return 0;
    const pending_write run{nullptr,
                            offset,
                            static_cast<int32_t>(count * width),
                            nullptr,
                            width == 2 ? pending_kind::run16 : pending_kind::run32,
                            first,
                            step};
    if (extends_last(&run)) {
        pending_write* last = g_blockdev.pending_tail;
        last->length += run.length;
        cache_extend_write(last, run);
        return 1;
    }
    auto* p = static_cast<pending_write*>(alloc_or_alarm(sizeof(pending_write)));
    *p = run;
    return append(p);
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
