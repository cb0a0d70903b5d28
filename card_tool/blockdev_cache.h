// The block device's read cache, internal to blockdev.cpp: the card cached
// in small aligned regions that are kept equal to the card with the queue
// laid over it. Nothing else writes the card during a run, so a region is
// read from the card again only when the cache dropped it. The cache starts
// small and doubles, up to its largest, whenever it reads a region it
// dropped not long before: it grows to what the run comes back to (a large
// root directory), not with what it passes over once (the FAT) or reads
// ahead without using. It reads the card through the descriptor it is given
// and the queue through queue_index.h; it writes nothing to the card and
// prints nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "card_tool/pending_write.h"

constexpr int64_t CACHE_REGION_BYTES = 4096;
constexpr size_t CACHE_FEWEST_REGIONS = 32;
constexpr size_t CACHE_MOST_REGIONS = 256;

// Forgets every region; from now on the card is read through fd, which
// holds device_size bytes. device_size 0 (unknown) keeps the cache off:
// reads go to the card every time.
void cache_reset(int fd, int64_t device_size);
// Lays record p, just queued or just added to a record, over the regions
// held.
void cache_add_write(const pending_write* p);
// Unless the region of [offset, offset + chunk) is held (it counts as used
// then), reads into the cache what it does not hold of [offset, offset +
// length) (its start, up to the most one read takes): a walk of that range
// in chunks follows. Failures are left to the reads of the walk.
void cache_prefetch(int64_t offset, int32_t chunk, int64_t length);
// Serves a read that lies wholly on the device from memory, with the queue
// laid over it. False, with the buffer untouched, when the read must be
// made on the card as asked. Memory exhaustion sounds the alarm.
bool read_cached(int64_t offset, int32_t size, uint8_t* buffer);
