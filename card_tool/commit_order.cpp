#include "card_tool/commit_order.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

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

// The bytes of one phase so far, as disjoint spans, each with the layer of
// the record that wrote it last. A record's layer is one above the highest
// of the earlier records it overlaps, 0 when it overlaps none: records of
// one layer never overlap, and of two that overlap the later is higher.
class layers {
public:
    uint32_t add(int64_t offset, int32_t length)
    {
        if (length <= 0)
            return 0;
        const int64_t end = offset + length;
        auto it = spans_.upper_bound(offset);
        if (it != spans_.begin() && std::prev(it)->second.end > offset)
            --it;
        uint32_t layer = 0;
        std::array<std::pair<int64_t, span>, 2> kept{};
        size_t n_kept = 0;
        while (it != spans_.end() && it->first < end) {
            layer = std::max(layer, it->second.layer + 1);
            if (it->first < offset)
                kept[n_kept++] = {it->first, {offset, it->second.layer}};
            if (it->second.end > end)
                kept[n_kept++] = {end, it->second};
            it = spans_.erase(it);
        }
        for (size_t k = 0; k < n_kept; ++k)
            spans_.insert(kept[k]);
        spans_.emplace(offset, span{end, layer});
        return layer;
    }
    void clear() { spans_.clear(); }

private:
    struct span {
        int64_t end;
        uint32_t layer;
    };
    std::map<int64_t, span> spans_;  // by start
};

// Appends the records of one stretch, [from, to) of queue, phase by phase:
// each phase layer by layer, each layer by offset, so that records that
// follow each other on the card are written one after the other.
void append_stretch(std::span<const queued_range> queue, size_t from, size_t to,
                    std::vector<size_t>& order)
{
    struct placed {
        uint32_t layer;
        int64_t offset;
        size_t index;
        bool operator<(const placed& o) const
        {
            return std::tie(layer, offset, index) < std::tie(o.layer, o.offset, o.index);
        }
    };
    std::vector<placed> phase_records;
    layers painted;
    for (size_t phase = 0; phase < write_phase_count; ++phase) {
        phase_records.clear();
        for (size_t i = from; i < to; ++i) {
            if (index_of(queue[i].phase) == phase)
                phase_records.push_back({0, queue[i].offset, i});
        }
        if (phase_records.empty())
            continue;
        std::sort(phase_records.begin(), phase_records.end());
        // Most phases have no records that overlap: all of layer 0.
        bool overlap = false;
        int64_t reach = phase_records.front().offset;
        for (const placed& p : phase_records) {
            overlap = overlap || p.offset < reach;
            reach = std::max(reach, p.offset + queue[p.index].length);
        }
        if (overlap) {
            painted.clear();
            std::sort(phase_records.begin(), phase_records.end(),
                      [](const placed& a, const placed& b) { return a.index < b.index; });
            for (placed& p : phase_records)
                p.layer = painted.add(p.offset, queue[p.index].length);
            std::sort(phase_records.begin(), phase_records.end());
        }
        for (const placed& p : phase_records)
            order.push_back(p.index);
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
