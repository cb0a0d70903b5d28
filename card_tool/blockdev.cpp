#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_tool/blockdev_cache.h"
#include "card_tool/queue_index.h"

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

constexpr const char* FALLBACK_PATH = "/dev/mmcblk0";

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

// Forgets the queue's index and cache; device_size 0 keeps the cache off.
void reset_lookups(int64_t size)
{
    queue_index_reset();
    cache_reset(g_blockdev.fd, size);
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
    queue_index_add(p);
    cache_add_write(p);
    return 1;
}

void free_record(pending_write* p)
{
    std::free(p);  // its bytes with it
}

// The queue's two merges; the commit's merge into one call is commit.cpp's.
// Neither changes a read, the commit's order or the card it leaves.
//
// 1. A run p that continues the queue's last record on the card, in its
// phase and stretch, and overlaps nothing queued, grows the last record.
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

// 2. The chunks of one interval write that follow each other are gathered
// and queued up to 4 KiB a record: a zero-filled cluster, 16 bytes a chunk,
// becomes one record instead of one per chunk.
class chunk_gatherer {
public:
    // Queues what is gathered; false when that fails.
    bool put_out()
    {
        const bool ok =
            held_ == 0 || blockdev_write(start_, static_cast<int32_t>(held_), gathered_.data());
        held_ = 0;
        return ok;
    }
    // Takes n bytes for offset, right after those taken before.
    bool take(int64_t offset, const uint8_t* bytes, uint16_t n)
    {
        if (held_ + n > gathered_.size() && !put_out())
            return false;
        if (held_ == 0)
            start_ = offset;
        if (n > gathered_.size())
            return blockdev_write(offset, n, bytes) != 0;
        std::memcpy(gathered_.data() + held_, bytes, n);
        held_ += n;
        return true;
    }

private:
    std::array<uint8_t, 4096> gathered_;
    int64_t start_ = 0;
    size_t held_ = 0;
};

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
        opened = FALLBACK_PATH;
        g_blockdev.fd = open_device(FALLBACK_PATH, writable);
        if (g_blockdev.fd < 0) {
            std::printf("%s open fail\n", FALLBACK_PATH);
            return 0;
        }
    }
    std::printf("%s open ok:%d\n", opened, g_blockdev.fd);
    g_blockdev.pending_head = nullptr;
    g_blockdev.pending_tail = nullptr;
    forget_order();
    struct stat st;
    const bool sized = fstat(g_blockdev.fd, &st) == 0;
    reset_lookups(sized ? device_size(g_blockdev.fd, st) : 0);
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

int blockdev_read_chunk(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    return blockdev_read(static_cast<int64_t>(offset), length, buffer) == 1 ? 1 : 0;
}

void blockdev_read_ahead(int64_t offset, int32_t chunk, int64_t length)
{
    cache_prefetch(offset, chunk, length);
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
        queue_index_grown(last);
        cache_add_write(&run);
        return 1;
    }
    auto* p = static_cast<pending_write*>(alloc_or_alarm(sizeof(pending_write)));
    *p = run;
    return append(p);
}

int blockdev_write_interval(int64_t offset, uint8_t* buffer, uint32_t length,
                            write_chunk_fn callback, void* user)
{
    if (!callback || !buffer)
        return 0;
    chunk_gatherer gathered;
    const bool limited = length != 0;
    for (;;) {
        const uint16_t n = callback(buffer, static_cast<uint64_t>(offset), user);
        if (n == 0)
            return gathered.put_out() ? 1 : 0;
        if (limited && n > length) {
            gathered.put_out();  // the chunks before it stay queued
            return 0;
        }
        if (!gathered.take(offset, buffer, n))
            return 0;
        offset += n;
        if (limited) {
            length -= n;
            if (length == 0)
                return gathered.put_out() ? 1 : 0;
        }
    }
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

queued_writes blockdev_queue()
{
    return {g_blockdev.pending_head, g_phases, g_barriers};
}

int blockdev_close(int commit)
{
    const bool had_changes = g_blockdev.pending_head != nullptr;
    reset_lookups(0);
    if (commit)
        commit_queue(g_blockdev.fd, blockdev_queue());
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
