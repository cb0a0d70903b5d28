#include "card_tool/commit_order.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

namespace {

size_t index_of(write_phase p)
{
    return static_cast<size_t>(p);
}

// The records of one phase in the current stretch, sorted by start. Most
// queries fall outside all of them: the bounds answer those.
class phase_ranges {
public:
    bool overlaps(int64_t offset, int32_t length) const
    {
        const int64_t end = offset + length;
        if (end <= low_ || offset >= high_)
            return false;
        // No record reaches further back than the longest one.
        auto it = std::lower_bound(ranges_.begin(), ranges_.end(), offset - longest_ + 1,
                                   [](const range& r, int64_t start) { return r.start < start; });
        for (; it != ranges_.end() && it->start < end; ++it) {
            if (it->end > offset)
                return true;
        }
        return false;
    }
    // length > 0.
    void add(int64_t offset, int32_t length)
    {
        const range r{offset, offset + length};
        if (ranges_.empty() || ranges_.back().start <= offset) {
            ranges_.push_back(r);
        } else {
            ranges_.insert(
                std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                 [](int64_t start, const range& x) { return start < x.start; }),
                r);
        }
        low_ = std::min(low_, r.start);
        high_ = std::max(high_, r.end);
        longest_ = std::max(longest_, length);
    }
    void clear()
    {
        ranges_.clear();
        low_ = std::numeric_limits<int64_t>::max();
        high_ = std::numeric_limits<int64_t>::min();
        longest_ = 0;
    }

private:
    struct range {
        int64_t start;
        int64_t end;
    };
    std::vector<range> ranges_;
    int64_t low_ = std::numeric_limits<int64_t>::max();   // no start below
    int64_t high_ = std::numeric_limits<int64_t>::min();  // no end above
    int32_t longest_ = 0;
};

struct placed {
    int64_t offset;
    int32_t length;
    uint32_t layer;
    size_t index;
};

bool by_offset(const placed& a, const placed& b)
{
    return a.offset < b.offset || (a.offset == b.offset && a.index < b.index);
}

bool overlap(const placed& a, const placed& b)
{
    return a.length > 0 && b.length > 0 && a.offset < b.offset + b.length &&
           b.offset < a.offset + a.length;
}

// Sorts records that come by index into offset order, ties by index. A
// phase is mostly one or two ascending sequences interleaved (the two FAT
// copies; directory slots written again): those are merged in one pass,
// anything else is sorted.
void sort_by_offset(std::span<placed> records, std::vector<placed>& spare)
{
    // The first sequence is kept at the front of records, the second in
    // spare; each ascends by index too, as records come by index.
    spare.clear();
    size_t kept = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const placed p = records[k];
        if (kept == 0 || p.offset >= records[kept - 1].offset) {
            records[kept++] = p;
        } else if (spare.empty() || p.offset >= spare.back().offset) {
            spare.push_back(p);
        } else {
            std::copy(spare.begin(), spare.end(),
                      records.begin() + static_cast<std::ptrdiff_t>(kept));
            std::sort(records.begin(), records.end(), by_offset);
            return;
        }
    }
    // Merged from the back, into the room the second sequence left.
    size_t a = kept;
    size_t b = spare.size();
    size_t out = records.size();
    while (b > 0) {
        if (a > 0 && by_offset(spare[b - 1], records[a - 1]))
            records[--out] = records[--a];
        else
            records[--out] = spare[--b];
    }
}

// The bytes of one phase so far, as disjoint spans by start, each with the
// layer of the record that wrote it last.
class painter {
public:
    uint32_t add(int64_t offset, int32_t length)
    {
        if (length <= 0)
            return 0;
        const int64_t end = offset + length;
        // Spans are disjoint, so their ends ascend as their starts do.
        auto first = std::upper_bound(spans_.begin(), spans_.end(), offset,
                                      [](int64_t at, const span& s) { return at < s.end; });
        auto last = first;
        uint32_t layer = 0;
        for (; last != spans_.end() && last->start < end; ++last)
            layer = std::max(layer, last->layer + 1);
        std::array<span, 3> with{};
        size_t n = 0;
        if (first != last && first->start < offset)
            with[n++] = {first->start, offset, first->layer};
        with[n++] = {offset, end, layer};
        if (first != last && std::prev(last)->end > end)
            with[n++] = {end, std::prev(last)->end, std::prev(last)->layer};
        const auto at = first - spans_.begin();
        const auto old = static_cast<size_t>(last - first);
        if (n > old)
            spans_.insert(last, n - old, span{});
        else
            spans_.erase(first + static_cast<std::ptrdiff_t>(n), last);
        std::copy_n(with.begin(), n, spans_.begin() + at);
        return layer;
    }
    void clear() { spans_.clear(); }

private:
    struct span {
        int64_t start;
        int64_t end;
        uint32_t layer;
    };
    std::vector<span> spans_;
};

// Scratch space kept from one stretch to the next.
struct workspace {
    std::vector<placed> records;  // by phase
    std::vector<placed> spare;
    std::vector<placed*> group;
    std::vector<placed> raised;
    painter painted;
};

// Gives each record of a group its layer: one above the highest of the
// earlier records it overlaps. The group is sorted by offset, and no record
// outside it overlaps one inside.
void layer_group(std::span<placed> records, workspace& work)
{
    // Mostly a directory slot written twice.
    if (records.size() == 2) {
        if (overlap(records[0], records[1]))
            (records[0].index < records[1].index ? records[1] : records[0]).layer = 1;
        return;
    }
    // A few are compared pair by pair in queue order.
    constexpr size_t pairwise = 16;
    if (records.size() <= pairwise) {
        std::array<placed*, pairwise> by_index{};
        for (size_t i = 0; i < records.size(); ++i) {
            size_t k = i;
            for (; k > 0 && by_index[k - 1]->index > records[i].index; --k)
                by_index[k] = by_index[k - 1];
            by_index[k] = &records[i];
        }
        for (size_t i = 1; i < records.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (overlap(*by_index[j], *by_index[i]))
                    by_index[i]->layer = std::max(by_index[i]->layer, by_index[j]->layer + 1);
            }
        }
        return;
    }
    std::vector<placed*>& group = work.group;
    group.clear();
    for (placed& p : records)
        group.push_back(&p);
    std::sort(group.begin(), group.end(),
              [](const placed* a, const placed* b) { return a->index < b->index; });
    work.painted.clear();
    for (placed* p : group)
        p->layer = work.painted.add(p->offset, p->length);
}

// Appends the records of one phase of a stretch, sorted by offset: layer by
// layer, each layer by offset, so that records that follow each other on the
// card are written one after the other.
void append_phase(std::span<placed> records, std::vector<size_t>& order, workspace& work)
{
    // Groups of records that overlap; most phases have none, all their
    // records are of layer 0.
    bool layered = false;
    size_t group = 0;
    int64_t reach = records.front().offset;
    for (size_t k = 0; k < records.size(); ++k) {
        const placed& p = records[k];
        if (p.offset >= reach) {
            if (k - group > 1) {
                layer_group(records.subspan(group, k - group), work);
                layered = true;
            }
            group = k;
        }
        reach = std::max(reach, p.offset + p.length);
    }
    if (records.size() - group > 1) {
        layer_group(records.subspan(group), work);
        layered = true;
    }
    if (!layered) {
        for (const placed& p : records)
            order.push_back(p.index);
        order.push_back(COMMIT_FLUSH);
        return;
    }
    // Layer 0 by offset, then the few records above it, layer by layer.
    work.raised.clear();
    uint32_t top = 0;
    for (const placed& p : records) {
        if (p.layer == 0) {
            order.push_back(p.index);
        } else {
            work.raised.push_back(p);
            top = std::max(top, p.layer);
        }
    }
    if (top > 1)
        std::stable_sort(work.raised.begin(), work.raised.end(),
                         [](const placed& a, const placed& b) { return a.layer < b.layer; });
    for (const placed& p : work.raised)
        order.push_back(p.index);
    order.push_back(COMMIT_FLUSH);
}

// Appends the records of one stretch, [from, to) of queue, phase by phase.
void append_stretch(std::span<const queued_range> queue, size_t from, size_t to,
                    std::vector<size_t>& order, workspace& work)
{
    // The records grouped by phase, each phase in queue order.
    std::array<size_t, WRITE_PHASE_COUNT + 1> start{};
    for (size_t i = from; i < to; ++i)
        ++start[index_of(queue[i].phase) + 1];
    for (size_t p = 0; p < WRITE_PHASE_COUNT; ++p)
        start[p + 1] += start[p];
    std::vector<placed>& records = work.records;
    records.resize(to - from);
    std::array<size_t, WRITE_PHASE_COUNT> next{};
    std::copy_n(start.begin(), WRITE_PHASE_COUNT, next.begin());
    for (size_t i = from; i < to; ++i)
        records[next[index_of(queue[i].phase)]++] = {queue[i].offset, queue[i].length, 0, i};
    for (size_t p = 0; p < WRITE_PHASE_COUNT; ++p) {
        if (start[p] == start[p + 1])
            continue;
        const std::span<placed> phase(records.data() + start[p], records.data() + start[p + 1]);
        sort_by_offset(phase, work.spare);
        append_phase(phase, order, work);
    }
}

}  // namespace

std::vector<size_t> commit_order(std::span<const queued_range> queue,
                                 std::span<const size_t> barriers)
{
    std::vector<size_t> order;
    order.reserve(queue.size() + 2 * WRITE_PHASE_COUNT);
    std::array<phase_ranges, WRITE_PHASE_COUNT> later;  // ranges of phases above the first
    // Where the records of the phases above each phase lie, for a quick no.
    std::array<int64_t, WRITE_PHASE_COUNT> above_low{};
    std::array<int64_t, WRITE_PHASE_COUNT> above_high{};
    auto reset_above = [&] {
        above_low.fill(std::numeric_limits<int64_t>::max());
        above_high.fill(std::numeric_limits<int64_t>::min());
    };
    reset_above();
    workspace work;
    auto next_barrier = barriers.begin();
    size_t stretch = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const queued_range& r = queue[i];
        const size_t phase = index_of(r.phase);
        bool cut = false;
        while (next_barrier != barriers.end() && *next_barrier <= i) {
            cut = cut || *next_barrier > stretch;
            ++next_barrier;
        }
        if (!cut && r.offset + r.length > above_low[phase] && r.offset < above_high[phase]) {
            for (size_t p = phase + 1; p < WRITE_PHASE_COUNT && !cut; ++p)
                cut = later[p].overlaps(r.offset, r.length);
        }
        if (cut) {
            append_stretch(queue, stretch, i, order, work);
            stretch = i;
            for (phase_ranges& ranges : later)
                ranges.clear();
            reset_above();
        }
        if (r.phase != write_phase::allocate && r.length > 0) {
            later[phase].add(r.offset, r.length);
            for (size_t p = 0; p < phase; ++p) {
                above_low[p] = std::min(above_low[p], r.offset);
                above_high[p] = std::max(above_high[p], r.offset + r.length);
            }
        }
    }
    append_stretch(queue, stretch, queue.size(), order, work);
    return order;
}
