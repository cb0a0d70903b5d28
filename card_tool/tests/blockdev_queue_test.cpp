// The queue's records of every kind (bytes, runs of 16- and 32-bit values,
// runs that grow the last record) against a queue of plain bytes: random
// queues whose records overlap each other, in random phases with barriers,
// read back through the cache as they grow and then committed. Reads, the
// commit's calls and the final card must all be the plain queue's.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "card_tool/blockdev.h"
#include "card_tool/commit.h"
#include "card_tool/pending_write.h"
#include "fat/le.h"
#include "test_support/card_image.h"
#include "test_support/files.h"
#include "test_support/output.h"
#include "test_support/test_seed.h"

namespace {

using testlib::make_file;
using testlib::read_at;
using testlib::stdout_of;
using testlib::temp_dir;
using bytes = std::vector<uint8_t>;

// Larger than the commit's buffer and than the cache at its largest.
constexpr int64_t CARD_SIZE = 2 * 1024 * 1024;

using testlib::run_bytes;

struct queue_counts {
    int bytes = 0;
    int runs = 0;
};

queue_counts count_records()
{
    queue_counts c;
    for (const pending_write* p = g_blockdev.pending_head; p; p = p->next) {
        if (p->kind == pending_kind::bytes)
            ++c.bytes;
        else
            ++c.runs;
        // A run holds no bytes: its memory does not grow with its length.
        EXPECT_EQ(p->kind == pending_kind::bytes, p->data != nullptr);
    }
    return c;
}

class BlockdevQueue : public testing::Test {
protected:
    void SetUp() override
    {
        make_file(image, CARD_SIZE, CARD_SIZE, 5);
        card = read_at(image, 0, CARD_SIZE);
        model = card;
    }
    void TearDown() override
    {
        if (opened)
            blockdev_close(0);
    }

    void open()
    {
        stdout_of([&] { opened = blockdev_open(image.c_str(), 1); });
        ASSERT_EQ(opened, 1);
    }
    void write(int64_t offset, const bytes& data)
    {
        ASSERT_LE(offset + static_cast<int64_t>(data.size()), CARD_SIZE);
        ASSERT_TRUE(blockdev_write(offset, static_cast<int32_t>(data.size()), data.data()));
        std::copy(data.begin(), data.end(), model.begin() + offset);
        last_end = offset + static_cast<int64_t>(data.size());
    }
    // A run queued as its description; the model gets its bytes.
    void write_run(int64_t offset, int width, uint32_t first, uint32_t step, uint32_t count)
    {
        const bytes data = run_bytes(width, first, step, count);
        ASSERT_LE(offset + static_cast<int64_t>(data.size()), CARD_SIZE);
        ASSERT_TRUE(blockdev_write_run(offset, static_cast<uint8_t>(width), first, step, count));
        std::copy(data.begin(), data.end(), model.begin() + offset);
        last_end = offset + static_cast<int64_t>(data.size());
    }
    void check_read(int64_t offset, int32_t size)
    {
        bytes got(static_cast<size_t>(size));
        ASSERT_EQ(blockdev_read(offset, size, got.data()), 1) << size << " at " << offset;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset))
            << size << " bytes read at " << offset;
    }

    temp_dir dir;
    std::string image = dir.file("card.img");
    bytes card;
    bytes model;  // the card with every write laid over it in queue order
    int64_t last_end = 0;
    int opened = 0;
};

// Written bytes stay bytes, whatever values they hold (a directory cluster
// of ascending values is still a directory cluster); runs of another width
// or too long for a record are refused and queue nothing.
TEST_F(BlockdevQueue, OnlyRunsAskedForAreRuns)
{
    open();
    write(0, run_bytes(4, 5, 1, 512));
    EXPECT_EQ(g_blockdev.pending_tail->kind, pending_kind::bytes);
    const pending_write* before = g_blockdev.pending_tail;
    EXPECT_EQ(blockdev_write_run(8192, 3, 1, 1, 10), 0);
    EXPECT_EQ(blockdev_write_run(8192, 4, 1, 1, 0x20000000), 0);
    EXPECT_EQ(g_blockdev.pending_tail, before);
    write_run(8192, 2, 7, 1, 3);
    EXPECT_EQ(g_blockdev.pending_tail->kind, pending_kind::run16);
    check_read(0, 16384);
}

// Random queues: records of every kind over each other, reads through the
// cache between them, then the commit. Its calls and the card must be the
// plain queue's.
TEST_F(BlockdevQueue, RandomQueuesReadAndCommitAsPlainBytes)
{
    const unsigned seed = testlib::test_seed("BlockdevQueue.RandomQueuesReadAndCommitAsPlainBytes");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    queue_counts seen;
    int grown = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        make_file(image, CARD_SIZE, CARD_SIZE, static_cast<uint32_t>(round));
        card = read_at(image, 0, CARD_SIZE);
        model = card;
        open();
        // Writes and reads cluster in a part of the card, so that they meet.
        const int64_t area = pick(0, CARD_SIZE - 600 * 1024);
        for (int step = 0; step < 150; ++step) {
            if (pick(0, 9) == 0)
                blockdev_set_phase(static_cast<write_phase>(pick(0, WRITE_PHASE_COUNT - 1)));
            if (pick(0, 19) == 0)
                blockdev_barrier();
            const int width = pick(0, 1) ? 4 : 2;
            const auto first = static_cast<uint32_t>(pick(0, 3) ? pick(0, 100000) : rng());
            const auto step_by = static_cast<uint32_t>(pick(0, 2)   ? 1
                                                       : pick(0, 1) ? -pick(1, 9)
                                                                    : rng());
            switch (pick(0, 5)) {
            case 0: {  // plain bytes
                const int64_t at = area + pick(0, 300 * 1024);
                write(at, testlib::pattern_bytes(static_cast<size_t>(pick(1, 600)),
                                                 static_cast<uint32_t>(step)));
                break;
            }
            case 1:  // a run that continues the last write on the card
            case 2: {
                const pending_write* tail = g_blockdev.pending_tail;
                if (tail && tail->kind != pending_kind::bytes && last_end + 80000 < CARD_SIZE) {
                    const int w = tail->kind == pending_kind::run16 ? 2 : 4;
                    const uint32_t next =
                        tail->first + tail->step * static_cast<uint32_t>(tail->length / w);
                    const int32_t length_before = tail->length;
                    // Now and then one that does not go on from its value.
                    const uint32_t from = pick(0, 3) ? next : next + 1;
                    write_run(last_end, w, from, tail->step, static_cast<uint32_t>(pick(1, 20000)));
                    grown += g_blockdev.pending_tail == tail && tail->length > length_before;
                    break;
                }
                [[fallthrough]];
            }
            default: {  // a run, short or longer than the commit's buffer
                const auto count =
                    static_cast<uint32_t>(pick(0, 5) ? pick(1, 2000) : pick(16000, 40000));
                const int64_t at = area + pick(0, 300 * 1024);
                write_run(at, width, first, step_by, count);
                break;
            }
            }
            if (HasFatalFailure())
                return;
            for (int r = 0; r < 2; ++r) {
                const int64_t at = area + pick(0, 380 * 1024);
                check_read(at, static_cast<int32_t>(pick(0, 3) ? pick(1, 5000) : pick(1, 70000)));
                if (HasFatalFailure())
                    return;
            }
        }
        const queue_counts c = count_records();
        seen.bytes += c.bytes;
        seen.runs += c.runs;

        // The commit's calls, laid over the card, give the plain queue's card;
        // no call is longer than the buffer.
        bytes planned = card;
        for (const commit_call& call : blockdev_commit_calls(blockdev_queue())) {
            if (call.flush)
                continue;
            ASSERT_LE(call.length, COMMIT_CALL_BYTES);
            ASSERT_EQ(call.bytes.size(), static_cast<size_t>(call.length));
            std::copy(call.bytes.begin(), call.bytes.end(), planned.begin() + call.offset);
        }
        EXPECT_TRUE(planned == model) << "the planned calls";
        ASSERT_EQ(blockdev_close(1), 1);
        opened = 0;
        EXPECT_TRUE(read_at(image, 0, CARD_SIZE) == model) << "the card after the commit";
    }
    // Every kind was made.
    EXPECT_GT(seen.bytes, 0);
    EXPECT_GT(seen.runs, 0);
    EXPECT_GT(grown, 0) << "no run grew the last record";
}

}  // namespace
