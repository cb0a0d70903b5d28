#include "card_tool/commit_order.h"

#include <algorithm>
#include <array>
#include <map>

namespace {

// The records of one phase in the current stretch, by start offset.
class phase_ranges {
public:
    bool overlaps(int64_t offset, int32_t length) const
    {
        const int64_t end = offset + length;
        // No record reaches further back than the longest one.
        for (auto it = starts_.lower_bound(offset - longest_ + 1);
             it != starts_.end() && it->first < end; ++it) {
            if (it->second > offset)
                return true;
        }
        return false;
    }
    void add(int64_t offset, int32_t length)
    {
        starts_.emplace(offset, offset + length);
        longest_ = std::max(longest_, length);
    }
    void clear()
    {
        starts_.clear();
        longest_ = 0;
    }

private:
    std::multimap<int64_t, int64_t> starts_;  // start -> end
    int32_t longest_ = 0;
};

size_t index_of(write_phase p)
{
    return static_cast<size_t>(p);
}

void append_stretch(std::span<const queued_range> queue, size_t from, size_t to,
                    std::vector<size_t>& order)
{
    for (size_t phase = 0; phase < write_phase_count; ++phase) {
        bool wrote = false;
        for (size_t i = from; i < to; ++i) {
            if (index_of(queue[i].phase) == phase) {
                order.push_back(i);
                wrote = true;
            }
        }
        if (wrote)
            order.push_back(commit_flush);
    }
}

}  // namespace

std::vector<size_t> commit_order(std::span<const queued_range> queue,
                                 std::span<const size_t> barriers)
{
    std::vector<size_t> order;
    order.reserve(queue.size() + 2 * write_phase_count);
    std::array<phase_ranges, write_phase_count> later;  // ranges of phases above the first
    auto next_barrier = barriers.begin();
    size_t stretch = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const queued_range& r = queue[i];
        bool cut = false;
        while (next_barrier != barriers.end() && *next_barrier <= i) {
            cut = cut || *next_barrier > stretch;
            ++next_barrier;
        }
        for (size_t p = index_of(r.phase) + 1; p < write_phase_count && !cut; ++p)
            cut = later[p].overlaps(r.offset, r.length);
        if (cut) {
            append_stretch(queue, stretch, i, order);
            stretch = i;
            for (phase_ranges& ranges : later)
                ranges.clear();
        }
        if (r.phase != write_phase::allocate && r.length > 0)
            later[index_of(r.phase)].add(r.offset, r.length);
    }
    append_stretch(queue, stretch, queue.size(), order);
    return order;
}
