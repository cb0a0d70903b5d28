#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

blockdev_state g_blockdev;

namespace {

constexpr const char* fallback_path = "/dev/mmcblk0";
constexpr const char* alarm_command = "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000";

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

// Copies the part of record p that falls in [offset, offset + size) to
// buffer, which holds that range.
void apply_record(const pending_write* p, int64_t offset, int32_t size, uint8_t* buffer)
{
    const int64_t end = offset + size;
    // Tested first, so that p_end cannot overflow for a record far beyond.
    if (p->offset >= end)
        return;
    const int64_t p_end = p->offset + p->length;
    if (p_end <= offset)
        return;
    if (p->offset >= offset) {
        int32_t n = min(p->length, static_cast<int32_t>(end - p->offset));
        std::memcpy(buffer + (p->offset - offset), p->data, n);
    } else {
        int32_t n = min(size, static_cast<int32_t>(p_end - offset));
        std::memcpy(buffer, p->data + (offset - p->offset), n);
    }
}

// The queue indexed by start offset, so that a read finds the records over
// its range without walking the whole queue. seq keeps the queue order.
struct indexed_write {
    uint64_t seq;
    const pending_write* record;
};
std::multimap<int64_t, indexed_write> g_by_offset;
uint64_t g_next_seq;
int32_t g_longest;  // no record reaches further back than this from a read

void index_record(const pending_write* p)
{
    g_by_offset.emplace(p->offset, indexed_write{g_next_seq++, p});
    g_longest = std::max(g_longest, p->length);
}

void clear_index()
{
    g_by_offset.clear();
    g_next_seq = 0;
    g_longest = 0;
}

// Lays the queued writes over buffer, which holds [offset, offset + size),
// in queue order, so that where records overlap the newest one wins.
void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (g_by_offset.empty())
        return;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t from = offset < lowest + g_longest ? lowest : offset - g_longest + 1;
    std::vector<indexed_write> hits;
    for (auto it = g_by_offset.lower_bound(from); it != g_by_offset.end() && it->first < offset + size;
         ++it) {
        if (it->first + it->second.record->length > offset)
            hits.push_back(it->second);
    }
    std::sort(hits.begin(), hits.end(),
              [](const indexed_write& a, const indexed_write& b) { return a.seq < b.seq; });
    for (const indexed_write& hit : hits)
        apply_record(hit.record, offset, size, buffer);
}

// Read cache: nothing else writes the card during a run, so each aligned
// region is read from the card once, with the queue laid over it, and kept
// up to date by later writes. A few recently used regions bound the memory.
constexpr int64_t region_bytes = 64 * 1024;
constexpr size_t region_count = 16;
static_assert((region_bytes & (region_bytes - 1)) == 0, "regions are found by masking");

struct cached_region {
    int64_t start = -1;  // -1: slot empty
    int32_t length = 0;  // clipped at the end of the device
    uint64_t last_use = 0;
    uint8_t* bytes = nullptr;
};
std::array<cached_region, region_count> g_regions;
cached_region* g_latest;  // the most recently used region, checked first
uint64_t g_use_clock;
int64_t g_device_size;  // 0: unknown, reads go to the card every time

void drop_regions()
{
    for (cached_region& r : g_regions) {
        std::free(r.bytes);
        r = cached_region{};
    }
    g_latest = nullptr;
    g_use_clock = 0;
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

// The region starting at start, read from the card when not held; null when
// the card cannot be read there.
const cached_region* region_at(int64_t start)
{
    if (g_latest && g_latest->start == start)
        return g_latest;
    cached_region* victim = &g_regions[0];
    for (cached_region& r : g_regions) {
        if (r.start == start) {
            r.last_use = ++g_use_clock;
            g_latest = &r;
            return &r;
        }
        if (r.last_use < victim->last_use)
            victim = &r;
    }
    const auto length = static_cast<int32_t>(std::min(region_bytes, g_device_size - start));
    if (!victim->bytes)
        victim->bytes = static_cast<uint8_t*>(alloc_or_alarm(region_bytes));
    victim->start = -1;
    // A seek and a read, like every other read of the card, so that a trace
    // of the card's reads sees these too.
    if (!seek_to(start) || read(g_blockdev.fd, victim->bytes, static_cast<size_t>(length)) != length)
        return nullptr;
    overlay_pending(start, length, victim->bytes);
    victim->start = start;
    victim->length = length;
    victim->last_use = ++g_use_clock;
    g_latest = victim;
    return victim;
}

// Start of the region holding offset, which is not negative.
int64_t region_start(int64_t offset)
{
    return offset & ~(region_bytes - 1);
}

// Serves a read that lies wholly on the device from the cache. All regions
// are loaded before any byte is copied, so that a failure leaves the buffer
// untouched for the plain read that follows; a read too large to keep all
// its regions at once is left to the plain read.
bool read_cached(int64_t offset, int32_t size, uint8_t* buffer)
{
    // Most reads fall in the region used last: directory slots one by one.
    if (const uint8_t* held = blockdev_cached(offset, size)) {
        std::memcpy(buffer, held, static_cast<size_t>(size));
        return true;
    }
    constexpr int64_t largest = (region_count - 1) * region_bytes;
    if (size <= 0 || size > largest || offset < 0 || offset > g_device_size - size)
        return false;
    const int64_t end = offset + size;
    if (region_start(offset) == region_start(end - 1)) {
        const cached_region* r = region_at(region_start(offset));
        if (!r)
            return false;
        std::memcpy(buffer, r->bytes + (offset - r->start), static_cast<size_t>(size));
        return true;
    }
    for (int64_t at = region_start(offset); at < end; at += region_bytes) {
        if (!region_at(at))
            return false;
    }
    for (int64_t at = region_start(offset); at < end; at += region_bytes) {
        const cached_region* r = region_at(at);
        const int64_t from = std::max(offset, at);
        const int64_t to = std::min(end, at + r->length);
        std::memcpy(buffer + (from - offset), r->bytes + (from - at), static_cast<size_t>(to - from));
    }
    return true;
}

// Keeps the cached regions equal to the card with the queue laid over it.
void write_through(const pending_write* p)
{
    for (cached_region& r : g_regions) {
        if (r.start >= 0)
            apply_record(p, r.start, r.length, r.bytes);
    }
}

void commit_record(const pending_write* p)
{
    const long long at = p->offset;
    if (!seek_to(p->offset)) {
        std::fprintf(stderr, "Seek to %lld failed: %s\n  Did not write %d bytes.\n", at,
                     std::strerror(errno), p->length);
        return;
    }
    ssize_t n = write(g_blockdev.fd, p->data, static_cast<size_t>(p->length));
    if (n < 0)
        std::fprintf(stderr, "Writing %d bytes at %lld failed: %s\n", p->length, at,
                     std::strerror(errno));
    else if (n != p->length)
        std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %lld.\n", static_cast<int>(n),
                     p->length, at);
}

void free_record(pending_write* p)
{
    std::free(p->data);
    std::free(p);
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
    clear_index();
    drop_regions();
    g_device_size = 0;
    struct stat st;
    if (fstat(g_blockdev.fd, &st) != 0) {
        std::puts("fstat fail");
        return 0;
    }
    g_device_size = device_size(g_blockdev.fd, st);
    return 1;
}

const uint8_t* blockdev_cached(int64_t offset, int32_t size)
{
    if (g_latest && size > 0 && offset >= g_latest->start &&
        offset - g_latest->start <= g_latest->length - size)
        return g_latest->bytes + (offset - g_latest->start);
    return nullptr;
}

int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (read_cached(offset, size, buffer))
        return 1;
    // Anything the cache cannot serve is read exactly as asked, so that a
    // failing read fails with its own message.
    const long long at = offset;
    if (!seek_to(offset)) {
        std::printf("aaaaSeek to %ld fd:%d", static_cast<long>(offset), g_blockdev.fd);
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
    if (length < 0)
        return 0;
    auto* p = static_cast<pending_write*>(alloc_or_alarm(sizeof(pending_write)));
    p->data = static_cast<uint8_t*>(alloc_or_alarm(length));
    p->offset = offset;
    p->length = length;
    if (length > 0)
        std::memcpy(p->data, data, static_cast<size_t>(length));
    p->next = nullptr;
    if (g_blockdev.pending_tail)
        g_blockdev.pending_tail->next = p;
    else
        g_blockdev.pending_head = p;
    g_blockdev.pending_tail = p;
    index_record(p);
    write_through(p);
    return 1;
}

int blockdev_close(int commit)
{
    const bool had_changes = g_blockdev.pending_head != nullptr;
    clear_index();
    drop_regions();
    while (pending_write* p = g_blockdev.pending_head) {
        g_blockdev.pending_head = p->next;
        if (commit)
            commit_record(p);
        free_record(p);
    }
    g_blockdev.pending_tail = nullptr;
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

void play_alarm_forever()
{
    for (;;) {
        [[maybe_unused]] int ignored = std::system(alarm_command);
        sleep(1);
    }
}

void* alloc_or_alarm(int size)
{
    // Negative sizes count as exhausted memory; a zero size still gets a
    // block, so that no C library may answer it with null.
    void* block = size < 0 ? nullptr : std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!block)
        play_alarm_forever();
    return block;
}

void* tracked_alloc(tracked_block** list, int size)
{
    auto* record = static_cast<tracked_block*>(alloc_or_alarm(sizeof(tracked_block)));
    record->block = nullptr;
    record->next = *list;
    *list = record;
    record->block = alloc_or_alarm(size);
    return record->block;
}

void tracked_release(tracked_block** list)
{
    while (tracked_block* record = *list) {
        *list = record->next;
        std::free(record->block);
        std::free(record);
    }
}

unsigned char ask_choice(const char* accepted, const char* prompt)
{
    for (;;) {
        if (prompt)
            std::printf("%s ", prompt);
        std::fflush(stdout);
        int c;
        do
            c = std::getchar();
        while (c == ' ' || c == '\t');
        if (c == EOF)
            std::exit(1);
        const bool ok = c != '\0' && std::strchr(accepted, c) != nullptr;
        // An empty line has already been consumed; skipping to the next line
        // end would swallow the answer typed after it.
        for (int rest = c; rest != '\n';) {
            rest = std::getchar();
            if (rest == EOF)
                std::exit(1);
        }
        if (ok)
            return static_cast<unsigned char>(c);
        std::puts("Invalid input.");
    }
}

int32_t min(int32_t a, int32_t b)
{
    return b < a ? b : a;
}
