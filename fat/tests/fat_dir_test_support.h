// Test support for the directory tests: mounted card images, handle guards,
// crafted 32-byte entries and listings.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"
#include "test_support/card_image.h"
#include "test_support/output.h"
#include "test_support/test_device.h"

namespace fatdir_test {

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
        out.push_back(long_slot(static_cast<uint8_t>(seq | (seq == count ? 0x40 : 0)), checksum,
                                part));
    }
    return out;
}

inline std::vector<uint8_t> bytes_of(const std::vector<slot>& slots)
{
    std::vector<uint8_t> out;
    for (const slot& s : slots)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

struct dir_closer {
    void operator()(fat_dir_handle* dir) const { fat_dir_close(dir); }
};
using dir_ptr = std::unique_ptr<fat_dir_handle, dir_closer>;

inline dir_ptr open_dir(fat_volume* vol, const fat_dirent& entry)
{
    return dir_ptr(fat_dir_open(vol, &entry));
}

inline fat_dirent root_entry()
{
    fat_dirent e{};
    e.attributes = FAT_ATTR_DIRECTORY;
    return e;
}

// Every entry up to the end of the listing (bounded, so a test never hangs).
inline std::vector<fat_dirent> list(fat_dir_handle* dir, size_t limit = 100000)
{
    std::vector<fat_dirent> out;
    fat_dirent e;
    while (out.size() < limit && fat_dir_read(dir, &e))
        out.push_back(e);
    return out;
}

inline std::vector<std::string> names_of(const std::vector<fat_dirent>& entries)
{
    std::vector<std::string> out;
    for (const fat_dirent& e : entries)
        out.emplace_back(e.name);
    return out;
}

inline const fat_dirent* find_entry(const std::vector<fat_dirent>& entries, std::string_view name)
{
    for (const fat_dirent& e : entries)
        if (name == e.name)
            return &e;
    return nullptr;
}

// A card image made by mkfs.fat (filled with mtools before mounting), on a
// test_device that refuses anything outside the volume once mounted.
class card {
public:
    explicit card(const testlib::card_layout& layout) : image(layout) {}
    ~card() { unmount(); }

    fat_volume* mount()
    {
        device.emplace(image.path());
        alloc_cursor = 3;
        vol = fat_mount(device->handle(image.layout().mbr ? image.layout().start_sector : 0));
        uint64_t start = image.volume_offset();
        device->set_range(start, start + image.layout().volume_bytes);
        device->reset_stats();
        return vol;
    }
    void unmount()
    {
        if (vol)
            fat_unmount(vol);
        vol = nullptr;
        device.reset();
    }
    // The entry at a path, looked up with the library.
    fat_dirent entry(const std::string& path)
    {
        fat_dirent e{};
        EXPECT_TRUE(fat_get_dir_entry_of_path(vol, path.c_str(), &e)) << path;
        return e;
    }
    // mdir's bare listing: one "::/path/name" line per entry, long names whole.
    std::string mdir(const std::string& path = "/") const
    {
        return image.mtools("mdir", "-b " + testlib::shell_quote("::" + path)).output;
    }
    bool mdir_lists(const std::string& path) const
    {
        std::string dir = path.substr(0, path.rfind('/') + 1);
        return mdir(dir).find("::" + path + "\n") != std::string::npos;
    }
    // fsck.fat -n must find nothing; call after unmount.
    void expect_clean() const
    {
        testlib::run_result r = image.fsck("-n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("Leaving filesystem unchanged"), std::string::npos) << r.output;
    }

    testlib::card_image image;
    std::optional<testlib::test_device> device;
    fat_volume* vol = nullptr;
};

// Copies host files of the given names and sizes (pattern bytes, seeded by
// their position) into a card directory with one mcopy call.
inline void put_files(const testlib::card_image& image, const std::string& card_dir,
                      const std::vector<std::pair<std::string, size_t>>& files)
{
    static int batch = 0;
    std::string host = image.dir() + "/src" + std::to_string(++batch);
    ASSERT_EQ(testlib::run("mkdir -p " + testlib::shell_quote(host)).status, 0);
    std::string args = "-o";
    uint32_t seed = 0;
    for (const auto& [name, size] : files) {
        std::string path = host + "/" + name;
        std::vector<uint8_t> data = testlib::pattern_bytes(size, ++seed);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        if (size)
            fwrite(data.data(), 1, size, f);
        fclose(f);
        args += " " + testlib::shell_quote(path);
    }
    testlib::run_result r = image.mtools("mcopy", args + " " + testlib::shell_quote("::" + card_dir + "/"));
    ASSERT_EQ(r.status, 0) << r.output;
}

inline testlib::card_layout fat32_layout()
{
    testlib::card_layout s;
    s.fat_bits = 32;
    s.volume_bytes = 40ull << 20;  // 512-byte clusters: FAT32 needs 65525 of them
    s.sectors_per_cluster = 1;
    return s;
}

inline testlib::card_layout fat16_layout(int root_entries = 512)
{
    testlib::card_layout s;
    s.fat_bits = 16;
    s.volume_bytes = 8ull << 20;
    s.sectors_per_cluster = 2;
    s.root_entries = root_entries;
    return s;
}

}  // namespace fatdir_test
