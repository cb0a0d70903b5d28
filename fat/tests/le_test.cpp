/*
 * Checks the 16-bit and 32-bit little-endian helpers at odd offsets, and that a write changes only
 * its own bytes.
 */
#include "fat/le.h"

#include <gtest/gtest.h>

#include <array>

TEST(Le, ReadsAndWritesAtAnyAddress)
{
    std::array<uint8_t, 9> buf{0xAA, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xEE};
    EXPECT_EQ(get_le16(&buf[1]), 0x1234);
    EXPECT_EQ(get_le32(&buf[3]), 0x12345678u);
    // Bytes 34 12 FF EE: the last is the highest.
    EXPECT_EQ(get_le32(&buf[5]), 0xEEFF1234u);

    put_le16(&buf[0], 0xBEEF);
    put_le32(&buf[3], 0xCAFEF00Du);
    EXPECT_EQ(buf[0], 0xEF);
    EXPECT_EQ(buf[1], 0xBE);
    EXPECT_EQ(buf[2], 0x12);  // untouched
    EXPECT_EQ(buf[3], 0x0D);
    EXPECT_EQ(buf[6], 0xCA);
    EXPECT_EQ(buf[7], 0xFF);  // untouched
}
