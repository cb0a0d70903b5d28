/*
 * Keeps pointers to queued records in a map ordered by start offset. Both lookups scan from the
 * earliest start that could still reach the range, judged by the longest length seen, up to the
 * range's end. Records must outlive their entries, and growth must be reported before the next
 * lookup, or a long record could be missed.
 */
#include "card_tool/queue_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "card_tool/utilities.h"

namespace {

// seq keeps the queue order.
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

// The first start a record over offset can have.
int64_t reach_back(int64_t offset)
{
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    // With g_longest 100 and offset 1000 the scan starts at 901, where a record can still cover
    // byte 1000; the test keeps the subtraction from overflowing.
    return offset < lowest + g_longest ? lowest : offset - g_longest + 1;
}

}  // namespace

void queue_index_reset()
{
    g_by_offset.clear();
    g_next_seq = 0;
    g_longest = 0;
}

void queue_index_add(const pending_write* p)
{
    g_by_offset.emplace(p->offset, indexed_write{g_next_seq++, p});
    g_longest = std::max(g_longest, p->length);
}

void queue_index_grown(const pending_write* p)
{
    // Lookups read the length through the pointer and the key stays the same, so only this bound
    // needs raising.
    g_longest = std::max(g_longest, p->length);
}

bool queued_over(int64_t offset, int32_t length)
{
    for (auto it = g_by_offset.lower_bound(reach_back(offset));
         it != g_by_offset.end() && it->first < offset + length; ++it) {
        if (it->first + it->second.record->length > offset)
            return true;
    }
    return false;
}

void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer)
{
    if (g_by_offset.empty())
        return;
    std::vector<indexed_write, alarm_allocator<indexed_write>> hits;
    for (auto it = g_by_offset.lower_bound(reach_back(offset));
         it != g_by_offset.end() && it->first < offset + size; ++it) {
        if (it->first + it->second.record->length > offset)
            hits.push_back(it->second);
    }
    // The map yields offset order, in which an older record at 100 would overwrite a newer one at
    // 90.
    std::sort(hits.begin(), hits.end(),
              [](const indexed_write& a, const indexed_write& b) { return a.seq < b.seq; });
    for (const indexed_write& hit : hits)
        pending_lay_over(hit.record, offset, size, buffer);
}
