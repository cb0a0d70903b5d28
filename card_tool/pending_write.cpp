/*
 * Clips a queued record to a read's range and renders just that stretch into the buffer, whether
 * the record holds a copy or only a run's description.
 */
#include "card_tool/pending_write.h"

#include <algorithm>
#include <cstring>

#include "fat/fat_device.h"

void pending_bytes(const pending_write* p, int32_t from, int32_t n, uint8_t* out)
{
    if (n <= 0)
        return;
    const auto at = static_cast<uint32_t>(from);
    const auto count = static_cast<uint32_t>(n);
    switch (p->kind) {
    case pending_kind::bytes: std::memcpy(out, p->data + from, count); break;
    case pending_kind::run16: fat_run_bytes(out, 2, p->first, p->step, at, count); break;
    case pending_kind::run32: fat_run_bytes(out, 4, p->first, p->step, at, count); break;
    }
}

void pending_lay_over(const pending_write* p, int64_t offset, int32_t size, uint8_t* buffer)
{
    const int64_t end = offset + size;
    // Tested first, so that p_end cannot overflow for a record far beyond.
    if (p->offset >= end)
        return;
    const int64_t p_end = p->offset + p->length;
    if (p_end <= offset)
        return;
    if (p->offset >= offset) {
        // The record starts inside the range, so end - p->offset is at most size and fits the
        // cast.
        int32_t n = std::min(p->length, static_cast<int32_t>(end - p->offset));
        pending_bytes(p, 0, n, buffer + (p->offset - offset));
    } else {
        // The record starts before the range: 50 bytes at 100 laid over [120, 130) give the
        // record's bytes 20 to 29.
        int32_t n = std::min(size, static_cast<int32_t>(p_end - offset));
        pending_bytes(p, static_cast<int32_t>(offset - p->offset), n, buffer);
    }
}
