// The block device's read cache and queue index, compared with a plain model:
// the card's bytes with every queued write laid over them in queue order.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "card_tool/blockdev.h"
#include "card_tool/blockdev_cache.h"
#include "card_tool/card.h"
#include "test_support/card_image.h"
#include "test_support/files.h"
#include "test_support/output.h"
#include "test_support/test_seed.h"

namespace {

using testlib::make_file;
using testlib::pattern_bytes;
using testlib::read_at;
using testlib::stdout_of;
using testlib::temp_dir;
using bytes = std::vector<uint8_t>;

// The block device caches the card in aligned regions of this size; the
// cases below aim at their edges. The card has more regions than the cache
// keeps at its largest, and ends inside the last one.
constexpr int64_t REGION = CACHE_REGION_BYTES;
constexpr int64_t CARD_SIZE = (static_cast<int64_t>(CACHE_MOST_REGIONS) + 20) * REGION + 1000;

struct write_record {
    int64_t offset;
    bytes data;
};

class BlockdevCache : public testing::Test {
protected:
    void SetUp() override
    {
        make_file(image, CARD_SIZE, CARD_SIZE, 7);
        card = read_at(image, 0, CARD_SIZE);
        open_device();
    }
    void TearDown() override
    {
        if (opened)
            blockdev_close(0);
    }
    void open_device()
    {
        stdout_of([&] { opened = blockdev_open(image.c_str(), 1); });
        ASSERT_EQ(opened, 1);
    }

    void write(int64_t offset, const bytes& data)
    {
        ASSERT_TRUE(blockdev_write(offset, static_cast<int32_t>(data.size()), data.data()));
        queue.push_back({offset, data});
    }
    void write(int64_t offset, int32_t length, uint32_t seed)
    {
        write(offset, pattern_bytes(static_cast<size_t>(length), seed));
    }

    // What the card plus the queue hold over [offset, offset + size), which
    // lies on the card.
    bytes model(int64_t offset, int32_t size) const
    {
        bytes out(card.begin() + offset, card.begin() + offset + size);
        for (const write_record& w : queue) {
            const int64_t from = std::max(offset, w.offset);
            const int64_t to = std::min<int64_t>(offset + size, w.offset + std::ssize(w.data));
            for (int64_t at = from; at < to; ++at)
                out[at - offset] = w.data[at - w.offset];
        }
        return out;
    }

    // Reads and checks against the model; past the card's end the read must
    // fail with the plain read's message, and the bytes that the card has
    // must be in the buffer, with no queued write laid over them.
    void check_read(int64_t offset, int32_t size)
    {
        SCOPED_TRACE("read " + std::to_string(size) + " at " + std::to_string(offset));
        bytes buf(static_cast<size_t>(size), 0xEE);
        int result = -1;
        const std::string out =
            stdout_of([&] { result = blockdev_read(offset, size, buf.data()); });
        if (offset + size <= CARD_SIZE) {
            ASSERT_EQ(result, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(buf, model(offset, size));
            return;
        }
        const int64_t got = std::max<int64_t>(0, CARD_SIZE - offset);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "Got " + std::to_string(got) + " bytes instead of " + std::to_string(size) +
                           " at " + std::to_string(offset));
        if (got > 0) {
            EXPECT_EQ(bytes(buf.begin(), buf.begin() + got),
                      bytes(card.begin() + offset, card.begin() + offset + got));
        }
    }

    temp_dir dir;
    std::string image = dir.file("card.img");
    bytes card;
    std::vector<write_record> queue;
    int opened = 0;
};

// Writes that start, end or lie across every edge of a read and of a region,
// with reads before and after them, so that regions already held must take
// the new writes and regions read later must take the older ones.
TEST_F(BlockdevCache, ReadsAtRegionEdgesShowTheCardAndTheQueue)
{
    const int64_t edge = 3 * REGION;
    struct span {
        int64_t offset;
        int32_t size;
    };
    // clang-format off
    const std::vector<span> reads = {
        {edge - 32, 32},   {edge, 32},           {edge - 16, 32},          {edge - 1, 2},
        {0, 512},          {edge - 100, 70000},  {edge - REGION, 3 * 65535}, {CARD_SIZE - 32, 32},
        {CARD_SIZE - 1000, 1000}, {CARD_SIZE - 16, 32}, {CARD_SIZE, 16}, {19 * REGION - 8, 1008},
    };
    // clang-format on
    check_read(edge - 32, 32);  // the region before the edge is now held
    const std::vector<write_record> writes = {
        {edge - 32, pattern_bytes(32, 1)},             // ends at the edge
        {edge, pattern_bytes(32, 2)},                  // starts at it
        {edge - 8, pattern_bytes(16, 3)},              // across it
        {edge - 40, pattern_bytes(10, 4)},             // over the start of the first
        {edge + 30, pattern_bytes(4, 5)},              // over the end of the second
        {edge - REGION, pattern_bytes(3 * 65535, 6)},  // over three regions
        {edge - 20, pattern_bytes(40, 7)},             // newer, over all near the edge
        {CARD_SIZE - 10, pattern_bytes(10, 8)},        // the card's last bytes
        {CARD_SIZE - 4, pattern_bytes(20, 9)},         // past the card's end
        {-8, pattern_bytes(16, 10)},                   // before its start
    };
    for (const write_record& w : writes) {
        write(w.offset, w.data);
        for (const span& r : reads)
            check_read(r.offset, r.size);
    }
}

// Random writes and reads, many across region edges and larger than a
// region, over more regions than the cache keeps.
TEST_F(BlockdevCache, RandomReadsAndWritesMatchTheModel)
{
    const unsigned seed =
        testlib::test_seed("BlockdevCache.RandomReadsAndWritesMatchTheModel", 12345);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    // Offsets near region edges more often than elsewhere.
    auto offset = [&] {
        if (pick(0, 1))
            return pick(0, CARD_SIZE + 64);
        return std::max<int64_t>(0, pick(0, 20) * REGION + pick(-64, 64));
    };
    auto length = [&] {
        switch (pick(0, 3)) {
        case 0: return static_cast<int32_t>(pick(1, 32));
        case 1: return static_cast<int32_t>(pick(1, 4096));
        case 2: return static_cast<int32_t>(pick(REGION - 8, REGION + 8));
        default: return static_cast<int32_t>(pick(1, 3 * REGION));
        }
    };
    for (int step = 0; step < 400; ++step) {
        if (pick(0, 2) == 0)
            write(offset(), length(), static_cast<uint32_t>(step + 100));
        else
            check_read(offset(), length());
        if (HasFatalFailure())
            return;
    }
    // The commit still writes the queue in order, so the card ends as the
    // model says.
    ASSERT_EQ(blockdev_close(1), 1);
    opened = 0;
    bytes after = read_at(image, 0, CARD_SIZE);
    EXPECT_EQ(after, model(0, static_cast<int32_t>(CARD_SIZE)));
}

// A card that shrinks after the open cannot fill its last region: such
// reads are made as asked, and fail with the plain read's message only when
// the requested range itself is gone.
TEST_F(BlockdevCache, ShortRegionsFallBackToTheRequestedRead)
{
    write(5 * REGION + 100, 64, 3);
    const int64_t shrunk = 5 * REGION + REGION / 2;
    ASSERT_EQ(truncate(image.c_str(), shrunk), 0);
    bytes buf(64);
    ASSERT_EQ(blockdev_read(5 * REGION + 64, 64, buf.data()), 1);
    EXPECT_EQ(buf, model(5 * REGION + 64, 64));
    ASSERT_EQ(blockdev_read(5 * REGION + 100, 64, buf.data()), 1);
    EXPECT_EQ(buf, model(5 * REGION + 100, 64));
    const std::string out =
        stdout_of([&] { EXPECT_EQ(blockdev_read(shrunk - 16, 64, buf.data()), 0); });
    EXPECT_EQ(out, "Got 16 bytes instead of 64 at " + std::to_string(shrunk - 16));
    // Regions read before the shrink are still served.
    ASSERT_EQ(blockdev_read(0, 64, buf.data()), 1);
    EXPECT_EQ(buf, model(0, 64));
}

// A reopened device shows the card as it is now, not the cache of the last
// open.
TEST_F(BlockdevCache, ReopeningForgetsTheCachedRegions)
{
    write(100, 16, 4);
    check_read(0, 512);
    ASSERT_EQ(blockdev_close(1), 1);
    opened = 0;
    testlib::write_at(image, 200, pattern_bytes(32, 5));
    card = read_at(image, 0, CARD_SIZE);
    queue.clear();
    open_device();
    check_read(0, 512);
}

// Chunked reads are served from the region used last while it holds them;
// each chunk must still be what the card plus the queue hold when it is
// handed out, also when the callback queues writes over the chunks ahead
// or reads elsewhere so that the walked region is dropped from the cache.
// The chunks straddle region edges, and the walk runs off the card's end.
TEST_F(BlockdevCache, ChunkedReadsSeeTheQueueAsItGrows)
{
    constexpr uint16_t interval = 96;  // does not divide a region
    int chunks = 0;
    std::function<void(const uint8_t*, int64_t)> visit = [&](const uint8_t* chunk, int64_t at) {
        EXPECT_EQ(bytes(chunk, chunk + interval), model(at, interval)) << "chunk at " << at;
        switch (chunks++ % 3) {
        case 0:  // over the end of the next chunk and the start of the one after
            write(at + 2 * interval - 8, 16, static_cast<uint32_t>(chunks));
            break;
        case 1:  // more regions than are kept
            for (int64_t r = 0; r < 18; ++r) {
                uint8_t b[4];
                ASSERT_EQ(blockdev_read(r * REGION + 8, 4, b), 1);
            }
            break;
        }
    };
    auto callback = [](uint8_t* chunk, uint64_t at, void* user) {
        (*static_cast<decltype(visit)*>(user))(chunk, static_cast<int64_t>(at));
        return 1;
    };
    std::vector<uint8_t> buffer(interval);
    const int64_t start = 2 * REGION - 1000;
    check_read(start, 32);  // the walk starts in a region the cache holds
    ASSERT_EQ(card_read_interval(start, buffer.data(), interval, 3 * REGION, callback, &visit), 1);
    EXPECT_EQ(chunks, 3 * REGION / interval);

    const int64_t near_end = CARD_SIZE - 5 * interval + 40;  // the fifth chunk runs off the card
    chunks = 0;
    int result = -1;
    const std::string out = stdout_of([&] {
        result =
            card_read_interval(near_end, buffer.data(), interval, 10 * interval, callback, &visit);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(chunks, 4);
    EXPECT_EQ(out, "Got 56 bytes instead of 96 at " + std::to_string(near_end + 4 * interval));
}

}  // namespace
