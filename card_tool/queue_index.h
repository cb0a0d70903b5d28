// The block device's queued writes indexed by offset, so that a read finds
// the records over its range without walking the whole queue. The block
// device hands each record over as it queues or grows it; the index holds
// pointers only and writes nothing.
#pragma once
#include <cstdint>

#include "card_tool/pending_write.h"

// Forgets every record.
void queue_index_reset();
// Takes record p, just queued at the end of the queue.
void queue_index_add(const pending_write* p);
// Record p, already taken, has grown at its end.
void queue_index_grown(const pending_write* p);
// True when a record taken reaches into [offset, offset + length).
bool queued_over(int64_t offset, int32_t length);
// Lays the records taken over buffer, which holds [offset, offset + size),
// in queue order, so that where records overlap the newest one wins.
// Memory exhaustion sounds the alarm.
void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer);
