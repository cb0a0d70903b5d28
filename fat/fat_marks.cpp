// The marks of a volume in use, as other systems read and write them: the
// dirty flag of the boot sector (set by the Linux driver while mounted,
// reported by fsck.fat) and the clean-shutdown bit of FAT entry 1 (Windows).
#include <array>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"

namespace {

constexpr uint8_t BOOT_DIRTY_BIT = 0x01;
constexpr uint64_t BOOT_STATE_AT_FAT16 = 0x25;
constexpr uint64_t BOOT_STATE_AT_FAT32 = 0x41;
constexpr uint32_t CLEAN_BIT_FAT16 = 0x8000;
constexpr uint32_t CLEAN_BIT_FAT32 = 0x08000000;

uint64_t boot_state_offset(const fat_volume* vol)
{
    return uint64_t{vol->part->offset} * 512 +
           (fat_is_fat32(vol) ? BOOT_STATE_AT_FAT32 : BOOT_STATE_AT_FAT16);
}

uint32_t clean_bit(const fat_volume* vol)
{
    return fat_is_fat32(vol) ? CLEAN_BIT_FAT32 : CLEAN_BIT_FAT16;
}

// The marks as the card holds them: the boot sector's state byte and FAT
// entry 1 of the first FAT, its reserved top bits included.
struct marks {
    uint8_t state;
    uint32_t entry1;
};

bool read_marks(const fat_volume* vol, marks& m)
{
    std::array<uint8_t, 4> entry{};
    const auto width = static_cast<uint16_t>(vol->ops->width);
    if (!vol->part->read(boot_state_offset(vol), &m.state, 1) ||
        !vol->part->read(fat_entry_offset(vol, 1), entry.data(), width))
        return false;
    m.entry1 = width == 2 ? get_le16(entry.data()) : get_le32(entry.data());
    return true;
}

bool is_marked(const fat_volume* vol, const marks& m)
{
    return (m.state & BOOT_DIRTY_BIT) != 0 || (m.entry1 & clean_bit(vol)) == 0;
}

// Writes both marks: entry 1 to every copy, the first FAT last.
bool write_marks(const fat_volume* vol, const marks& m)
{
    std::array<uint8_t, 4> entry{};
    const auto width = static_cast<uint16_t>(vol->ops->width);
    if (width == 2)
        put_le16(entry.data(), static_cast<uint16_t>(m.entry1));
    else
        put_le32(entry.data(), m.entry1);
    if (!vol->part->write(boot_state_offset(vol), &m.state, 1))
        return false;
    for (unsigned k = 1; k <= vol->fat_copies; ++k) {
        uint64_t copy = (k % vol->fat_copies) * vol->fat_copy_bytes;
        if (!vol->part->write(copy + fat_entry_offset(vol, 1), entry.data(), width))
            return false;
    }
    return true;
}

}  // namespace

int fat_volume_marked(const fat_volume* vol)
{
    marks m{};
    if (!vol || !vol->part || !read_marks(vol, m))
        return 0;
    return is_marked(vol, m) ? 1 : 0;
}

int fat_volume_mark(fat_volume* vol)
{
    marks m{};
    if (!vol || !vol->part || !read_marks(vol, m))
        return 0;
    marks set{static_cast<uint8_t>(m.state | BOOT_DIRTY_BIT), m.entry1 & ~clean_bit(vol)};
    if (set.state != m.state || set.entry1 != m.entry1) {
        part_enter_phase(vol->part, write_phase::allocate);
        if (!write_marks(vol, set))
            return 0;
        if (vol->part->barrier && !vol->part->barrier())
            return 0;
    }
    vol->clear_marks = true;
    return 1;
}

bool fat_clear_marks(fat_volume* vol)
{
    marks m{};
    if (!read_marks(vol, m))
        return false;
    marks clean{static_cast<uint8_t>(m.state & ~BOOT_DIRTY_BIT), m.entry1 | clean_bit(vol)};
    part_enter_phase(vol->part, write_phase::summary);
    return write_marks(vol, clean);
}
