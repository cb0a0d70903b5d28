// Support for the FAT storage tests (mount, chains, allocation, resize,
// free space): a card image made by mkfs.fat with the test device over it.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"
#include "test_support/card_image.h"
#include "test_support/output.h"
#include "test_support/test_device.h"

namespace fatstore {

using testlib::stdout_of;

inline testlib::card_layout fat16_layout(uint64_t bytes = 32ull << 20, int sectors_per_cluster = 1)
{
    testlib::card_layout layout;
    layout.fat_bits = 16;
    layout.volume_bytes = bytes;
    layout.sectors_per_cluster = sectors_per_cluster;
    return layout;
}

inline testlib::card_layout fat32_layout(uint64_t bytes = 64ull << 20, int sectors_per_cluster = 1)
{
    testlib::card_layout layout;
    layout.fat_bits = 32;
    layout.volume_bytes = bytes;
    layout.sectors_per_cluster = sectors_per_cluster;
    return layout;
}

// A card image with the test device over it; mount() mounts its volume.
// The volume is unmounted (FS-information sector written) on destruction.
class card_fixture {
public:
    explicit card_fixture(const testlib::card_layout& layout) : image(layout), device(image.path()) {}
    ~card_fixture() { unmount(); }

    part_handle* handle() { return device.handle(static_cast<uint32_t>(image.volume_offset() / 512)); }

    // Mounts quietly; the volume or null.
    fat_volume* mount()
    {
        stdout_of([&] { vol = fat_mount(handle()); });
        return vol;
    }
    void unmount()
    {
        if (vol)
            stdout_of([&] { fat_unmount(vol); });
        vol = nullptr;
    }

    // Boot-sector field edits, at byte offset within the boot sector.
    void set8(uint32_t at, uint8_t v) { image.write_bytes(image.volume_offset() + at, {v}); }
    void set16(uint32_t at, uint16_t v)
    {
        std::vector<uint8_t> b(2);
        put_le16(b.data(), v);
        image.write_bytes(image.volume_offset() + at, b);
    }
    void set32(uint32_t at, uint32_t v)
    {
        std::vector<uint8_t> b(4);
        put_le32(b.data(), v);
        image.write_bytes(image.volume_offset() + at, b);
    }
    uint32_t get32(uint64_t device_offset) const
    {
        return get_le32(image.read_bytes(device_offset, 4).data());
    }

    uint32_t width() const { return fat_ops(vol).width; }
    // A FAT entry as the image holds it, in FAT copy `copy`.
    uint32_t entry(uint32_t cluster, unsigned copy = 0) const
    {
        auto b = image.read_bytes(vol->fat_start + copy * vol->fat_copy_bytes +
                                      uint64_t{cluster} * width(),
                                  width());
        return width() == 4 ? get_le32(b.data()) : get_le16(b.data());
    }
    // Crafts a FAT entry in every copy, as a consistent FAT would hold it.
    void set_entry(uint32_t cluster, uint32_t value)
    {
        std::vector<uint8_t> b(width());
        if (width() == 4)
            put_le32(b.data(), value);
        else
            put_le16(b.data(), static_cast<uint16_t>(value));
        for (unsigned k = 0; k < vol->fat_copies; ++k)
            image.write_bytes(vol->fat_start + k * vol->fat_copy_bytes + uint64_t{cluster} * width(), b);
    }
    std::vector<uint8_t> fat_copy(unsigned copy) const
    {
        return image.read_bytes(vol->fat_start + copy * vol->fat_copy_bytes, vol->fat_length);
    }
    bool fat_copies_equal() const
    {
        for (unsigned k = 1; k < vol->fat_copies; ++k)
            if (fat_copy(k) != fat_copy(0))
                return false;
        return true;
    }
    // Clusters of the chain from first, walked in the image's first FAT
    // (bounded, so a looped chain ends).
    std::vector<uint32_t> chain(uint32_t first) const
    {
        std::vector<uint8_t> fat = fat_copy(0);
        uint32_t reserved_low = width() == 4 ? 0x0FFFFFF0 : 0xFFF0;
        std::vector<uint32_t> out;
        for (uint32_t c = first; c >= 2 && c < fat_entry_count(vol) && out.size() < fat.size();) {
            out.push_back(c);
            const uint8_t* p = &fat[uint64_t{c} * width()];
            uint32_t v = width() == 4 ? get_le32(p) : get_le16(p);
            if (v == 0 || v >= reserved_low)
                break;
            c = v;
        }
        return out;
    }

    // The root directory's short entry of an 8.3 name ("NAME    EXT"), on
    // FAT16 in the fixed root area, on FAT32 in the root's first cluster.
    uint64_t short_entry_offset(const std::string& name11) const
    {
        uint64_t start = vol->root_start ? vol->root_start : fat_cluster_to_offset(vol, vol->root_cluster);
        auto dir = image.read_bytes(start, vol->bytes_per_cluster);
        for (size_t at = 0; at + 32 <= dir.size(); at += 32)
            if (std::string(dir.begin() + at, dir.begin() + at + 11) == name11)
                return start + at;
        return 0;
    }
    uint32_t first_cluster(const std::string& name11) const
    {
        auto e = image.read_bytes(short_entry_offset(name11), 32);
        return uint32_t{get_le16(&e[26])} | uint32_t{get_le16(&e[20])} << 16;
    }
    // Points a short entry at a chain and sets its size, as a directory
    // update would.
    void set_short_entry(const std::string& name11, uint32_t first, uint32_t size)
    {
        uint64_t at = short_entry_offset(name11);
        ASSERT_NE(at, 0u) << name11;
        std::vector<uint8_t> hi(2), lo(2), sz(4);
        put_le16(hi.data(), static_cast<uint16_t>(first >> 16));
        put_le16(lo.data(), static_cast<uint16_t>(first));
        put_le32(sz.data(), size);
        image.write_bytes(at + 20, hi);
        image.write_bytes(at + 26, lo);
        image.write_bytes(at + 28, sz);
    }

    testlib::card_image image;
    testlib::test_device device;
    fat_volume* vol = nullptr;
};

// fsck.fat -n finds nothing to say.
inline void expect_fsck_clean(const testlib::card_image& image)
{
    testlib::run_result r = image.fsck("-n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("differ"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("wrong"), std::string::npos) << r.output;
}

}  // namespace fatstore
