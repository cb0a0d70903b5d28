#include "card_tool/blockdev_cache.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "card_tool/queue_index.h"
#include "card_tool/utilities.h"

namespace {

// A read of more than one region reads on to the end of a window this
// large; no read loads more regions than max_read_regions.
constexpr int64_t READAHEAD_REGIONS = 16;
constexpr int64_t MAX_READ_REGIONS = 24;
static_assert(MAX_READ_REGIONS < CACHE_FEWEST_REGIONS,
              "a read's regions are not dropped while it loads them");
static_assert((CACHE_REGION_BYTES & (CACHE_REGION_BYTES - 1)) == 0, "regions are found by masking");

constexpr int64_t EMPTY_SLOT = -1;
constexpr int64_t BEING_READ = -2;

struct cached_region {
    int64_t start = EMPTY_SLOT;
    int32_t length = 0;  // clipped at the end of the device
    uint64_t last_use = 0;
    uint8_t* bytes = nullptr;
    bool ahead = false;  // read ahead, not used yet
};
std::array<cached_region, CACHE_MOST_REGIONS> g_regions;
size_t g_capacity;        // slots in use now: the run's working set, found as it goes
cached_region* g_latest;  // the most recently used region, checked first
uint64_t g_use_clock;
int64_t g_device_size;  // 0: unknown, reads go to the card every time
int g_fd;               // the card's descriptor

// When each region was dropped, by the drops counted so far, under its
// lookup key (one region a key: a heuristic). A region read again within
// as many drops as the cache holds at its largest was dropped too early.
struct dropped_region {
    int64_t start = -1;
    uint64_t drop = 0;
};
std::array<dropped_region, 2 * CACHE_MOST_REGIONS> g_dropped;
uint64_t g_drops;
size_t g_early_drops;
constexpr size_t EARLY_DROPS_TO_GROW = 4;

// Slot of each region held, by the low bits of its number: most lookups are
// one probe. A slot that holds another region means a scan.
constexpr size_t LOOKUP_SIZE = 2 * CACHE_MOST_REGIONS;
std::array<uint16_t, LOOKUP_SIZE> g_lookup;
// Regions held under each key: a key with none needs no scan.
std::array<uint16_t, LOOKUP_SIZE> g_key_count;

size_t lookup_key(int64_t start)
{
    return static_cast<size_t>(start / CACHE_REGION_BYTES) % LOOKUP_SIZE;
}

void set_latest(cached_region* r)
{
    g_latest = r;
}

void drop_regions()
{
    for (cached_region& r : g_regions) {
        std::free(r.bytes);
        r = cached_region{};
    }
    set_latest(nullptr);
    g_use_clock = 0;
    g_capacity = CACHE_FEWEST_REGIONS;
    g_dropped.fill({});
    g_drops = 0;
    g_early_drops = 0;
    g_lookup.fill(0);
    g_key_count.fill(0);
}

cached_region* held(int64_t start)
{
    cached_region* r = &g_regions[g_lookup[lookup_key(start)]];
    if (r->start == start)
        return r;
    for (size_t i = 0; i < g_capacity; ++i) {
        if (g_regions[i].start == start) {
            g_lookup[lookup_key(start)] = static_cast<uint16_t>(i);
            return &g_regions[i];
        }
    }
    return nullptr;
}

void use(cached_region* r)
{
    r->last_use = ++g_use_clock;
    r->ahead = false;
    set_latest(r);
}

// A region was dropped too early when it is read again before as many
// others were dropped as the cache holds at its largest: a directory walk
// longer than the cache comes back only after more drops than the cache
// holds now. A few such reads double the cache, up to its largest.
void note_miss(int64_t start)
{
    if (g_capacity == CACHE_MOST_REGIONS)
        return;
    const dropped_region& d = g_dropped[lookup_key(start)];
    if (d.start != start || g_drops - d.drop >= CACHE_MOST_REGIONS)
        return;
    if (++g_early_drops < EARLY_DROPS_TO_GROW)
        return;
    g_capacity = std::min(2 * g_capacity, CACHE_MOST_REGIONS);
    g_dropped.fill({});
    g_early_drops = 0;
}

// A free slot, or the least recently used one, emptied, with its buffer.
cached_region* free_slot()
{
    cached_region* victim = &g_regions[0];
    for (size_t i = 0; i < g_capacity; ++i) {
        cached_region& r = g_regions[i];
        if (r.start == EMPTY_SLOT) {
            victim = &r;
            break;
        }
        if (r.last_use < victim->last_use)
            victim = &r;
    }
    if (victim->start >= 0) {
        --g_key_count[lookup_key(victim->start)];
        // A region read ahead and never used, or passed over once, tells
        // nothing of what the run comes back to: its return grows nothing.
        if (victim->last_use != 0 && !victim->ahead) {
            g_dropped[lookup_key(victim->start)] = {victim->start, ++g_drops};
        }
    }
    victim->start = BEING_READ;
    victim->last_use = ++g_use_clock;
    if (victim == g_latest)
        set_latest(nullptr);
    if (!victim->bytes)
        victim->bytes = static_cast<uint8_t*>(alloc_or_alarm(CACHE_REGION_BYTES));
    return victim;
}

// Start of the region holding offset, which is not negative.
int64_t region_start(int64_t offset)
{
    return offset & ~(CACHE_REGION_BYTES - 1);
}

int32_t region_length(int64_t start)
{
    return static_cast<int32_t>(std::min(CACHE_REGION_BYTES, g_device_size - start));
}

// Reads the regions from start up to end (region starts; end excluded) that
// are not held, each run of them in one call; false when the card cannot be
// read there. The regions of [start, end) are the newest afterwards.
bool load_regions(int64_t start, int64_t end)
{
    for (int64_t at = start; at < end; at += CACHE_REGION_BYTES) {
        if (cached_region* r = held(at)) {
            use(r);
            continue;
        }
        // The run of regions not held from here, read in one call.
        std::array<cached_region*, MAX_READ_REGIONS> slots{};
        std::array<iovec, MAX_READ_REGIONS> parts{};
        size_t n = 0;
        const int64_t first = at;
        int64_t length = 0;
        for (; at < end && n < slots.size() && !held(at); at += CACHE_REGION_BYTES, ++n) {
            note_miss(at);
            slots[n] = free_slot();
            parts[n] = {slots[n]->bytes, static_cast<size_t>(region_length(at))};
            length += region_length(at);
        }
        at -= CACHE_REGION_BYTES;
        if (preadv(g_fd, parts.data(), static_cast<int>(n), first) != length) {
            for (size_t k = 0; k < n; ++k)
                slots[k]->start = EMPTY_SLOT;
            return false;
        }
        for (size_t k = 0; k < n; ++k) {
            cached_region* r = slots[k];
            r->start = first + static_cast<int64_t>(k) * CACHE_REGION_BYTES;
            r->length = static_cast<int32_t>(parts[k].iov_len);
            overlay_pending(r->start, r->length, r->bytes);
            g_lookup[lookup_key(r->start)] = static_cast<uint16_t>(r - g_regions.data());
            ++g_key_count[lookup_key(r->start)];
            use(r);
        }
    }
    return true;
}

}  // namespace

// Keeps the cached regions equal to the card with the queue laid over it.
void cache_add_write(const pending_write* p)
{
    if (p->length <= 0 || p->offset >= g_device_size)
        return;
    // A record over a few regions looks up each of them; a longer one
    // scans the slots.
    const int64_t first = region_start(std::max<int64_t>(p->offset, 0));
    const int64_t end = std::min(p->offset + p->length, g_device_size);
    if (p->offset >= 0 && end > first &&
        (end - first) / CACHE_REGION_BYTES < static_cast<int64_t>(g_capacity)) {
        for (int64_t at = first; at < end; at += CACHE_REGION_BYTES) {
            if (g_key_count[lookup_key(at)] == 0)
                continue;
            if (cached_region* r = held(at))
                pending_lay_over(p, r->start, r->length, r->bytes);
        }
        return;
    }
    for (size_t i = 0; i < g_capacity; ++i) {
        cached_region& r = g_regions[i];
        // p's end is past r.start, tested without adding to a far offset.
        if (r.start >= 0 && p->offset < r.start + r.length && p->offset > r.start - p->length)
            pending_lay_over(p, r.start, r.length, r.bytes);
    }
}

namespace {

// End of the regions to load for a read of [offset, end) that starts in
// the region at first: its own regions, and on to the end of the readahead
// window when it is read a region after the other (a read of several
// regions, or one of a region right after one held: the FAT, swept once),
// or while the cache has that many slots empty.
int64_t read_end(int64_t first, int64_t end)
{
    const int64_t own = region_start(end - 1) + CACHE_REGION_BYTES;
    int64_t missing = first;
    while (missing < own && held(missing))
        missing += CACHE_REGION_BYTES;
    if (missing == own)
        return own;
    size_t empty = 0;
    for (size_t i = 0; i < g_capacity; ++i)
        empty += g_regions[i].start == EMPTY_SLOT;
    const bool after_held = missing > 0 && held(missing - CACHE_REGION_BYTES);
    if (own - missing == CACHE_REGION_BYTES && !after_held && empty < READAHEAD_REGIONS)
        return own;
    constexpr int64_t window = READAHEAD_REGIONS * CACHE_REGION_BYTES;
    const int64_t ahead = std::min((end + window - 1) / window * window, g_device_size);
    return std::min(std::max(own, region_start(ahead - 1) + CACHE_REGION_BYTES),
                    first + MAX_READ_REGIONS * CACHE_REGION_BYTES);
}

// A region held that is found at once: the one used last, or the one its
// lookup key names.
const uint8_t* cached_elsewhere(int64_t offset, int32_t size)
{
    if (offset < 0 || size <= 0)
        return nullptr;
    cached_region* r = &g_regions[g_lookup[lookup_key(region_start(offset))]];
    if (r->start != region_start(offset) || offset - r->start > r->length - size)
        return nullptr;
    use(r);
    return r->bytes + (offset - r->start);
}

// The cache's bytes of [offset, offset + size) when one region held that
// is found at once holds them all; null otherwise.
const uint8_t* held_bytes(int64_t offset, int32_t size)
{
    const cached_region* r = g_latest;
    if (r && r->start >= 0 && size > 0 && offset >= r->start &&
        offset - r->start <= r->length - size)
        return r->bytes + (offset - r->start);
    return cached_elsewhere(offset, size);
}

}  // namespace

void cache_prefetch(int64_t offset, int32_t chunk, int64_t length)
{
    if (held_bytes(offset, chunk))
        return;
    if (offset < 0 || length <= 0 || offset > g_device_size - length)
        return;
    const int64_t first = region_start(offset);
    const int64_t end = region_start(offset + length - 1) + CACHE_REGION_BYTES;
    load_regions(first, std::min(end, first + MAX_READ_REGIONS * CACHE_REGION_BYTES));
}

// All regions are loaded before any byte is copied, so that a failure
// leaves the buffer untouched for the plain read that follows; a read too
// large to keep all its regions at once is left to the plain read. A read
// of more than one region reads ahead to the end of its readahead window:
// the FAT is read that way, a run after the other.
bool read_cached(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (const uint8_t* in = held_bytes(offset, size)) {
        std::memcpy(buffer, in, static_cast<size_t>(size));
        return true;
    }
    constexpr int64_t largest = (MAX_READ_REGIONS - 1) * CACHE_REGION_BYTES;
    if (size <= 0 || size > largest || offset < 0 || offset > g_device_size - size)
        return false;
    const int64_t end = offset + size;
    const int64_t first = region_start(offset);
    const int64_t own_end = region_start(end - 1) + CACHE_REGION_BYTES;
    const int64_t loaded_end = read_end(first, end);
    if (!load_regions(first, loaded_end))
        return false;
    // Regions read ahead and dropped before a read used them grow nothing.
    for (int64_t at = own_end; at < loaded_end; at += CACHE_REGION_BYTES) {
        if (cached_region* r = held(at))
            r->ahead = true;
    }
    for (int64_t at = first; at < end; at += CACHE_REGION_BYTES) {
        const cached_region* r = held(at);
        const int64_t from = std::max(offset, at);
        const int64_t to = std::min(end, at + r->length);
        std::memcpy(buffer + (from - offset), r->bytes + (from - at),
                    static_cast<size_t>(to - from));
    }
    // A read of several regions passes over them once (the FAT at the
    // allocation cursor): they go first when slots are needed, before what
    // the run comes back to. Its last region is where the next such read
    // starts.
    for (int64_t at = first; at < region_start(end - 1); at += CACHE_REGION_BYTES)
        held(at)->last_use = 0;
    set_latest(held(first));
    return true;
}

void cache_reset(int fd, int64_t device_size)
{
    drop_regions();
    g_fd = fd;
    g_device_size = device_size;
}
