// The commit's order: phases first to last within each stretch, flushes
// after each phase written, and overlapping records never swapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "card_tool/commit_order.h"
#include "test_support/test_seed.h"

namespace {

constexpr auto A = write_phase::allocate;
constexpr auto R = write_phase::reference;
constexpr auto L = write_phase::release;
constexpr auto S = write_phase::summary;
constexpr size_t F = COMMIT_FLUSH;

struct order_case {
    const char* what;
    std::vector<queued_range> queue;
    std::vector<size_t> barriers;
    std::vector<size_t> expected;
};

TEST(CommitOrder, PhasesStretchesAndFlushes)
{
    const std::vector<order_case> cases = {
        {"empty queue", {}, {}, {}},
        {"one phase: queue order, one flush", {{0, 4, R}, {8, 4, R}}, {}, {0, 1, F}},
        {"entry, run, entry update: the run first",
         {{100, 32, R}, {0, 4, A}, {100, 32, R}},
         {},
         {1, F, 0, 2, F}},
        {"zero fill, then entries in it, then dot entries",
         {{200, 16, A}, {216, 16, A}, {200, 32, R}, {232, 32, A}},
         {},
         {0, 1, 3, F, 2, F}},
        {"all four phases, given backwards",
         {{0, 8, S}, {10, 2, L}, {20, 2, R}, {30, 2, A}},
         {},
         {3, F, 2, F, 1, F, 0, F}},
        {"freed then allocated again: a stretch ends before the allocation",
         {{50, 32, R}, {0, 4, L}, {0, 4, A}, {60, 32, R}},
         {},
         {0, F, 1, F, 2, F, 3, F}},
        {"records that only touch do not end a stretch",
         {{0, 4, L}, {4, 4, A}, {8, 4, R}},
         {},
         {1, F, 2, F, 0, F}},
        {"a barrier ends a stretch",
         {{0, 4, R}, {8, 4, A}, {16, 4, R}, {24, 4, A}},
         {2},
         {1, F, 0, F, 3, F, 2, F}},
        {"barriers at the start, twice at one place and at the end change nothing",
         {{0, 4, R}, {8, 4, A}},
         {0, 2, 2},
         {1, F, 0, F}},
    };
    for (const order_case& c : cases)
        EXPECT_EQ(commit_order(c.queue, c.barriers), c.expected) << c.what;
}

// Random queues over a small device: written in the commit's order the
// bytes end as in queue order, each index once, and no flush is doubled.
TEST(CommitOrder, EndsByteForByteAsTheQueue)
{
    const unsigned seed = testlib::test_seed("CommitOrder.EndsByteForByteAsTheQueue");
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 300; ++round) {
        std::vector<queued_range> queue(rng() % 40);
        for (queued_range& r : queue)
            r = {int64_t(rng() % 120), int32_t(1 + rng() % 16),
                 write_phase(rng() % WRITE_PHASE_COUNT)};
        std::vector<size_t> barriers;
        for (size_t i = 0; i < queue.size(); ++i) {
            if (rng() % 10 == 0)
                barriers.push_back(i);
        }
        auto apply = [&](std::vector<int>& device, size_t i) {
            for (int32_t k = 0; k < queue[i].length; ++k)
                device[queue[i].offset + k] = int(i);
        };
        std::vector<int> in_queue_order(140, -1), in_commit_order(140, -1);
        for (size_t i = 0; i < queue.size(); ++i)
            apply(in_queue_order, i);
        std::vector<int> seen(queue.size());
        size_t last = F;
        for (size_t i : commit_order(queue, barriers)) {
            ASSERT_FALSE(i == F && last == F)
                << "round " << round << ": a flush with nothing before it";
            last = i;
            if (i == F)
                continue;
            ++seen[i];
            apply(in_commit_order, i);
        }
        EXPECT_TRUE(queue.empty() || last == F) << "round " << round << ": no flush at the end";
        EXPECT_EQ(seen, std::vector<int>(queue.size(), 1)) << "round " << round;
        EXPECT_EQ(in_commit_order, in_queue_order) << "round " << round;
    }
}

// The order written out plainly, pair by pair: a stretch ends at a barrier
// or before a record that overlaps an earlier record of a later phase; a
// record's layer is one above the highest of the earlier records of its
// phase that it overlaps; a phase goes by layer, then offset.
std::vector<size_t> plain_order(const std::vector<queued_range>& queue,
                                const std::vector<size_t>& barriers)
{
    auto overlap = [&](size_t a, size_t b) {
        return queue[a].offset < queue[b].offset + queue[b].length &&
               queue[b].offset < queue[a].offset + queue[a].length;
    };
    std::vector<size_t> order;
    auto append = [&](size_t from, size_t to) {
        std::vector<uint32_t> layer(queue.size());
        for (int phase = 0; phase < WRITE_PHASE_COUNT; ++phase) {
            std::vector<std::tuple<uint32_t, int64_t, size_t>> records;
            for (size_t i = from; i < to; ++i) {
                if (int(queue[i].phase) != phase)
                    continue;
                for (size_t j = from; j < i; ++j) {
                    if (queue[j].phase == queue[i].phase && overlap(i, j))
                        layer[i] = std::max(layer[i], layer[j] + 1);
                }
                records.emplace_back(layer[i], queue[i].offset, i);
            }
            if (records.empty())
                continue;
            std::sort(records.begin(), records.end());
            for (const auto& r : records)
                order.push_back(std::get<2>(r));
            order.push_back(F);
        }
    };
    size_t stretch = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        bool cut = std::any_of(barriers.begin(), barriers.end(),
                               [&](size_t b) { return b > stretch && b <= i; });
        for (size_t j = stretch; j < i && !cut; ++j)
            cut = queue[j].phase > queue[i].phase && overlap(i, j);
        if (cut) {
            append(stretch, i);
            stretch = i;
        }
    }
    append(stretch, queue.size());
    return order;
}

// Longer queues than above, of the shapes a run makes: records in a few
// places that overlap or only come near each other, a phase's records in
// one or two ascending sequences (the FAT copies), a slot written many times.
TEST(CommitOrder, SameAsWrittenOutPlainly)
{
    const unsigned seed = testlib::test_seed("CommitOrder.SameAsWrittenOutPlainly");
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 400; ++round) {
        std::vector<queued_range> queue(rng() % 300);
        const int phases = 1 + int(rng() % WRITE_PHASE_COUNT);
        const int64_t spread = int64_t(1) << (rng() % 14);
        const int32_t longest = std::vector<int32_t>{1, 32, 600, 5000}[rng() % 4];
        const bool ascending = rng() % 3 == 0;
        std::vector<int64_t> places(1 + rng() % 6);
        for (int64_t& p : places)
            p = int64_t(rng() % 4) << 33;
        for (size_t i = 0; i < queue.size(); ++i) {
            queued_range& r = queue[i];
            const int64_t place = places[rng() % places.size()];
            r.offset = ascending ? place + int64_t(i) * 8 : place + int64_t(rng() % spread);
            r.length = int32_t(1 + rng() % longest);
            r.phase = write_phase(rng() % phases);
        }
        std::vector<size_t> barriers;
        for (size_t i = 0; i <= queue.size(); ++i) {
            if (rng() % 100 == 0)
                barriers.push_back(i);
        }
        ASSERT_EQ(commit_order(queue, barriers), plain_order(queue, barriers)) << "round " << round;
    }
}

}  // namespace
