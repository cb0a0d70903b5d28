/*
 * Builds a line in a fixed stack buffer and sends it to standard output with one fwrite. Nothing
 * is output until the whole format has been handled, so when the short formatter gives up midway,
 * vprintf can start again from the first character without printing anything twice. That second
 * pass needs its own copy of the argument list, made before the first pass reads from it.
 */
#include "fat/fat_print.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// One line being put together; it overflows rather than grow.
class line_buffer {
public:
    bool put(const char* s, size_t n)
    {
        // used_ never exceeds the array size, so the subtraction cannot wrap, while used_ + n
        // could.
        if (n > bytes_.size() - used_)
            return false;
        std::memcpy(bytes_.data() + used_, s, n);
        used_ += n;
        return true;
    }
    template <class T>
    bool put_number(T v)
    {
        char* at = bytes_.data() + used_;
        auto [end, ec] = std::to_chars(at, bytes_.data() + bytes_.size(), v);
        // When the digits do not fit, to_chars returns the buffer's end: used_ becomes 512 and the
        // line is fit only to be dropped.
        used_ += static_cast<size_t>(end - at);
        return ec == std::errc{};
    }
    std::span<const char> text() const { return {bytes_.data(), used_}; }

private:
    std::array<char, 512> bytes_;
    size_t used_ = 0;
};

// Formats into line; false for a conversion it does not know or a line too
// long.
bool format_line(line_buffer& line, const char* f, va_list args)
{
    while (*f) {
        // With "new:%d\n" and 7, the passes add "new:", "7" and the newline, 6 bytes.
        const char* plain = std::strchr(f, '%');
        size_t n = plain ? static_cast<size_t>(plain - f) : std::strlen(f);
        if (!line.put(f, n))
            return false;
        if (!plain)
            return true;
        f = plain + 1;
        int longs = 0;
        // A third l is left for the switch, whose default rejects it, like a width, a flag or the
        // null after a lone %.
        while (*f == 'l' && longs < 2) {
            ++longs;
            ++f;
        }
        bool ok = true;
        switch (*f) {
        case 'd':
            ok = longs == 0   ? line.put_number(va_arg(args, int))
                 : longs == 1 ? line.put_number(va_arg(args, long))
                              : line.put_number(va_arg(args, long long));
            break;
        case 'u':
            ok = longs == 0   ? line.put_number(va_arg(args, unsigned))
                 : longs == 1 ? line.put_number(va_arg(args, unsigned long))
                              : line.put_number(va_arg(args, unsigned long long));
            break;
        case 's':
            if (longs != 0)
                return false;
            if (const char* s = va_arg(args, const char*))
                ok = line.put(s, std::strlen(s));
            else
                return false;  // printf's own way of showing a null
            break;
        case '%': ok = longs == 0 && line.put("%", 1); break;
        default: return false;
        }
        if (!ok)
            return false;
        ++f;
    }
    return true;
}

}  // namespace

int fat_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    line_buffer line;
    int result;
    if (format_line(line, format, args)) {
        std::span<const char> text = line.text();
        result = std::fwrite(text.data(), 1, text.size(), stdout) == text.size()
                     ? static_cast<int>(text.size())
                     : -1;
    } else {
        result = std::vprintf(format, again);
    }
    va_end(again);
    va_end(args);
    return result;
}
