// The block device's fast reads, internal to blockdev.cpp and to the card
// adapter's chunked reads: the queued writes indexed by offset, and the card
// cached in small aligned regions that are kept equal to the card with the
// queue laid over it. Nothing else writes the card during a run, so a region
// is read from the card again only when the cache dropped it. The cache
// starts small and doubles, up to its largest, whenever it reads a region it
// dropped not long before: it grows to what the run comes back to (a large
// root directory), not with what it passes over once (the FAT) or reads
// ahead without using.
#pragma once
#include <cstdint>

#include "card_tool/blockdev.h"

constexpr int64_t cache_region_bytes = 4096;
constexpr size_t cache_fewest_regions = 32;
constexpr size_t cache_most_regions = 256;

// Forgets every region and every indexed write. device_size 0 (unknown)
// keeps the cache off: reads go to the card every time.
void cache_reset(int64_t device_size);
// Takes a write just queued into the index and into the regions held.
void cache_add_write(const pending_write* p);
// Takes into the regions held the part added, as added, to record p, which
// has grown by it at its end.
void cache_extend_write(const pending_write* p, const pending_write& added);
// Reads into the cache what it does not hold of [offset, offset + length)
// (its start, up to the most one read takes): a walk of that range follows.
// Failures are left to the reads of the walk.
void cache_prefetch(int64_t offset, int64_t length);
// True when a queued write reaches into [offset, offset + length).
bool queued_over(int64_t offset, int32_t length);
// Lays the queued writes over buffer, which holds [offset, offset + size),
// in queue order, so that where records overlap the newest one wins.
void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer);
// Serves a read that lies wholly on the device from memory. False, with the
// buffer untouched, when the read must be made on the card as asked.
bool read_cached(int64_t offset, int32_t size, uint8_t* buffer);
// The region used last, as blockdev_cached sees it; start -1 when none.
struct cached_span {
    int64_t start = -1;
    int32_t length = 0;
    const uint8_t* bytes = nullptr;
};
extern cached_span g_latest_span;

// blockdev_cached beyond the region used last: a region held that is found
// at once. Null otherwise.
const uint8_t* cached_elsewhere(int64_t offset, int32_t size);

// What blockdev_read would give for [offset, offset + size) when one region
// held holds it all, without copying; null otherwise (or when that region is
// not found at once). Valid until the next block device call. Inline: a
// directory walk asks for every slot.
inline const uint8_t* blockdev_cached(int64_t offset, int32_t size)
{
    const cached_span& s = g_latest_span;
    if (s.start >= 0 && size > 0 && offset >= s.start && offset - s.start <= s.length - size)
        return s.bytes + (offset - s.start);
    return cached_elsewhere(offset, size);
}
