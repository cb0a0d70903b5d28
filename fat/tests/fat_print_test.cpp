// fat_printf against the C library's printf: the same bytes and the same
// result for every format, whether it formats the line itself or hands it
// to vprintf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "fat/fat_print.h"
#include "test_support/output.h"

namespace {

template <class... A>
std::string as_snprintf(const char* format, A... args)
{
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

template <class... A>
void expect_as_printf(const char* format, A... args)
{
    SCOPED_TRACE(testing::Message() << "format \"" << format << "\"");
    std::string want = as_snprintf(format, args...);
    int result = 0;
    std::string got = testlib::stdout_of([&] { result = fat_printf(format, args...); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(result, static_cast<int>(want.size()));
}

TEST(FatPrint, TraceLinesAsPrintfGivesThem)
{
    for (int v : {0, 1, -1, 7, 4096, INT_MIN, INT_MAX, INT_MIN + 1, 268435455}) {
        SCOPED_TRACE(v);
        expect_as_printf("append   offset:%d cur cluster:%d entry:%d\n", v, 3, v);
        expect_as_printf("append fat_entry32:%d  write_offset:%d cluster_next:%d  %d %d\n\n", v, ~v,
                         0, INT_MAX, v);
        expect_as_printf(" free fat entry:%d\n write offset:%d\n", 0, v);
        expect_as_printf("lfn write offset:%ld lfn_entry_count:%d\n", long{v}, 3);
        expect_as_printf("%d", v);
    }
    for (long v : {0L, -1L, LONG_MIN, LONG_MAX})
        expect_as_printf("lfn write offset:%ld lfn_entry_count:%d\n", v, -1);
    for (const char* name : {"test0.avi", "", "a_name_with_%d_and_%s_in_it.txt", "100%"})
        expect_as_printf("\n\ncreated %s\n", name);
}

TEST(FatPrint, EveryConversionItFormatsAtItsEdges)
{
    expect_as_printf("%u %u %u\n", 0u, 1u, UINT_MAX);
    expect_as_printf("%lu %lu\n", 0UL, ULONG_MAX);
    expect_as_printf("%lld %lld %lld\n", LLONG_MIN, -1LL, LLONG_MAX);
    expect_as_printf("%llu %llu\n", 0ULL, ULLONG_MAX);
    expect_as_printf("%s:%d:%lu:%s\n", "a", -5, 5UL, "b");
    expect_as_printf("100%% done, %d%%\n", 50);
    expect_as_printf("%%d %%s %%%%\n");
    expect_as_printf("%%");
    expect_as_printf("plain text, no conversion\n");
    expect_as_printf("");
}

// Conversions it does not format itself go to vprintf, and so does a null
// string, which printf shows its own way.
TEST(FatPrint, OtherFormatsFallBackToPrintf)
{
    expect_as_printf("%5d|%-5d|%05d\n", 42, -42, 7);
    expect_as_printf("%x %X %#x\n", 255u, 255u, 255u);
    expect_as_printf("%lx %llx\n", 0xABCDUL, 0x123456789ABCDEFULL);
    expect_as_printf("%c%c\n", 'o', 'k');
    expect_as_printf("%hd %hu\n", short{-3}, static_cast<unsigned short>(65535));
    expect_as_printf("%i and %d\n", -9, 9);
    expect_as_printf("%10s|%-4s|%.2s\n", "right", "l", "cut");
    expect_as_printf("count:%d then %x\n", 5, 16u);  // known, then unknown
    const char* volatile null_name = nullptr;
    expect_as_printf("\n\ncreated %s\n", static_cast<const char*>(null_name));
}

// Lines of up to and past the 512 bytes it formats in place, made long by
// plain text, by a string or by a number that reaches the limit.
TEST(FatPrint, LongLinesWholeWhicheverWayTheyArePrinted)
{
    for (size_t plain :
         {0u, 400u, 499u, 500u, 501u, 502u, 505u, 510u, 511u, 512u, 513u, 600u, 2000u}) {
        SCOPED_TRACE(plain);
        std::string text(plain, 'x');
        std::string format = text + "%d\n";
        expect_as_printf(format.c_str(), INT_MIN);
        expect_as_printf(format.c_str(), 0);
        format = text + "%lld";
        expect_as_printf(format.c_str(), LLONG_MIN);
        expect_as_printf("%s", text.c_str());
        expect_as_printf("<%s>\n", text.c_str());
        expect_as_printf("%s%s", text.c_str(), "after");
        expect_as_printf((text + "%%").c_str());
    }
}

}  // namespace
