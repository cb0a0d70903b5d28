// Names: made as users make them, compared as the library compares them,
// shown as mtools shows them, quoted in failure messages.
#pragma once
#include <cstdint>
#include <string>

#include "test_support/fat_model.h"

namespace fat_model {

uint8_t upper(uint8_t c);  // ASCII only
// Each ASCII letter's case flipped or not, at random.
std::string case_variant(rng& r, std::string s);
bool same_ascii_case_blind(const std::string& a, const std::string& b);
// Names as the library compares them: ASCII case ignored, both cut to 31.
bool same_name(const std::string& a, const std::string& b);
void append_utf8(std::string& s, uint32_t u);
std::string latin1_to_utf8(const std::string& s);
// In double quotes, bytes outside printable ASCII written %XX.
std::string hex(const std::string& s);

}  // namespace fat_model
