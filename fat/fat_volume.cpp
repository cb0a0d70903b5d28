// Volume mount and layout.
#include <array>
#include <cstdio>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_print.h"
#include "fat/fat_status.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"
#include "fat/le.h"

namespace {

// Mounts one FAT16 or FAT32 volume at a time, turning the boot sector's geometry into byte offsets
// on the card. fat_mount resets this single object, stores the part handle in it and has
// fat_read_header check the fields and fill in the layout. A non-null part marks the object as
// taken, so another mount fails until fat_unmount clears it. Free-space figures stay in memory
// while mounted and are written back at unmount if they changed.
fat_volume the_volume;

// Boot-sector parameter fields, as read from bytes 11 to 47 (offsets below
// are from byte 11).
struct boot_fields {
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t fat_count;
    uint16_t root_entries;
    uint16_t total_sectors16;
    uint16_t fat_sectors16;
    uint32_t total_sectors32;
    uint32_t fat_sectors32;
    uint32_t root_cluster;
};

constexpr uint64_t BOOT_FIELDS_AT = 11;
constexpr uint16_t BOOT_FIELDS_SIZE = 37;

boot_fields decode(const uint8_t* b)
{
    return {.bytes_per_sector = get_le16(b + 0),
            .sectors_per_cluster = b[2],
            .reserved_sectors = get_le16(b + 3),
            .fat_count = b[5],
            .root_entries = get_le16(b + 6),
            .total_sectors16 = get_le16(b + 8),
            .fat_sectors16 = get_le16(b + 11),
            .total_sectors32 = get_le32(b + 21),
            .fat_sectors32 = get_le32(b + 25),
            .root_cluster = get_le32(b + 33)};
}

void print_fields(const boot_fields& f)
{
    printf(
        "byter per sector:%d\nreserved sector:%d\nsectors per cluster:%d\nfat copy:%d\n"
        "max root entry:%d\nsector cnt 16:%d\nsector per fat :%d\nsector count:%d\n"
        "sectors per fat32:%d\ncluster root dir:%d\n",
        f.bytes_per_sector, f.reserved_sectors, f.sectors_per_cluster, f.fat_count, f.root_entries,
        f.total_sectors16, f.fat_sectors16, fat_print_value(f.total_sectors32),
        fat_print_value(f.fat_sectors32), fat_print_value(f.root_cluster));
}

// A boot sector that describes no volume this library mounts.
fat_status refuse(const char* marker)
{
    puts(marker);
    return fat_status::corrupt;
}

// FAT32 FS-information sector: its sector number is boot-sector field 48.
// Used only when its three signatures are right and its free count is
// believable; otherwise nothing is tracked and the sector is left alone
// (ok all the same). io_error when a read fails.
fat_status read_fsinfo(fat_volume& vol, uint64_t volume_start, const boot_fields& f,
                       uint32_t data_clusters)
{
    part_handle* part = vol.part;
    std::array<uint8_t, 2> field;
    if (!part->read(volume_start + 48, field.data(), field.size()))
        return fat_status::io_error;
    uint16_t sector = get_le16(field.data());
    if (sector == 0 || sector >= f.reserved_sectors)
        return fat_status::ok;
    uint64_t at = volume_start + uint64_t{sector} * f.bytes_per_sector;
    std::array<uint8_t, 512> s;
    if (!part->read(at, s.data(), s.size()))
        return fat_status::io_error;
    if (get_le32(&s[0]) != 0x41615252 || get_le32(&s[484]) != 0x61417272 ||
        get_le32(&s[508]) != 0xAA550000)
        return fat_status::ok;
    uint32_t free_count = get_le32(&s[488]);
    if (free_count > data_clusters)
        return fat_status::ok;
    vol.fsinfo_offset = at;
    vol.fsinfo_free = free_count;
    vol.fsinfo_next_free = get_le32(&s[492]);
    return fat_status::ok;
}

// ok: the layout is filled in. io_error when the boot sector cannot be
// read; corrupt for one that describes no volume mounted here (FAT12's too).
fat_status fat_read_header(fat_volume& vol)
{
    part_handle* part = vol.part;
    uint64_t volume_start = uint64_t{part->offset} * 512;
    printf("read pos:%d offset:%d\n", fat_print_value(part->offset), fat_print_value(volume_start));
    std::array<uint8_t, BOOT_FIELDS_SIZE> bytes;
    if (!part->read(volume_start + BOOT_FIELDS_AT, bytes.data(), BOOT_FIELDS_SIZE)) {
        puts("33");
        return fat_status::io_error;
    }
    boot_fields f = decode(bytes.data());
    print_fields(f);

    uint32_t total = f.total_sectors32 ? f.total_sectors32 : f.total_sectors16;
    if (total == 0)
        return refuse("4");
    uint32_t fat_sectors = f.fat_sectors16 ? f.fat_sectors16 : f.fat_sectors32;
    if (fat_sectors == 0)
        return refuse("5");
    if (f.bytes_per_sector == 0)
        return refuse("7");
    if (f.sectors_per_cluster == 0)
        return refuse("8");
    if (f.fat_count == 0)
        return refuse("9");
    uint32_t cluster_bytes = uint32_t{f.bytes_per_sector} * f.sectors_per_cluster;
    if (cluster_bytes > 0xFFFF)
        return refuse("10");
    uint32_t root_sectors =
        (uint32_t{f.root_entries} * 32 + f.bytes_per_sector - 1) / f.bytes_per_sector;
    uint64_t fat_area = uint64_t{f.fat_count} * fat_sectors;
    uint64_t overhead = f.reserved_sectors + fat_area + root_sectors;
    if (overhead >= total)
        return refuse("11");

    uint32_t clusters = static_cast<uint32_t>(total - overhead) / f.sectors_per_cluster;
    if (clusters <= 4084) {
        printf("6  data_cluster_count:%d\n", fat_print_value(clusters));
        return fat_status::corrupt;
    }
    bool fat32 = clusters >= 65525;
    uint32_t width = fat32 ? 4 : 2;
    uint64_t fat_bytes = uint64_t{fat_sectors} * f.bytes_per_sector;
    // Cluster numbers must stay below the reserved values, and the FAT must
    // hold an entry for each cluster.
    if (clusters > 0x0FFFFFF0 - 2 || (uint64_t{clusters} + 2) * width > fat_bytes)
        return refuse("12");
    if (!fat32 && f.root_entries >= 2048)
        return refuse("13");
    // A FAT32 boot sector on too few clusters: its root area would lie on the FAT.
    if (!fat32 && f.fat_sectors16 == 0)
        return refuse("14");
    if (fat32 && (f.root_cluster < 2 || f.root_cluster >= clusters + 2))
        return refuse("15");

    if (fat32) {
        part->type = PARTITION_TYPE_FAT32;
        printf("PARTITION_TYPE_FAT32 data cluster count:%d\n", fat_print_value(clusters));
    } else {
        part->type = PARTITION_TYPE_FAT16;
        printf("PARTITION_TYPE_FAT16 data cluster cnt:%d\n", fat_print_value(clusters));
    }
    fat_select_ops(&vol);
    vol.volume_size = uint64_t{total} * f.bytes_per_sector;
    vol.fat_start = volume_start + uint64_t{f.reserved_sectors} * f.bytes_per_sector;
    vol.fat_length = (clusters + 2) * width;
    vol.bytes_per_sector = f.bytes_per_sector;
    vol.bytes_per_cluster = static_cast<uint16_t>(cluster_bytes);
    if (fat32) {
        vol.data_start = vol.fat_start + fat_area * f.bytes_per_sector;
        vol.root_cluster = f.root_cluster;
    } else {
        vol.root_start =
            vol.fat_start + uint64_t{f.bytes_per_sector} * f.fat_sectors16 * f.fat_count;
        vol.data_start = vol.root_start + uint64_t{f.root_entries} * 32;
    }
    vol.fat_copies = f.fat_count;
    vol.fat_copy_bytes = fat_bytes;
    // The FS information is optional: a failed read leaves the free count
    // untracked, as a sector that is not right does.
    if (fat32)
        static_cast<void>(read_fsinfo(vol, volume_start, f, clusters));
    return fat_status::ok;
}

// io_error when the write fails; the figures then stay marked changed.
fat_status write_fsinfo(fat_volume& vol)
{
    std::array<uint8_t, 8> figures;
    put_le32(&figures[0], vol.fsinfo_free);
    put_le32(&figures[4], vol.fsinfo_next_free);
    part_enter_phase(vol.part, write_phase::summary);
    if (!fat_write(vol.part, vol.fsinfo_offset + 488, figures.data(), figures.size()))
        return fat_status::io_error;
    vol.fsinfo_changed = false;
    return fat_status::ok;
}

}  // namespace

fat_volume* fat_mount(part_handle* part)
{
    if (!part || !part->read || !part->write || !part->write_interval) {
        puts("1");
        return nullptr;
    }
    if (the_volume.part)
        return nullptr;
    the_volume = fat_volume{};
    puts("aa");
    the_volume.part = part;
    puts("fat_read_header");
    if (fat_read_header(the_volume) != fat_status::ok) {
        the_volume = fat_volume{};
        puts("3");
        return nullptr;
    }
    fat_dir_index_volume(&the_volume);
    fat_windows_drop();
    return &the_volume;
}

void fat_unmount(fat_volume* vol)
{
    if (!vol)
        return;
    fat_dir_index_volume(nullptr);
    fat_windows_drop();
    // fat_unmount has no result: a failed write leaves the card's free
    // count as it was, and the card marked, for the next run to put right.
    bool durable = true;
    if (vol->part && vol->fsinfo_changed)
        durable = write_fsinfo(*vol) == fat_status::ok;
    if (vol->part && vol->part->barrier)
        durable = vol->part->barrier() != 0 && durable;
    // Only once everything before is durable (R11).
    if (vol->part && vol->clear_marks && durable)
        fat_clear_marks(vol);
    vol->part = nullptr;
}
