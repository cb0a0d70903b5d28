// Internal to the FAT library: the 32-byte directory entry, short and long,
// as it lies on the card, and the name rules every directory operation
// shares. Pure byte work: nothing here reaches the device.
#pragma once
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fat/fat.h"
#include "fat/le.h"

constexpr uint32_t FAT_SLOT_BYTES = 32;
constexpr uint8_t FAT_SLOT_DELETED = 0xE5;
// Longest entry set ever walked: 63 long entries (6-bit sequence) and the
// short entry. Bounds walks over crafted directories.
constexpr unsigned FAT_MAX_SET_SLOTS = 64;
// Longest name a fat_dirent holds; longer names are stored cut to it.
constexpr size_t FAT_NAME_CHARS = sizeof(fat_dirent::name) - 1;

using fat_slot = std::array<uint8_t, FAT_SLOT_BYTES>;

constexpr bool fat_slot_is_free(uint8_t first_byte)
{
    return first_byte == 0x00 || first_byte == FAT_SLOT_DELETED;
}

constexpr bool fat_is_directory(const fat_dirent& e)
{
    return (e.attributes & FAT_ATTR_DIRECTORY) != 0;
}

// "." and "..": a short entry alone, never deleted or moved.
constexpr bool fat_is_dot_name(std::string_view name)
{
    return name == "." || name == "..";
}

// Whether a new entry may take this name: 1 to FAT_NAME_CHARS characters,
// none below 0x20, 0x7F or one of " * / : < > ? \ |, and not made of dots
// and spaces alone. A longer name would be stored cut, and so could name
// another file; the others no path or FAT tool could reach.
bool fat_name_is_valid(const char* name);

// A name in the form it is stored: cut to FAT_NAME_CHARS.
std::string_view fat_stored_name(const char* name);
void fat_set_stored_name(fat_dirent& e, const char* name);
// Names are stored cut, so they are compared in that form, and, as FAT
// compares them, without regard to the case of ASCII letters.
bool fat_same_stored_name(const char* stored, const char* name);

constexpr uint8_t fat_ascii_upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// The 8 base bytes of a short entry as one word, each with its 0x20 bit set:
// bytes equal but for ASCII case are then equal, so words that differ
// cannot name the same file.
constexpr uint64_t FAT_CASE_BITS = 0x2020202020202020;
inline uint64_t fat_folded_base(const uint8_t* slot)
{
    uint64_t word;
    std::memcpy(&word, slot, sizeof word);
    return word | FAT_CASE_BITS;
}

// The 3 extension bytes of a short entry, folded as fat_folded_base does.
inline uint32_t fat_folded_extension(const uint8_t* slot)
{
    return (get_le32(slot + 8) & 0xFFFFFF) | 0x202020;  // byte 11 is the attributes
}

// Byte positions of the 13 characters of a long entry (low byte of each).
constexpr std::array<uint8_t, 13> FAT_LFN_CHAR_POS{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The functions below run for every slot of every directory walk: they are
// defined here so that the walk inlines them.

// A short entry's first cluster: high word at byte 20, low word at 26.
inline uint32_t fat_slot_first_cluster(const uint8_t* slot)
{
    return (uint32_t{get_le16(slot + 20)} << 16) | get_le16(slot + 26);
}
void fat_slot_set_first_cluster(uint8_t* slot, uint32_t cluster);
// The fields a short entry shares with a fat_dirent besides the name:
// attributes, first cluster and size.
inline void fat_slot_load_fields(const uint8_t* slot, fat_dirent& e)
{
    e.attributes = slot[11];
    e.first_cluster = fat_slot_first_cluster(slot);
    e.size = get_le32(slot + 28);
}
void fat_slot_store_fields(uint8_t* slot, const fat_dirent& e);

// fat_short_name_checksum.
inline uint8_t fat_checksum_of(const uint8_t* name11)
{
    // Rotate right by one, add the byte: one rotation an instruction.
    uint8_t sum = 0;
#pragma GCC unroll 11
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(std::rotr(sum, 1) + name11[i]);
    return sum;
}

// The 11 name bytes of a short entry.
using fat_short_name = std::array<uint8_t, 11>;
// The 8.3 name written for `e`, derived from its name: leading dots and
// spaces dropped, base and extension split at the last dot, both without
// dots and spaces, extension cut to 3, a base over 8 characters cut to 6
// and followed by the low byte of the first cluster in hex. A tail N
// other than 0 makes it unique: the base cut so that "~N" ends it.
fat_short_name fat_derive_short_name(const fat_dirent& e, unsigned tail = 0);
// Two stored 8.3 names that name the same file: equal but for ASCII case.
bool fat_same_short_name(const uint8_t* a, const uint8_t* b);
// Short entry for `e`: its 8.3 name derived from e's name, then its fields.
fat_slot fat_make_short_entry(const fat_dirent& e, unsigned tail = 0);
// Long entry `seq` (1 = the name's first 13 characters) of `count`.
fat_slot fat_make_long_entry(std::string_view name, unsigned seq, unsigned count, uint8_t checksum);

// Clears `e` and gives it the 8.3 name of a short entry, as read, and its offset.
void fat_decode_short_name(const uint8_t* slot, uint64_t offset, fat_dirent& e);
bool fat_short_name_is_decoded(const uint8_t* slot, const char* name);
// A test that tells most short entries that cannot carry one name from the
// rest in a few instructions: their base bytes before the name's first dot
// or end must match the name's characters.
class fat_short_name_filter {
public:
    explicit fat_short_name_filter(const char* name);
    // False only when fat_short_name_is(slot, name) is false.
    bool may_carry(const uint8_t* slot) const
    {
        return slot[0] == 0x05 || (fat_folded_base(slot) & mask_) == key_;
    }

private:
    uint64_t key_ = 0;
    uint64_t mask_ = 0;
};
// Whether fat_decode_short_name gives this slot a name equal to `name` in
// its first 31 characters without regard to ASCII case, found without
// decoding. A base that does not start with a space gives the first
// character, so most names are told apart by it alone.
inline bool fat_short_name_is(const uint8_t* slot, const char* name)
{
    uint8_t first = slot[0] == 0x05 ? FAT_SLOT_DELETED : slot[0];
    if (first != ' ' && fat_ascii_upper(first) != fat_ascii_upper(static_cast<uint8_t>(name[0])))
        return false;
    return fat_short_name_is_decoded(slot, name);
}
// Whether an entry answers to `name`: the 8.3 name of its short slot, or its
// long name, is `name` without regard to ASCII case. `filter` is `name`'s;
// `long_name_is(name)` compares the long name in the form the caller holds.
template <class LongNameIs>
bool fat_entry_answers_to(const char* name, const fat_short_name_filter& filter,
                          const uint8_t* short_slot, LongNameIs long_name_is)
{
    return (filter.may_carry(short_slot) && fat_short_name_is(short_slot, name)) ||
           long_name_is(name);
}
// The same for an entry as read: its name is the long name, or else the
// 8.3 name.
inline bool fat_entry_answers_to(const char* name, const fat_short_name_filter& filter,
                                 const uint8_t* short_slot, const fat_dirent& e)
{
    return fat_entry_answers_to(name, filter, short_slot,
                                [&e](const char* n) { return fat_same_stored_name(e.name, n); });
}
// Puts the low bytes of a long entry's 13 characters at their place in e's
// name. Characters beyond the 31st are dropped; the part ends at its NUL.
inline void fat_take_long_part(const uint8_t* slot, fat_dirent& e)
{
    unsigned seq = slot[0] & 0x3F;
    if (seq == 0)
        return;
    size_t pos = (seq - 1) * size_t{13};
    if (pos + FAT_LFN_CHAR_POS.size() <= FAT_NAME_CHARS) {  // the part fits whole
        for (uint8_t at : FAT_LFN_CHAR_POS) {
            e.name[pos++] = static_cast<char>(slot[at]);
            if (slot[at] == 0)
                return;
        }
        return;
    }
    for (uint8_t at : FAT_LFN_CHAR_POS) {
        if (pos >= FAT_NAME_CHARS)
            return;
        e.name[pos++] = static_cast<char>(slot[at]);
        if (slot[at] == 0)
            return;
    }
}

// Learns from the short entries of a directory which 8.3 forms of one new
// name are taken, so that the name gets one no other entry has.
class fat_short_name_picker {
public:
    explicit fat_short_name_picker(const char* name);
    // Every slot of the directory, in any order. Only short entries whose
    // base could be the derived form's, or holds a '~', can take a form.
    void slot(const uint8_t* slot)
    {
        // Every form of the name has its extension: most entries are told
        // apart by it alone.
        if (fat_folded_extension(slot) != derived_extension_ || fat_slot_is_free(slot[0]) ||
            slot[11] == FAT_ATTR_LONG_NAME)
            return;
        uint64_t base = fat_folded_base(slot);
        constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        uint64_t tilde = base ^ (ones * '~');  // a zero byte where base has '~' (or '^')
        if ((base & derived_mask_) == derived_key_ || ((tilde - ones) & ~tilde & highs) != 0)
            learn(slot);
    }
    void slots(const uint8_t* slots, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            slot(slots + i * FAT_SLOT_BYTES);
    }
    // The tail for fat_derive_short_name when the entry gets this first
    // cluster: 0 while the derived form is free, else the lowest free N. A
    // name whose derived form leaves out characters always gets a tail, so
    // that the form ("Copyofa.txt" for "Copy of a.txt") is no one's name.
    unsigned tail(uint32_t first_cluster) const;
    // What tail() decides from, for a caller that knows the taken forms
    // another way: whether a tail is always given, and the name's 8.3 form
    // with this first cluster and tail (0: none).
    bool always_tailed() const { return drops_characters_; }
    fat_short_name form(uint32_t first_cluster, unsigned tail) const
    {
        fat_dirent probe = probe_;
        probe.first_cluster = first_cluster;
        return fat_derive_short_name(probe, tail);
    }
    // A directory holds at most 65,536 slots, so one of these tails is free.
    static constexpr unsigned MAX_TAIL = 65536;

private:
    static constexpr size_t TAIL_WORDS = MAX_TAIL / 64 + 1;

    void learn(const uint8_t* slot);
    void mark_tail(unsigned n);
    bool tail_is_taken(unsigned n) const;

    fat_dirent probe_{};
    // The base bytes every derived form shares, folded as fat_folded_base
    // does, and their mask.
    uint64_t derived_key_ = 0;
    uint64_t derived_mask_ = 0;
    uint32_t derived_extension_ = 0;  // folded as fat_folded_extension does
    fat_short_name derived_{};        // with first cluster 0
    bool follows_cluster_ = false;    // the derived form ends in the cluster's hex digits
    bool derived_taken_ = false;
    bool drops_characters_ = false;
    std::bitset<256> cluster_taken_;  // by the low byte of the first cluster
    // Tails taken, one bit each. Only the first tail_words_used_ words are
    // cleared: a picker is made for every new name, and nearly always no
    // tail, or a low one, is taken.
    std::array<uint64_t, TAIL_WORDS> tail_words_;
    size_t tail_words_used_ = 0;
};
