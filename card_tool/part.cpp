// Partition table reader.
#include "card_tool/part.h"

#include <array>
#include <cstdio>

#include "fat/le.h"

namespace {

constexpr int SECTOR_SIZE = 512;
constexpr int TABLE_OFFSET = 446;
constexpr int ENTRY_SIZE = 16;
constexpr int ENTRY0_START = TABLE_OFFSET + 8;

using sector = std::array<uint8_t, SECTOR_SIZE>;

// The one handle part_open gives out; a type of 0 marks it free.
part_handle g_part;

bool has_jump(const sector& s)
{
    return s[0] == 0xEB || s[0] == 0xE9;
}

bool has_signature(const sector& s)
{
    return s[510] == 0x55 && s[511] == 0xAA;
}

// A failed or short read leaves a cleared sector, which fails every test
// below, so no stale bytes can pass for a boot sector.
void read_sector(part_read_fn read, uint64_t offset, sector& s)
{
    s.fill(0);
    if (!read(offset, s.data(), SECTOR_SIZE))
        s.fill(0);
}

}  // namespace

part_handle* part_open(part_read_fn read, part_read_interval_fn read_interval, part_write_fn write,
                       part_write_interval_fn write_interval, int8_t index)
{
    if (!read || !read_interval || index > 3)
        return nullptr;

    sector s;
    read_sector(read, 0, s);
    uint32_t start = 0;
    // A signature without a jump means sector 0 is a partition table, so the boot sector is
    // fetched from the start it gives. With a jump, sector 0 is the boot sector itself and start
    // stays 0.
    if (!has_jump(s) && has_signature(s)) {
        start = get_le32(&s[ENTRY0_START]);
        // Widened before multiplying: from start 8388608 on, start * 512 no longer fits in 32
        // bits.
        read_sector(read, uint64_t{start} * SECTOR_SIZE, s);
    }
    if (!has_jump(s) || !has_signature(s)) {
        std::puts("partion info error");
        return nullptr;
    }
    std::printf(">> MBR :%d\n", static_cast<int>(start));

    std::array<uint8_t, ENTRY_SIZE> entry{};
    if (index >= 0) {
        // Index 2 reads 16 bytes at 446 + 32 = 478; a type byte of 0 is an empty entry.
        if (!read(TABLE_OFFSET + ENTRY_SIZE * index, entry.data(), ENTRY_SIZE) || entry[4] == 0)
            return nullptr;
    }
    // Checked before the first assignment, so a second open leaves the handle in use untouched.
    if (g_part.type != 0)
        return nullptr;

    g_part.read = read;
    g_part.read_interval = read_interval;
    g_part.write = write;
    g_part.write_interval = write_interval;
    g_part.type = index < 0 ? PARTITION_TYPE_NO_TABLE : entry[4];
    g_part.offset = start;
    g_part.length = index < 0 ? 0 : get_le32(&entry[12]);
    g_part.phase = nullptr;  // the opener adds the device's write order
    g_part.barrier = nullptr;
    g_part.write_run = nullptr;
    return &g_part;
}

int part_close(part_handle* part)
{
    if (!part)
        return 0;
    // Frees the handle for the next part_open; the other fields keep their values until then.
    part->type = 0;
    return 1;
}
