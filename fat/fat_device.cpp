#include "fat/fat_device.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fat/le.h"

int write_in_intervals(part_write_fn write, uint64_t offset, uint8_t* buffer, uint32_t length,
                       write_chunk_fn callback, void* user)
{
    if (!callback || !buffer)
        return 0;
    // Latched before the countdown, since 0 means unlimited only on entry.
    const bool limited = length != 0;
    for (;;) {
        const uint16_t n = callback(buffer, offset, user);
        if (n == 0)
            return 1;
        if (limited && n > length)
            return 0;
        if (!write(offset, buffer, n))
            return 0;
        if (limited) {
            // Cannot wrap: n is at most length here.
            length -= n;
            if (length == 0)
                return 1;
        }
        offset += n;
    }
}

namespace {

// One value of a run, little-endian.
template <class T>
void store_value(uint8_t* p, T v)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, sizeof v);
    else if constexpr (sizeof(T) == 2)
        put_le16(p, v);
    else
        put_le32(p, v);
}

// 16 bytes of values at a time where the host is little-endian: a FAT run
// is made at a fraction of a value's loop.
template <class T>
using lanes [[gnu::vector_size(16)]] = T;
template <class T>
constexpr uint32_t lane_count = 16 / sizeof(T);
template <class T>
constexpr bool wide = std::endian::native == std::endian::little;

template <class T>
lanes<T> lanes_from(T first, T step)
{
    lanes<T> v{};
    for (uint32_t i = 0; i < lane_count<T>; ++i)
        v[i] = static_cast<T>(first + step * i);
    return v;
}

// Makes the n values first, first + step, ... at out.
template <class T>
void make_run(uint8_t* out, uint32_t n, T first, T step)
{
    uint32_t i = 0;
    if constexpr (wide<T>) {
        // 64 bytes a round: four blocks, each the one before plus a step.
        constexpr uint32_t per_round = 4 * lane_count<T>;
        const auto advance = static_cast<T>(step * lane_count<T>);
        const auto round_advance = static_cast<T>(step * per_round);
        lanes<T> v0 = lanes_from<T>(first, step);
        lanes<T> v1 = v0 + advance;
        lanes<T> v2 = v1 + advance;
        lanes<T> v3 = v2 + advance;
        for (; i + per_round <= n; i += per_round, out += 64) {
            std::memcpy(out, &v0, 16);
            std::memcpy(out + 16, &v1, 16);
            std::memcpy(out + 32, &v2, 16);
            std::memcpy(out + 48, &v3, 16);
            v0 += round_advance;
            v1 += round_advance;
            v2 += round_advance;
            v3 += round_advance;
        }
        for (; i + lane_count<T> <= n; i += lane_count<T>, out += 16) {
            std::memcpy(out, &v0, 16);
            v0 += advance;
        }
    }
    for (T v = static_cast<T>(first + step * i); i < n; ++i, out += sizeof(T), v += step)
        store_value<T>(out, v);
}

// The part of an entry before from's entry boundary, the whole entries,
// then the part of the last entry up to from + n.
template <class T>
void run_bytes(uint8_t* out, uint32_t first, uint32_t step, uint32_t from, uint32_t n)
{
    constexpr uint32_t width = sizeof(T);
    auto value = static_cast<T>(first + step * (from / width));
    const auto by = static_cast<T>(step);
    uint8_t v[width];
    if (const uint32_t part = from % width; part != 0) {
        store_value<T>(v, value);
        const uint32_t m = std::min(n, width - part);
        std::memcpy(out, v + part, m);
        out += m;
        n -= m;
        value = static_cast<T>(value + by);
    }
    const uint32_t whole = n / width;
    make_run<T>(out, whole, value, by);
    if (const uint32_t rest = n % width; rest != 0) {
        store_value<T>(v, static_cast<T>(value + by * whole));
        std::memcpy(out + n - rest, v, rest);
    }
}

}  // namespace

void fat_run_bytes(uint8_t* out, uint8_t width, uint32_t first, uint32_t step, uint32_t from,
                   uint32_t n)
{
    if (n == 0)
        return;
    if (width == 2)
        run_bytes<uint16_t>(out, first, step, from, n);
    else
        run_bytes<uint32_t>(out, first, step, from, n);
}
