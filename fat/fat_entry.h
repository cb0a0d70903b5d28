// Internal to the FAT library: the 32-byte directory entry, short and long,
// as it lies on the card, and the name rules every directory operation
// shares. Pure byte work: nothing here reaches the device.
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fat/fat.h"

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

// A name in the form it is stored: cut to FAT_NAME_CHARS.
std::string_view fat_stored_name(const char* name);
void fat_set_stored_name(fat_dirent& e, const char* name);
// Names are stored cut, so they are compared in that form, and, as FAT
// compares them, without regard to the case of ASCII letters.
bool fat_same_stored_name(const char* stored, const char* name);

// A short entry's first cluster: high word at byte 20, low word at 26.
uint32_t fat_slot_first_cluster(const uint8_t* slot);
void fat_slot_set_first_cluster(uint8_t* slot, uint32_t cluster);
// The fields a short entry shares with a fat_dirent besides the name:
// attributes, first cluster and size.
void fat_slot_load_fields(const uint8_t* slot, fat_dirent& e);
void fat_slot_store_fields(uint8_t* slot, const fat_dirent& e);

// The 11 name bytes of a short entry.
using fat_short_name = std::array<uint8_t, 11>;
// The 8.3 name written for `e`, derived from its name: base and extension
// split at the last dot, extension cut to 3, a base over 8 characters cut
// to 6 and followed by the low byte of the first cluster in hex. A tail N
// other than 0 makes it unique: the base cut so that "~N" ends it.
fat_short_name fat_derive_short_name(const fat_dirent& e, unsigned tail = 0);
// Two stored 8.3 names that name the same file: equal but for ASCII case.
bool fat_same_short_name(const uint8_t* a, const uint8_t* b);
// Short entry for `e`: its 8.3 name derived from e's name, then its fields.
fat_slot fat_make_short_entry(const fat_dirent& e, unsigned tail = 0);
// Long entry `seq` (1 = the name's first 13 characters) of `count`.
fat_slot fat_make_long_entry(std::string_view name, unsigned seq, unsigned count,
                             uint8_t checksum);

// Clears `e` and gives it the 8.3 name of a short entry, as read, and its offset.
void fat_decode_short_name(const uint8_t* slot, uint64_t offset, fat_dirent& e);
// Whether fat_decode_short_name gives this slot a name equal to `name` in
// its first 31 characters without regard to ASCII case, found without
// decoding.
bool fat_short_name_is(const uint8_t* slot, const char* name);
// Puts the low bytes of a long entry's 13 characters at their place in e's
// name. Characters beyond the 31st are dropped; the part ends at its NUL.
void fat_take_long_part(const uint8_t* slot, fat_dirent& e);

// Learns from the short entries of a directory which 8.3 forms of one new
// name are taken, so that the name gets one no other entry has.
class fat_short_name_picker {
public:
    explicit fat_short_name_picker(const char* name);
    // Every slot of the directory, in any order.
    void slot(const uint8_t* slot);
    // The tail for fat_derive_short_name when the entry gets this first
    // cluster: 0 while the derived form is free, else the lowest free N.
    unsigned tail(uint32_t first_cluster) const;

private:
    // A directory holds at most 65,536 slots, so one of these tails is free.
    static constexpr unsigned MAX_TAIL = 65536;

    fat_dirent probe_{};
    fat_short_name derived_{};      // with first cluster 0
    bool follows_cluster_ = false;  // the derived form ends in the cluster's hex digits
    bool derived_taken_ = false;
    std::bitset<256> cluster_taken_;  // by the low byte of the first cluster
    std::bitset<MAX_TAIL + 1> tail_taken_;
};
