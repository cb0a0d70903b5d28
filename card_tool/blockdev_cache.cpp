#include "card_tool/blockdev_cache.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "card_tool/utilities.h"

namespace {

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
// Allocated like the queue: memory that runs out sounds the alarm.
std::multimap<int64_t, indexed_write, std::less<int64_t>,
              alarm_allocator<std::pair<const int64_t, indexed_write>>>
    g_by_offset;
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

}  // namespace

cached_span g_latest_span;

void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (g_by_offset.empty())
        return;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t from = offset < lowest + g_longest ? lowest : offset - g_longest + 1;
    std::vector<indexed_write, alarm_allocator<indexed_write>> hits;
    for (auto it = g_by_offset.lower_bound(from);
         it != g_by_offset.end() && it->first < offset + size; ++it) {
        if (it->first + it->second.record->length > offset)
            hits.push_back(it->second);
    }
    std::sort(hits.begin(), hits.end(),
              [](const indexed_write& a, const indexed_write& b) { return a.seq < b.seq; });
    for (const indexed_write& hit : hits)
        apply_record(hit.record, offset, size, buffer);
}

namespace {

// The regions: a few recently used ones bound the memory.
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

void set_latest(cached_region* r)
{
    g_latest = r;
    g_latest_span = r ? cached_span{r->start, r->length, r->bytes} : cached_span{};
}

void drop_regions()
{
    for (cached_region& r : g_regions) {
        std::free(r.bytes);
        r = cached_region{};
    }
    set_latest(nullptr);
    g_use_clock = 0;
}

// A seek and a read, like every other read of the card, so that a trace of
// the card's reads sees these too. start is not negative.
bool read_card(int64_t start, int32_t length, uint8_t* bytes)
{
    return llseek(g_blockdev.fd, start, SEEK_SET) == start &&
           read(g_blockdev.fd, bytes, static_cast<size_t>(length)) == length;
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
            set_latest(&r);
            return &r;
        }
        if (r.last_use < victim->last_use)
            victim = &r;
    }
    const auto length = static_cast<int32_t>(std::min(region_bytes, g_device_size - start));
    if (!victim->bytes)
        victim->bytes = static_cast<uint8_t*>(alloc_or_alarm(region_bytes));
    victim->start = -1;
    if (victim == g_latest)
        set_latest(nullptr);
    if (!read_card(start, length, victim->bytes))
        return nullptr;
    overlay_pending(start, length, victim->bytes);
    victim->start = start;
    victim->length = length;
    victim->last_use = ++g_use_clock;
    set_latest(victim);
    return victim;
}

// Start of the region holding offset, which is not negative.
int64_t region_start(int64_t offset)
{
    return offset & ~(region_bytes - 1);
}

// Keeps the cached regions equal to the card with the queue laid over it.
void write_through(const pending_write* p)
{
    for (cached_region& r : g_regions) {
        // p's end is past r.start, tested without adding to a far offset.
        if (r.start >= 0 && p->offset < r.start + r.length && p->offset > r.start - p->length)
            apply_record(p, r.start, r.length, r.bytes);
    }
}

}  // namespace

// All regions are loaded before any byte is copied, so that a failure
// leaves the buffer untouched for the plain read that follows; a read too
// large to keep all its regions at once is left to the plain read.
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
        std::memcpy(buffer + (from - offset), r->bytes + (from - at),
                    static_cast<size_t>(to - from));
    }
    return true;
}

void cache_add_write(const pending_write* p)
{
    index_record(p);
    write_through(p);
}

void cache_reset(int64_t device_size)
{
    clear_index();
    drop_regions();
    g_device_size = device_size;
}
