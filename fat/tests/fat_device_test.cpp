// fat_run_bytes, the one renderer of a FAT run's bytes, against the run
// written out value by value: every start and length around the values'
// edges, both widths, steps up and down, values that wrap, and runs longer
// than the renderer's 64-byte rounds.
#include "fat/fat_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fat/le.h"
#include "test_support/card_image.h"

namespace {

using bytes = std::vector<uint8_t>;

using testlib::run_bytes;

struct run_case {
    int width;
    uint32_t first;
    uint32_t step;
};

TEST(FatDeviceRunBytes, AreTheRunsValuesFromAnyStartToAnyEnd)
{
    const std::vector<run_case> cases = {
        {4, 3, 1},              // a chain's links
        {4, 0xFFFFFFF0, 3},     // wraps past 2^32
        {4, 1000, 0xFFFFFFFF},  // goes down
        {4, 0x0FFFFFF8, 0},     // one value throughout
        {4, 77, 0x10001},
        {2, 7, 1},
        {2, 0xFFF0, 5},   // wraps past 2^16
        {2, 9, 0xFFFF},   // goes down
        {2, 0x12345, 1},  // first is cut to the width
        {2, 5, 0x30001},  // so is the step
    };
    constexpr uint32_t count = 100;  // 200 or 400 bytes: several rounds
    for (const run_case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " first " + std::to_string(c.first) +
                     " step " + std::to_string(c.step));
        const bytes run = run_bytes(c.width, c.first, c.step, count);
        const auto length = static_cast<uint32_t>(run.size());
        for (uint32_t from = 0; from < 3 * 4 + 3; ++from) {
            for (uint32_t n = 0; from + n <= length; ++n) {
                bytes got(n + 2, 0xEE);  // guard bytes: exactly n are written
                fat_run_bytes(got.data() + 1, static_cast<uint8_t>(c.width), c.first, c.step, from,
                              n);
                ASSERT_EQ(got.front(), 0xEE) << "from " << from << " n " << n;
                ASSERT_EQ(got.back(), 0xEE) << "from " << from << " n " << n;
                ASSERT_TRUE(std::equal(got.begin() + 1, got.end() - 1, run.begin() + from))
                    << "from " << from << " n " << n;
            }
        }
        // Starts far into the run, mid-value and on a value.
        for (uint32_t from : {length / 2 - 1, length / 2, length - 5, length - 1}) {
            bytes got(length - from);
            fat_run_bytes(got.data(), static_cast<uint8_t>(c.width), c.first, c.step, from,
                          length - from);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), run.begin() + from)) << "from " << from;
        }
    }
}

}  // namespace
