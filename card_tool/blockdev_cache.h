// The block device's fast reads, internal to blockdev.cpp and to the card
// adapter's chunked reads: the queued writes indexed by offset, and the card
// cached in aligned regions that are kept equal to the card with the queue
// laid over it. Nothing else writes the card during a run, so each region is
// read from the card once.
#pragma once
#include <cstdint>

#include "card_tool/blockdev.h"

// Forgets every region and every indexed write. device_size 0 (unknown)
// keeps the cache off: reads go to the card every time.
void cache_reset(int64_t device_size);
// Takes a write just queued into the index and into the regions held.
void cache_add_write(const pending_write* p);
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

// What blockdev_read would give for [offset, offset + size) when the region
// used last holds it all, without copying; null otherwise. Valid until the
// next block device call. Inline: a directory walk asks for every slot.
inline const uint8_t* blockdev_cached(int64_t offset, int32_t size)
{
    const cached_span& s = g_latest_span;
    if (s.start >= 0 && size > 0 && offset >= s.start && offset - s.start <= s.length - size)
        return s.bytes + (offset - s.start);
    return nullptr;
}
