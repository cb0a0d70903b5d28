// A queued record's bytes, of a copy or of a run, from any start, and the
// part of a record that a read's range gets: against the bytes written out
// plainly.
#include "card_tool/pending_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fat/le.h"
#include "test_support/card_image.h"

namespace {

using bytes = std::vector<uint8_t>;

using testlib::run_bytes;

pending_write run_record(int64_t offset, int width, uint32_t first, uint32_t step, uint32_t count)
{
    return {nullptr,
            offset,
            static_cast<int32_t>(count * static_cast<uint32_t>(width)),
            nullptr,
            width == 2 ? pending_kind::run16 : pending_kind::run32,
            first,
            step};
}

pending_write bytes_record(int64_t offset, bytes& data)
{
    return {data.data(), offset, static_cast<int32_t>(data.size()), nullptr, pending_kind::bytes,
            0,           0};
}

// A record and its bytes agree wherever a read or a piece of it starts:
// every start and length within a few values, for a copy and for both
// widths of run, steps up and down and values that wrap.
TEST(PendingWriteBytes, AreTheRecordsFromAnyStart)
{
    struct run_case {
        int width;
        uint32_t first;
        uint32_t step;
    };
    const std::vector<run_case> cases = {
        {0, 0, 0},  // a copy
        {4, 3, 1}, {4, 0xFFFFFFF0, 3}, {4, 1000, 0xFFFFFFFF},
        {2, 7, 1}, {2, 0xFFF0, 5},     {2, 9, 0xFFFF},
    };
    for (const run_case& c : cases) {
        bytes copy = testlib::pattern_bytes(160, 3);
        const bytes want = c.width == 0 ? copy : run_bytes(c.width, c.first, c.step, 40);
        const pending_write p = c.width == 0 ? bytes_record(1000, copy)
                                             : run_record(1000, c.width, c.first, c.step, 40);
        for (int32_t from = 0; from < 12; ++from) {
            for (int32_t n = 0; n <= 70 && from + n <= p.length; ++n) {
                bytes got(static_cast<size_t>(n) + 1, 0xEE);
                pending_bytes(&p, from, n, got.data());
                ASSERT_EQ(got.back(), 0xEE) << "width " << c.width << " from " << from;
                ASSERT_TRUE(std::equal(got.begin(), got.end() - 1, want.begin() + from))
                    << "width " << c.width << " from " << from << " n " << n;
            }
        }
    }
}

// The part of a record inside a read's range lands at its place in the
// buffer, the rest of the buffer untouched: records before, across the
// start, inside, over the whole, across the end, after, touching either
// end, and far away (no overflow).
TEST(PendingWriteLayOver, PutsThePartInsideTheRangeInPlace)
{
    constexpr int64_t at = 5000;
    constexpr int32_t size = 64;
    constexpr int64_t far = std::numeric_limits<int64_t>::max() - 100;
    const std::vector<std::pair<int64_t, int32_t>> records = {
        {at - 40, 20}, {at - 10, 30}, {at + 8, 16},   {at - 8, 100}, {at + 50, 30},
        {at + 100, 8}, {at - 16, 16}, {at + size, 4}, {far, 50},     {at + 60, 4},
    };
    for (const auto& [offset, length] : records) {
        SCOPED_TRACE("record of " + std::to_string(length) + " at " + std::to_string(offset));
        for (int width : {0, 2, 4}) {
            bytes copy = testlib::pattern_bytes(static_cast<size_t>(length), 9);
            const pending_write p = width == 0 ? bytes_record(offset, copy)
                                               : run_record(offset, width, 0x1234FFF0, 7,
                                                            static_cast<uint32_t>(length / width));
            const bytes data =
                width == 0 ? copy : run_bytes(width, 0x1234FFF0, 7, p.length / width);
            bytes want(size, 0xEE);
            for (int64_t k = 0; k < p.length; ++k) {
                if (offset < at + size && offset + k >= at && offset + k < at + size)
                    want[static_cast<size_t>(offset + k - at)] = data[static_cast<size_t>(k)];
            }
            bytes got(size, 0xEE);
            pending_lay_over(&p, at, size, got.data());
            EXPECT_EQ(got, want) << "width " << width;
        }
    }
}

}  // namespace
