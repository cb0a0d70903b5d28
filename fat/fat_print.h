// The library's trace lines on standard output.
#pragma once

// printf, giving the same bytes, for formats made of plain text and the
// conversions %d, %u, %ld, %lu, %lld, %llu, %s and %%: a run prints
// thousands of such lines, and the C library's general formatter costs
// more than the work they trace. Any other format goes to vprintf.
[[gnu::format(printf, 1, 2)]] int fat_printf(const char* format, ...);
