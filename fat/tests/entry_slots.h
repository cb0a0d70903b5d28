// Crafted 32-byte directory slots for the directory tests.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fat/le.h"

namespace entry_slots {

using slot = std::array<uint8_t, 32>;

// An 8.3 entry; name11 is the 11 name bytes as stored.
inline slot short_slot(std::string_view name11, uint8_t attributes = 0x20, uint8_t case_flags = 0,
                       uint32_t cluster = 0, uint32_t size = 0)
{
    slot s{};
    std::memcpy(s.data(), name11.data(), 11);
    s[11] = attributes;
    s[12] = case_flags;
    put_le16(&s[20], static_cast<uint16_t>(cluster >> 16));
    put_le16(&s[26], static_cast<uint16_t>(cluster));
    put_le32(&s[28], size);
    return s;
}

// A long entry holding `part` (at most 13 characters), then 0x0000 and
// 0xFFFF fill.
inline slot long_slot(uint8_t sequence, uint8_t checksum, std::string_view part)
{
    static constexpr int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    slot s;
    s.fill(0xFF);
    s[0] = sequence;
    s[11] = 0x0F;
    s[12] = 0;
    s[13] = checksum;
    s[26] = s[27] = 0;
    for (size_t i = 0; i < 13; ++i) {
        if (i <= part.size()) {
            s[pos[i]] = i < part.size() ? static_cast<uint8_t>(part[i]) : 0;
            s[pos[i] + 1] = 0;
        }
    }
    return s;
}

// The long entries of `name` for a short entry with this checksum, in disk
// order (highest sequence first).
inline std::vector<slot> long_slots(std::string_view name, uint8_t checksum)
{
    std::vector<slot> out;
    size_t count = (name.size() + 12) / 13;
    for (size_t seq = count; seq >= 1; --seq) {
        std::string_view part = name.substr((seq - 1) * 13, 13);
        out.push_back(
            long_slot(static_cast<uint8_t>(seq | (seq == count ? 0x40 : 0)), checksum, part));
    }
    return out;
}

}  // namespace entry_slots
