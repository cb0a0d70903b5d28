// The hashes of names that the directory index holds.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "fat/fat_dir_index_state.h"
#include "fat/fat_entry.h"

namespace {

constexpr uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;

// One word of a name, its bytes past `bytes` cleared, folded to upper case
// (a-z only: bytes over 0x7F stay as they are) into the hash.
uint64_t hash_word(uint64_t h, uint64_t w, size_t bytes)
{
    if (bytes < 8)
        w &= ~uint64_t{0} >> (64 - 8 * bytes);  // little-endian: the first bytes
    uint64_t t = w & ~HIGHS;
    w ^= ((t + ONES * (0x80 - 'a')) & ~(t + ONES * (0x80 - 'z' - 1)) & ~w & HIGHS) >> 2;
    return (h ^ w) * 0xFF51AFD7ED558CCDu;
}

uint32_t hash_end(uint64_t h, size_t n)
{
    h = (h ^ n) * 0xFF51AFD7ED558CCDu;
    // The product's high half depends on every byte.
    auto x = static_cast<uint32_t>(h >> 32);
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    return x ^ (x >> 12);
}

constexpr uint64_t HASH_START = 0x9E3779B97F4A7C15u;

// Bytes [0, n) of a name, n at most 31, hashed eight at a time. `name` is
// readable up to n rounded up to eight.
uint32_t hash_padded(const uint8_t* name, size_t n)
{
    uint64_t h = HASH_START;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t w;
        std::memcpy(&w, name + i, sizeof w);
        h = hash_word(h, w, n - i);
    }
    return hash_end(h, n);
}

}  // namespace

uint32_t dir_index_name_hash(std::string_view name)
{
    name = name.substr(0, FAT_NAME_CHARS);
    uint8_t b[32] = {};
    size_t n = std::min(name.size(), name.find('\0'));
    std::memcpy(b, name.data(), n);
    return hash_padded(b, n);
}

uint32_t dir_index_name_hash(const char (&name)[32])
{
    // As hash_padded over the name up to its NUL, found as it goes.
    uint64_t h = HASH_START;
    for (size_t i = 0;; i += 8) {
        uint64_t w;
        std::memcpy(&w, name + i, sizeof w);
        uint64_t zero = (w - ONES) & ~w & HIGHS;  // exact at its lowest byte
        size_t k = zero ? static_cast<size_t>(std::countr_zero(zero)) / 8 : 8;
        k = std::min(k, FAT_NAME_CHARS - i);
        if (k > 0)
            h = hash_word(h, w, k);
        if (k < 8)
            return hash_end(h, i + k);
    }
}

namespace {

// The index of the first byte equal to c in w's bytes, first byte first;
// 8 when none is.
size_t first_byte(uint64_t w, uint8_t c)
{
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    uint64_t x = w ^ (ones * c);
    uint64_t found = (x - ones) & ~x & highs;  // exact at its lowest byte
    return found ? static_cast<size_t>(std::countr_zero(found)) / 8 : 8;
}

}  // namespace

// The 8.3 name as fat_decode_short_name reads it: the base up to its first
// space, a dot and the extension up to its first; a NUL ends it.
uint32_t dir_index_short_hash(const uint8_t* short_slot)
{
    uint8_t name[16] = {};
    uint64_t base;
    std::memcpy(&base, short_slot, sizeof base);
    std::memcpy(name, &base, sizeof base);
    size_t n = first_byte(base, ' ');
    if (short_slot[0] == 0x05)
        name[0] = FAT_SLOT_DELETED;
    if (short_slot[8] != ' ') {
        size_t ext = short_slot[9] == ' ' ? 1 : short_slot[10] == ' ' ? 2 : 3;
        name[n] = '.';
        std::memcpy(name + n + 1, short_slot + 8, ext);
        n += 1 + ext;
    }
    uint64_t low, high = 0;
    std::memcpy(&low, name, sizeof low);
    if (n > 8)
        std::memcpy(&high, name + 8, sizeof high);
    size_t nul = first_byte(low, 0);
    if (nul == 8 && n > 8)
        nul = 8 + first_byte(high, 0);
    return hash_padded(name, std::min(n, nul));
}
