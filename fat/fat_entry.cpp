// The 32-byte directory entry codec and the name helpers.
#include "fat/fat_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fat/le.h"

namespace {

constexpr uint8_t CASE_LOWER_BASE = 0x08;
constexpr uint8_t CASE_LOWER_EXT = 0x10;

char lower_if(uint8_t c, bool lower)
{
    if (lower && c >= 'A' && c <= 'Z')
        c = static_cast<uint8_t>(c - 'A' + 'a');
    return static_cast<char>(c);
}

// Hands `put` the characters of an 8.3 entry's name in order, "BASE.EXT",
// each field up to its first space and lower-cased as its case flag asks,
// 0x05 first standing for 0xE5. Stops early when `put` returns false; the
// result says whether it ran to the end.
template <class Put>
bool for_each_short_name_char(const uint8_t* slot, Put put)
{
    for (size_t i = 0; i < 8 && slot[i] != ' '; ++i) {
        char c = i == 0 && slot[0] == 0x05 ? static_cast<char>(FAT_SLOT_DELETED)
                                           : lower_if(slot[i], slot[12] & CASE_LOWER_BASE);
        if (!put(c))
            return false;
    }
    if (slot[8] == ' ')
        return true;
    if (!put('.'))
        return false;
    for (size_t i = 8; i < 11 && slot[i] != ' '; ++i) {
        if (!put(lower_if(slot[i], slot[12] & CASE_LOWER_EXT)))
            return false;
    }
    return true;
}

bool same_letters(char a, char b)
{
    return fat_ascii_upper(static_cast<uint8_t>(a)) == fat_ascii_upper(static_cast<uint8_t>(b));
}

void copy_to(std::string_view from, uint8_t* to)
{
    std::copy(from.begin(), from.end(), to);
}

// A mask for the first n bytes of a word loaded from memory.
uint64_t mask_of(size_t n)
{
    std::array<uint8_t, 8> bytes{};
    std::fill_n(bytes.begin(), n, 0xFF);
    uint64_t mask;
    std::memcpy(&mask, bytes.data(), sizeof mask);
    return mask;
}

}  // namespace

bool fat_name_is_valid(const char* name)
{
    size_t length = strnlen(name, FAT_NAME_CHARS + 1);
    std::string_view n(name, length);
    auto refused = [](char c) {
        auto u = static_cast<uint8_t>(c);
        return u < 0x20 || u == 0x7F || std::strchr("\"*/:<>?\\|", c) != nullptr;
    };
    return length >= 1 && length <= FAT_NAME_CHARS && std::none_of(n.begin(), n.end(), refused) &&
           n.find_first_not_of(". ") != std::string_view::npos;
}

std::string_view fat_stored_name(const char* name)
{
    return {name, strnlen(name, FAT_NAME_CHARS)};
}

void fat_set_stored_name(fat_dirent& e, const char* name)
{
    std::string_view stored = fat_stored_name(name);
    std::copy(stored.begin(), stored.end(), e.name);
    e.name[stored.size()] = '\0';
}

// Character by character, so that most names differ at the first.
bool fat_same_stored_name(const char* stored, const char* name)
{
    for (size_t i = 0; i < FAT_NAME_CHARS; ++i) {
        if (!same_letters(stored[i], name[i]))
            return false;
        if (stored[i] == '\0')
            return true;
    }
    return true;
}

int fat_same_name(const char* a, const char* b)
{
    return a && b && fat_same_stored_name(a, b) ? 1 : 0;
}

fat_short_name fat_derive_short_name(const fat_dirent& e, unsigned tail)
{
    fat_short_name s;
    s.fill(' ');
    std::string_view name = fat_stored_name(e.name);
    if (fat_is_dot_name(name)) {
        copy_to(name, s.data());
        return s;
    }
    // fsck.fat renames an 8.3 name with a leading space or a dot in its
    // base, and an 8.3 name is read up to its first space ("Copy o~1.txt"
    // would read as "Copy.txt"): dots and spaces are left out, and a
    // leading dot starts no extension.
    name.remove_prefix(std::min(name.find_first_not_of(". "), name.size()));
    size_t dot = name.rfind('.');
    std::array<char, FAT_NAME_CHARS> chars;
    auto without_dots_and_spaces = [&chars](std::string_view part) {
        auto end = std::remove_copy_if(part.begin(), part.end(), chars.begin(),
                                       [](char c) { return c == '.' || c == ' '; });
        return std::string_view(chars.data(), static_cast<size_t>(end - chars.begin()));
    };
    if (dot != std::string_view::npos)
        copy_to(without_dots_and_spaces(name.substr(dot + 1)).substr(0, 3), s.data() + 8);
    std::string_view base = without_dots_and_spaces(name.substr(0, dot));
    if (tail != 0) {
        char digits[12];
        int n = snprintf(digits, sizeof digits, "~%u", tail);
        std::string_view suffix(digits, std::min<size_t>(static_cast<size_t>(n), 8));
        size_t keep = std::min(base.size(), 8 - suffix.size());
        copy_to(base.substr(0, keep), s.data());
        copy_to(suffix, s.data() + keep);
    } else if (base.size() <= 8) {
        copy_to(base, s.data());
    } else {
        constexpr char hex[] = "0123456789abcdef";
        copy_to(base.substr(0, 6), s.data());
        s[6] = hex[(e.first_cluster >> 4) & 0xF];
        s[7] = hex[e.first_cluster & 0xF];
    }
    if (s[0] == FAT_SLOT_DELETED)
        s[0] = 0x05;
    return s;
}

bool fat_same_short_name(const uint8_t* a, const uint8_t* b)
{
    return std::equal(a, a + 11, b, [](uint8_t x, uint8_t y) {
        return fat_ascii_upper(x) == fat_ascii_upper(y);
    });
}

void fat_slot_set_first_cluster(uint8_t* slot, uint32_t cluster)
{
    put_le16(slot + 20, static_cast<uint16_t>(cluster >> 16));
    put_le16(slot + 26, static_cast<uint16_t>(cluster));
}

void fat_slot_store_fields(uint8_t* slot, const fat_dirent& e)
{
    slot[11] = e.attributes;
    fat_slot_set_first_cluster(slot, e.first_cluster);
    put_le32(slot + 28, e.size);
}

fat_slot fat_make_short_entry(const fat_dirent& e, unsigned tail)
{
    fat_slot b{};
    fat_short_name name = fat_derive_short_name(e, tail);
    std::copy(name.begin(), name.end(), b.begin());
    fat_slot_store_fields(b.data(), e);
    return b;
}

fat_slot fat_make_long_entry(std::string_view name, unsigned seq, unsigned count, uint8_t checksum)
{
    fat_slot b;
    b.fill(0xFF);
    b[0] = static_cast<uint8_t>(seq | (seq == count ? 0x40 : 0));
    b[11] = FAT_ATTR_LONG_NAME;
    b[12] = 0;
    b[13] = checksum;
    b[26] = b[27] = 0;
    size_t index = (seq - 1) * size_t{13};
    for (uint8_t at : FAT_LFN_CHAR_POS) {
        if (index <= name.size()) {  // the name's characters, then one 0x0000
            b[at] = index < name.size() ? static_cast<uint8_t>(name[index]) : 0;
            b[at + 1] = 0;
        }
        ++index;
    }
    return b;
}

uint8_t fat_short_name_checksum(const uint8_t* name11)
{
    return fat_checksum_of(name11);
}

void fat_decode_short_name(const uint8_t* slot, uint64_t offset, fat_dirent& e)
{
    e = fat_dirent{};
    e.entry_offset = offset;
    size_t n = 0;
    for_each_short_name_char(slot, [&](char c) {
        e.name[n++] = c;
        return true;
    });
}

// A name matches a base only when each character before its first dot or
// end matches the base byte at its place.
fat_short_name_filter::fat_short_name_filter(const char* name)
{
    size_t n = 0;
    while (n < 8 && name[n] != '\0' && name[n] != '.')
        ++n;
    std::array<uint8_t, 8> key{};
    std::copy(name, name + n, key.begin());
    std::memcpy(&key_, key.data(), sizeof key_);
    mask_ = mask_of(n);
    key_ = (key_ | FAT_CASE_BITS) & mask_;
}

// The stored name is at most 12 characters, so its first 31 are all of it.
bool fat_short_name_is_decoded(const uint8_t* slot, const char* name)
{
    size_t n = 0;
    bool ended = false;  // a decoded 0 ends the name as a NUL would
    bool whole = for_each_short_name_char(slot, [&](char c) {
        if (!same_letters(name[n], c))
            return false;
        ++n;
        ended = c == '\0';
        return !ended;
    });
    return ended || (whole && name[n] == '\0');
}

namespace {

// The value of two hex digits in either case; -1 when they are not.
int hex_byte(const uint8_t* p)
{
    auto digit = [](uint8_t c) {
        c = fat_ascii_upper(c);
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    int high = digit(p[0]), low = digit(p[1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The N of a "~N" that ends the base of a stored 8.3 name; 0 when none.
unsigned tail_of(const uint8_t* slot)
{
    // Spaces may stand inside a base ("Copy o~1"): only trailing ones pad it.
    size_t end = 8;
    while (end > 0 && slot[end - 1] == ' ')
        --end;
    size_t i = end;
    while (i > 0 && slot[i - 1] >= '0' && slot[i - 1] <= '9')
        --i;
    if (i == end || i == 0 || slot[i - 1] != '~')
        return 0;
    unsigned n = 0;
    for (; i < end; ++i)  // at most 7 digits
        n = n * 10 + (slot[i] - '0');
    return n;
}

}  // namespace

fat_short_name_picker::fat_short_name_picker(const char* name)
{
    fat_set_stored_name(probe_, name);
    std::string_view stored = fat_stored_name(name);
    size_t last_dot = stored.rfind('.');
    drops_characters_ =
        stored.find(' ') != std::string_view::npos ||
        (last_dot != std::string_view::npos && (last_dot == 0 || stored.find('.') != last_dot));
    derived_ = fat_derive_short_name(probe_);
    probe_.first_cluster = 0xFF;
    follows_cluster_ = fat_derive_short_name(probe_) != derived_;
    // Forms that follow the cluster differ in base bytes 6 and 7.
    derived_mask_ = follows_cluster_ ? mask_of(6) : mask_of(8);
    derived_key_ = fat_folded_base(derived_.data()) & derived_mask_;
    derived_extension_ = fat_folded_extension(derived_.data());
}

void fat_short_name_picker::mark_tail(unsigned n)
{
    size_t word = n / 64;
    while (tail_words_used_ <= word)
        tail_words_[tail_words_used_++] = 0;
    tail_words_[word] |= uint64_t{1} << (n % 64);
}

bool fat_short_name_picker::tail_is_taken(unsigned n) const
{
    size_t word = n / 64;
    return word < tail_words_used_ && ((tail_words_[word] >> (n % 64)) & 1) != 0;
}

void fat_short_name_picker::learn(const uint8_t* slot)
{
    // The derived form with any cluster differs from derived_ in bytes 6
    // and 7 only, the cluster's hex digits.
    if (follows_cluster_) {
        fat_short_name s;
        std::copy(slot, slot + s.size(), s.begin());
        int cluster = hex_byte(slot + 6);
        s[6] = derived_[6];
        s[7] = derived_[7];
        if (cluster >= 0 && fat_same_short_name(s.data(), derived_.data()))
            cluster_taken_.set(static_cast<size_t>(cluster));
    } else if (fat_same_short_name(slot, derived_.data())) {
        derived_taken_ = true;
    }
    unsigned n = tail_of(slot);
    if (n >= 1 && n <= MAX_TAIL &&
        fat_same_short_name(fat_derive_short_name(probe_, n).data(), slot))
        mark_tail(n);
}

unsigned fat_short_name_picker::tail(uint32_t first_cluster) const
{
    if (!drops_characters_ &&
        !(follows_cluster_ ? cluster_taken_.test(first_cluster & 0xFF) : derived_taken_))
        return 0;
    unsigned n = 1;
    while (n < MAX_TAIL && tail_is_taken(n))
        ++n;
    return n;
}
