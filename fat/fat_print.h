// The library's trace lines on standard output.
#pragma once
#include <cstdint>

// printf, giving the same bytes, for formats made of plain text and the
// conversions %d, %u, %ld, %lu, %lld, %llu, %s and %%: a run prints
// thousands of such lines, and the C library's general formatter costs
// more than the work they trace. Any other format goes to vprintf.
[[gnu::format(printf, 1, 2)]] int fat_printf(const char* format, ...);

// Byte offsets and u32 values printed with %d: their low 32 bits as an int,
// the same on the host and the board.
constexpr int fat_print_value(uint64_t v)
{
    return static_cast<int>(static_cast<uint32_t>(v));
}
