/*
 * Runs the card calls against a temporary image file and checks the results, the printed messages,
 * the queued records and the bytes on disk. Written bytes stay in the pending list of g_blockdev,
 * where reads already see them, and reach the image at card_close. The tests therefore look at the
 * queue before closing and at the image afterwards. The block device and the sector buffer are
 * globals shared by the tests, so a device opened by one test has to be closed before the next
 * opens its own.
 */
#include "card_tool/card.h"

#include <cstring>

#include "card_tool/blockdev.h"
#include "test_support/card_image.h"
#include "test_support/files.h"
#include "test_support/output.h"

namespace {

using testlib::make_file;
using testlib::pattern_bytes;
using testlib::read_at;
using testlib::stdout_of;
using testlib::temp_dir;
using bytes = std::vector<uint8_t>;

constexpr uint64_t GiB = 1ull << 30;

// The card is an image file of pattern bytes, opened with card_init.
class CardTest : public testing::Test {
protected:
    static constexpr size_t image_size = 4096;

    // Runs before each test body. The image is filled with pattern bytes over its whole length,
    // and a copy is kept in memory as the reference for later comparisons.
    void SetUp() override
    {
        make_file(image, image_size, image_size);
        card = read_at(image, 0, image_size);
        init_output = stdout_of([&] { initialised = card_init(image.c_str()); });
        ASSERT_EQ(initialised, 1);
        // Set only once card_init has succeeded, so TearDown does not close a device that the
        // fixture never opened.
        open = true;
    }
    void TearDown() override
    {
        if (open)
            blockdev_close(0);
    }
    // Tests that check the result of closing go through here, which keeps TearDown from closing a
    // second time. The result is 0 when nothing was queued and 1 when queued bytes were written.
    int close_card()
    {
        open = false;
        return card_close();
    }

    temp_dir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string image = dir.file("card.img");
    bytes card;
    int initialised = 0;
    bool open = false;
    std::string init_output;
};

using CardInit = CardTest;
using CardReadWrite = CardTest;
using CardFlush = CardTest;
using CardReadInterval = CardTest;
using CardWriteInterval = CardTest;

// Lists the pending records from head to tail, which is the order the tests expect them in. It
// reads the live list, so call it while the device is still open.
std::vector<pending_write> queued_records()
{
    std::vector<pending_write> out;
    for (const pending_write* p = g_blockdev.pending_head; p; p = p->next)
        out.push_back(*p);
    return out;
}

TEST_F(CardInit, OpensTheCardAndLoadsItsFirstSector)
{
    EXPECT_EQ(init_output, image + " open ok:" + std::to_string(g_blockdev.fd) + "\n");
    EXPECT_EQ(g_sector_buffer.card_flags & 4, 4);
    // The first sector's bytes are loaded, yet the offset is not 0 but the largest 64-bit value,
    // and the buffer counts as clean.
    EXPECT_EQ(g_sector_buffer.offset, UINT64_MAX);
    EXPECT_EQ(g_sector_buffer.clean, 1);
    EXPECT_EQ(bytes(g_sector_buffer.data, g_sector_buffer.data + 512),
              bytes(card.begin(), card.begin() + 512));
    // Nothing to write back yet.
    EXPECT_EQ(card_flush(), 1);
    EXPECT_EQ(card_check(), 1);
    EXPECT_EQ(blockdev_has_changes(), 0);
    // With nothing queued, closing returns 0 and must leave the image byte for byte as it was.
    EXPECT_EQ(close_card(), 0);
    EXPECT_EQ(read_at(image, 0, image_size), card);
}

TEST(CardInitShort, FailsOnACardShorterThanASectorButStaysOpen)
{
    temp_dir dir;
    const std::string image = dir.file("short.img");
    make_file(image, 100, 100);
    // Starts at 1 so that the expected 0 can only come from card_init itself.
    int result = 1;
    std::string out = stdout_of([&] { result = card_init(image.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, image + " open ok:" + std::to_string(g_blockdev.fd) +
                       "\nGot 100 bytes instead of 512 at 0");
    // The device stays open for card_close.
    EXPECT_EQ(card_close(), 0);
}

TEST_F(CardReadWrite, WritesAreQueuedUntilCloseAndSeenByReads)
{
    bytes data = pattern_bytes(40, 8);
    ASSERT_EQ(card_write(1000, data.data(), 40), 1);
    const bytes written = data;
    // If the queue kept a pointer to the caller's buffer, the read below and the image after
    // closing would show these zeros instead of the pattern.
    data.assign(40, 0);  // the caller may reuse its buffer at once

    bytes buf(100);
    ASSERT_EQ(card_read(980, buf.data(), 100), 1);
    bytes want(card.begin() + 980, card.begin() + 1080);
    // The read covers 980 to 1079 and the write 1000 to 1039, so the queued bytes land at index 20
    // to 59 of the result, with card bytes on both sides.
    std::copy(written.begin(), written.end(), want.begin() + 20);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(read_at(image, 0, image_size), card);

    // The read starts at 4086 and the card ends at 4096, so 10 of the 20 bytes exist. A short read
    // counts as a failure and returns 0.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(card_read(image_size - 10, buf.data(), 20), 0); }),
              "Got 10 bytes instead of 20 at 4086");

    EXPECT_EQ(close_card(), 1);
    EXPECT_EQ(read_at(image, 1000, 40), written);
}

TEST(CardLarge, OffsetsAboveFourGiBReachTheirPlace)
{
    temp_dir dir;
    const std::string image = dir.file("big.img");
    // Only the first 512 bytes hold the pattern; the rest of the image reads as zeros.
    make_file(image, 5 * GiB, 512);
    stdout_of([&] { ASSERT_EQ(card_init(image.c_str()), 1); });
    const bytes data = pattern_bytes(64, 9);
    // Cut to 32 bits this offset becomes 512. A lost high half would put the data there, which is
    // why offset 512 is checked for zeros both before and after the commit.
    const uint64_t at = 4 * GiB + 512;
    ASSERT_EQ(card_write(at, data.data(), 64), 1);
    bytes buf(64);
    ASSERT_EQ(card_read(at, buf.data(), 64), 1);
    EXPECT_EQ(buf, data);
    ASSERT_EQ(card_read(512, buf.data(), 64), 1);
    EXPECT_EQ(buf, bytes(64, 0));
    EXPECT_EQ(card_close(), 1);
    EXPECT_EQ(read_at(image, at, 64), data);
    EXPECT_EQ(read_at(image, 512, 64), bytes(64, 0));
}

TEST_F(CardFlush, WritesBackADirtySectorOnce)
{
    const bytes sector = pattern_bytes(512, 10);
    // Makes the sector buffer dirty by hand: new contents, the place they belong to, and the clean
    // mark removed.
    std::memcpy(g_sector_buffer.data, sector.data(), 512);
    g_sector_buffer.offset = 1024;
    g_sector_buffer.clean = 0;

    EXPECT_EQ(card_flush(), 1);
    EXPECT_EQ(g_sector_buffer.clean, 1);
    // The first flush queued the sector and marked it clean, so this one succeeds without adding a
    // record. A second record would show in the count below.
    EXPECT_EQ(card_flush(), 1);
    auto records = queued_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].offset, 1024);
    EXPECT_EQ(records[0].length, 512);
    EXPECT_EQ(close_card(), 1);
    EXPECT_EQ(read_at(image, 1024, 512), sector);
}

// What a per-chunk reader saw.
struct chunk_log {
    std::vector<uint64_t> offsets;
    std::vector<bytes> data;
    int stop_after = 0;  // return 0 on this chunk (1 = first); 0 = never
    size_t interval = 0;
};

int log_chunk(uint8_t* buffer, uint64_t offset, void* user)
{
    auto* log = static_cast<chunk_log*>(user);
    log->offsets.push_back(offset);
    // The callback is not told the chunk's length, so it takes it from the log. The test must set
    // interval to the value it passes to card_read_interval.
    log->data.emplace_back(buffer, buffer + log->interval);
    // The count is at least 1 here, so a stop_after of 0 never matches and reading goes on. With
    // 3, the third call returns 0.
    return static_cast<int>(log->offsets.size()) != log->stop_after;
}

TEST_F(CardReadInterval, HandsWholeChunksToTheCallback)
{
    struct interval_case {
        const char* name;
        uint64_t offset;
        uint16_t interval;
        uint32_t length;
        int stop_after;
        bool null_buffer, null_callback;
        int result;
        std::vector<uint64_t> chunks;  // relative to offset
        std::string output;
    };
    // Ranges that end at the end of the card show that a remainder shorter
    // than a chunk is never read: reading it would fail. Refused calls start
    // past the end for the same reason.
    constexpr uint64_t end = image_size;
    // In the first case 100 bytes hold three chunks of 32, and the 4 left over would lie at 4096,
    // past the end. A stop by the callback still gives result 1, while a failed read gives 0 after
    // the chunks before it were handed over.
    const std::vector<interval_case> cases = {
        {"100 bytes in chunks of 32", end - 96, 32, 100, 0, false, false, 1, {0, 32, 64}, ""},
        {"length equal to the interval", 1000, 32, 32, 0, false, false, 1, {0}, ""},
        {"callback stops at the first chunk", 1000, 32, 320, 1, false, false, 1, {0}, ""},
        {"callback stops at the third chunk", 1000, 32, 320, 3, false, false, 1, {0, 32, 64}, ""},
        {"failed chunk read",
         end - 64,
         32,
         128,
         0,
         false,
         false,
         0,
         {0, 32},
         "Got 0 bytes instead of 32 at 4096"},
        {"length below the interval", end + 512, 32, 31, 0, false, false, 0, {}, ""},
        {"interval 0", end + 512, 0, 64, 0, false, false, 0, {}, ""},
        {"null buffer", end + 512, 32, 64, 0, true, false, 0, {}, ""},
        {"null callback", end + 512, 32, 64, 0, false, true, 0, {}, ""},
    };
    // Queued bytes straddling the second chunk of the first case.
    const bytes queued = pattern_bytes(20, 11);
    // These bytes lie at 4040 to 4059, inside the chunk at 4032. The failed-read case starts at
    // 4032 and so meets them in its first chunk.
    ASSERT_EQ(card_write(end - 96 + 40, queued.data(), 20), 1);
    bytes view = card;
    std::copy(queued.begin(), queued.end(), view.begin() + (end - 96 + 40));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chunk_log log;
        log.stop_after = c.stop_after;
        log.interval = c.interval;
        bytes buf(64);
        int result = -1;
        std::string out = stdout_of([&] {
            result = card_read_interval(c.offset, c.null_buffer ? nullptr : buf.data(), c.interval,
                                        c.length, c.null_callback ? nullptr : log_chunk, &log);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.output);
        // Must end the test on a mismatch, since the loop indexes the log by the expected chunks.
        ASSERT_EQ(log.offsets.size(), c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const uint64_t at = c.offset + c.chunks[i];
            EXPECT_EQ(log.offsets[i], at);
            EXPECT_EQ(log.data[i], bytes(view.begin() + at, view.begin() + at + c.interval));
        }
    }
}

// A producer of chunks: sizes[i] bytes at its i-th call (0 after the list),
// each chunk filled with its call number.
struct producer {
    std::vector<uint16_t> sizes;
    std::vector<uint64_t> offsets;
};

// Records each offset it is asked for, including the call that ends the sequence by returning 0.
// It writes without knowing the buffer's size, so the buffer must hold the largest listed chunk.
uint16_t produce_chunk(uint8_t* buffer, uint64_t offset, void* user)
{
    auto* p = static_cast<producer*>(user);
    const size_t call = p->offsets.size();
    p->offsets.push_back(offset);
    const uint16_t n = call < p->sizes.size() ? p->sizes[call] : 0;
    // Chunk contents wrap at 256 because memset stores one byte: call 256 fills with 0. The
    // expected bytes below are cast to uint8_t and wrap the same way.
    std::memset(buffer, static_cast<int>(call + 1), n);
    return n;
}

// The chunks are queued as written bytes, gathered up to 4 KiB a record: a
// zero-filled cluster is one record, not one per 16-byte chunk.
TEST_F(CardWriteInterval, GathersChunksIntoRecordsOfUpTo4KiB)
{
    struct write_case {
        const char* name;
        uint32_t length;
        std::vector<uint16_t> sizes;
        bool null_buffer, null_callback;
        int result;
        size_t written;                // chunks queued, from the first
        size_t calls;                  // of the producer
        std::vector<int32_t> records;  // lengths of the records queued
    };
    const std::vector<uint16_t> sixteens(10, 16);
    const std::vector<uint16_t> many(300, 16);  // 4,800 bytes
    // With length 64, four chunks of 16 fill it exactly and no fifth call is made. With length 40,
    // the third chunk would reach 48, so it is refused with result 0 while the first 32 bytes stay
    // queued. Length 0 means no limit, which costs one more call to get the ending 0. A 5000-byte
    // chunk is not split and gets a record of its own between its neighbours.
    const std::vector<write_case> cases = {
        {"64 bytes in chunks of 16", 64, sixteens, false, false, 1, 4, 4, {64}},
        {"third chunk would pass the length", 40, sixteens, false, false, 0, 2, 3, {32}},
        {"chunk larger than what remains", 40, {24, 24}, false, false, 0, 1, 2, {24}},
        {"no limit: until the producer stops",
         0,
         {16, 16, 16, 16, 16},
         false,
         false,
         1,
         5,
         6,
         {80}},
        {"more than 4 KiB of chunks", 0, many, false, false, 1, 300, 301, {4096, 704}},
        {"a chunk larger than 4 KiB", 0, {16, 5000, 16}, false, false, 1, 3, 4, {16, 5000, 16}},
        {"producer with nothing to give", 64, {}, false, false, 1, 0, 1, {}},
        {"null buffer", 64, sixteens, true, false, 0, 0, 0, {}},
        {"null callback", 64, sixteens, false, true, 0, 0, 0, {}},
    };
    // Above 4 GiB: the offsets handed on must keep their high bits.
    const uint64_t start = 5 * GiB + 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty queue, otherwise records of the case before it would be
        // compared too. The first pass closes the device that SetUp opened.
        blockdev_close(0);
        stdout_of([&] { ASSERT_EQ(card_init(image.c_str()), 1); });
        producer p{c.sizes, {}};
        bytes buf(8192);
        EXPECT_EQ(card_write_interval(start, c.null_buffer ? nullptr : buf.data(), c.length,
                                      c.null_callback ? nullptr : produce_chunk, &p),
                  c.result);
        ASSERT_EQ(p.offsets.size(), c.calls);
        // Each call is asked for the chunk at the offset after the last.
        bytes expected;
        for (size_t i = 0; i < c.calls; ++i) {
            // A refused chunk adds nothing to expected, so the offsets advance by accepted bytes
            // only: in the 40-byte case with chunks of 16, the calls come at start, start + 16 and
            // start + 32.
            EXPECT_EQ(p.offsets[i], start + expected.size());
            if (i < c.written)
                expected.insert(expected.end(), c.sizes[i], static_cast<uint8_t>(i + 1));
        }
        // The records follow each other from the start and hold those chunks.
        bytes queued;
        std::vector<int32_t> lengths;
        for (const auto& r : queued_records()) {
            // Each record must begin where the one before it ended, so a gap, an overlap or a
            // wrong order fails here even if the joined bytes match.
            EXPECT_EQ(r.offset, static_cast<int64_t>(start + queued.size()));
            queued.insert(queued.end(), r.data, r.data + r.length);
            lengths.push_back(r.length);
        }
        EXPECT_EQ(lengths, c.records);
        EXPECT_EQ(queued, expected);
    }
}

}  // namespace
