// The marks of a volume in use, as other systems read and write them: the
// dirty flag of the boot sector (set by the Linux driver while mounted,
// reported by fsck.fat) and the clean-shutdown bit of FAT entry 1 (Windows).
#include <array>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"
#include "fat/le.h"

namespace {

constexpr uint8_t BOOT_DIRTY_BIT = 0x01;
constexpr uint64_t BOOT_STATE_AT_FAT16 = 0x25;
constexpr uint64_t BOOT_STATE_AT_FAT32 = 0x41;
constexpr uint32_t CLEAN_BIT_FAT16 = 0x8000;
constexpr uint32_t CLEAN_BIT_FAT32 = 0x08000000;

uint64_t volume_start(const fat_volume* vol)
{
    return uint64_t{vol->part->offset} * 512;
}

uint32_t clean_bit(const fat_volume* vol)
{
    return fat_is_fat32(vol) ? CLEAN_BIT_FAT32 : CLEAN_BIT_FAT16;
}

// The boot sector's state byte, and on FAT32 its copy's: fsck.fat compares
// the boot sector with its copy, so the copy carries the flag too. 0 for a
// copy the boot sector names nowhere usable.
std::array<uint64_t, 2> state_offsets(const fat_volume* vol)
{
    if (!fat_is_fat32(vol))
        return {volume_start(vol) + BOOT_STATE_AT_FAT16, 0};
    std::array<uint8_t, 2> copy{};
    std::array<uint8_t, 2> reserved{};
    uint64_t at = volume_start(vol) + BOOT_STATE_AT_FAT32;
    if (!vol->part->read(volume_start(vol) + 50, copy.data(), 2) ||
        !vol->part->read(volume_start(vol) + 14, reserved.data(), 2))
        return {at, 0};
    uint16_t sector = get_le16(copy.data());
    if (sector == 0 || sector >= get_le16(reserved.data()))
        return {at, 0};
    return {at, at + uint64_t{sector} * vol->bytes_per_sector};
}

// Entry 1 of the first FAT, its reserved top bits included.
bool read_entry1(const fat_volume* vol, uint32_t& value)
{
    std::array<uint8_t, 4> entry{};
    const auto width = static_cast<uint16_t>(vol->ops->width);
    if (!vol->part->read(fat_entry_offset(vol, 1), entry.data(), width))
        return false;
    value = width == 2 ? get_le16(entry.data()) : get_le32(entry.data());
    return true;
}

// Sets or clears the dirty flag where it is not so already: 1 when
// written, 0 when there was nothing to write, -1 for a failure.
int put_dirty_flag(const fat_volume* vol, bool dirty)
{
    int wrote = 0;
    for (uint64_t at : state_offsets(vol)) {
        uint8_t state = 0;
        if (at == 0)
            continue;
        if (!vol->part->read(at, &state, 1))
            return -1;
        auto want = static_cast<uint8_t>(dirty ? state | BOOT_DIRTY_BIT : state & ~BOOT_DIRTY_BIT);
        if (want == state)
            continue;
        if (!fat_write(vol->part, at, &want, 1))
            return -1;
        wrote = 1;
    }
    return wrote;
}

// The same for the clean-shutdown bit, in every FAT copy, the first last.
int put_clean_bit(const fat_volume* vol, bool clean)
{
    uint32_t value = 0;
    if (!read_entry1(vol, value))
        return -1;
    uint32_t want = clean ? value | clean_bit(vol) : value & ~clean_bit(vol);
    if (want == value)
        return 0;
    std::array<uint8_t, 4> entry{};
    const auto width = static_cast<uint16_t>(vol->ops->width);
    if (width == 2)
        put_le16(entry.data(), static_cast<uint16_t>(want));
    else
        put_le32(entry.data(), want);
    for (unsigned k = 1; k <= vol->fat_copies; ++k) {
        uint64_t copy = (k % vol->fat_copies) * vol->fat_copy_bytes;
        if (!fat_write(vol->part, copy + fat_entry_offset(vol, 1), entry.data(), width))
            return -1;
    }
    return 1;
}

}  // namespace

int fat_volume_marked(const fat_volume* vol)
{
    uint8_t state = 0;
    uint32_t entry1 = 0;
    if (!vol || !vol->part || !vol->part->read(state_offsets(vol)[0], &state, 1) ||
        !read_entry1(vol, entry1))
        return 0;
    return (state & BOOT_DIRTY_BIT) != 0 || (entry1 & clean_bit(vol)) == 0 ? 1 : 0;
}

int fat_volume_mark(fat_volume* vol)
{
    if (!vol || !vol->part)
        return 0;
    part_enter_phase(vol->part, write_phase::allocate);
    int flag = put_dirty_flag(vol, true);
    int bit = flag < 0 ? -1 : put_clean_bit(vol, false);
    if (bit < 0)
        return 0;
    if ((flag > 0 || bit > 0) && vol->part->barrier && !vol->part->barrier())
        return 0;
    vol->clear_marks = true;
    return 1;
}

bool fat_clear_marks(fat_volume* vol)
{
    part_enter_phase(vol->part, write_phase::summary);
    return put_dirty_flag(vol, false) >= 0 && put_clean_bit(vol, true) >= 0;
}
