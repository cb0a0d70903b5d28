/*
 * Works on FAT card images from two sides: through the volume code, by way of handle(), mount()
 * and vol, and directly on the bytes of the image file. The helpers that read the FAT or the
 * directory take their geometry from vol, so they need a mounted volume, and expect_clean() ends
 * that by unmounting before the check. set8(), set16() and set32() take offsets within the volume,
 * while get32() and the offsets from short_entry_offset() count from the start of the device.
 */
#include "test_support/card_fixture.h"

#include <regex>
#include <sstream>

#include "fat/fat_table.h"
#include "fat/le.h"
#include "test_support/output.h"

namespace testlib {

card_layout fat16_layout(uint64_t volume_bytes, int sectors_per_cluster, int root_entries)
{
    card_layout layout;
    layout.fat_bits = 16;
    layout.volume_bytes = volume_bytes;
    layout.sectors_per_cluster = sectors_per_cluster;
    layout.root_entries = root_entries;
    return layout;
}

// No root entry count is given, because a FAT32 root directory is an ordinary cluster chain and
// not a table of fixed size.
card_layout fat32_layout(uint64_t volume_bytes, int sectors_per_cluster)
{
    card_layout layout;
    layout.fat_bits = 32;
    layout.volume_bytes = volume_bytes;
    layout.sectors_per_cluster = sectors_per_cluster;
    return layout;
}

// Exit status 0 alone is not enough: each output line must also be the version banner or the
// closing summary, such as "card.img: 3 files, 5/4000 clusters". With -n the check leaves the
// image unchanged.
testing::AssertionResult fsck_clean(const card_image& image)
{
    static const std::regex quiet_line(R"(fsck\.fat .*|.*: \d+ files, \d+/\d+ clusters)");
    run_result r = image.fsck("-n");
    std::istringstream lines(r.output);
    bool complaint = false;
    for (std::string line; std::getline(lines, line);)
        complaint = complaint || !std::regex_match(line, quiet_line);
    if (r.status == 0 && !complaint)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "fsck.fat -n, exit status " << r.status << ":\n"
                                       << r.output;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The entry is
// zeroed first, so the caller gets defined contents even when the lookup fails.
fat_dirent mounted_card::entry(const std::string& path)
{
    fat_dirent e{};
    uint8_t found = 0;
    quietly([&] { found = fat_get_dir_entry_of_path(vol, path.c_str(), &e); });
    EXPECT_TRUE(found) << path;
    return e;
}

std::string mounted_card::mdir(const std::string& path) const
{
    return image.mtools("mdir", "-b " + shell_quote("::" + path)).output;
}

// For "/A/B.TXT" this lists "/A/" and searches for "::/A/B.TXT" with its newline; the newline
// stops a longer name with the same beginning from matching.
bool mounted_card::mdir_lists(const std::string& path) const
{
    std::string dir = path.substr(0, path.rfind('/') + 1);
    return mdir(dir).find("::" + path + "\n") != std::string::npos;
}

// The base class is built first, so the image exists before the device is given its path.
card_fixture::card_fixture(const card_layout& layout) : mounted_card(layout), device(image.path())
{
}

part_handle* card_fixture::handle()
{
    // The handle is asked for by sector: a volume at byte 1048576 would start at sector 2048.
    return device.handle(static_cast<uint32_t>(image.volume_offset() / 512));
}

fat_volume* card_fixture::mount()
{
    // Set again on each mount, so a value left by an earlier mount does not carry over.
    alloc_cursor = 3;
    quietly([&] { vol = fat_mount(handle()); });
    device.set_range(image.volume_offset(), image.volume_offset() + image.layout().volume_bytes);
    return vol;
}

void card_fixture::unmount()
{
    // The test and the reset below make a repeated call harmless, so expect_clean() also works
    // after an explicit unmount().
    if (vol)
        quietly([&] { fat_unmount(vol); });
    vol = nullptr;
}

void card_fixture::expect_clean()
{
    unmount();
    EXPECT_TRUE(fsck_clean(image));
}

void card_fixture::set8(uint32_t at, uint8_t v)
{
    image.write_bytes(image.volume_offset() + at, {v});
}

void card_fixture::set16(uint32_t at, uint16_t v)
{
    std::vector<uint8_t> b(2);
    put_le16(b.data(), v);
    image.write_bytes(image.volume_offset() + at, b);
}

void card_fixture::set32(uint32_t at, uint32_t v)
{
    std::vector<uint8_t> b(4);
    put_le32(b.data(), v);
    image.write_bytes(image.volume_offset() + at, b);
}

uint32_t card_fixture::get32(uint64_t device_offset) const
{
    return get_le32(image.read_bytes(device_offset, 4).data());
}

uint32_t card_fixture::width() const
{
    return vol->ops->width;
}

// Each entry is width() bytes, so cluster 5 lies 10 bytes into a FAT16 copy and 20 bytes into a
// FAT32 one. The value is returned raw, with the top four bits of a FAT32 entry that chain() masks
// off.
uint32_t card_fixture::fat_entry(uint32_t cluster, unsigned copy) const
{
    auto b = image.read_bytes(
        vol->fat_start + copy * vol->fat_copy_bytes + uint64_t{cluster} * width(), width());
    return width() == 4 ? get_le32(b.data()) : get_le16(b.data());
}

// Writes the same value to every copy, so fat_copies_equal() is not upset by it. On FAT16 only the
// low 16 bits are kept.
void card_fixture::set_fat_entry(uint32_t cluster, uint32_t value)
{
    std::vector<uint8_t> b(width());
    if (width() == 4)
        put_le32(b.data(), value);
    else
        put_le16(b.data(), static_cast<uint16_t>(value));
    uint64_t at = vol->fat_start + uint64_t{cluster} * width();
    for (unsigned k = 0; k < vol->fat_copies; ++k)
        image.write_bytes(at + k * vol->fat_copy_bytes, b);
}

std::vector<uint8_t> card_fixture::fat_copy(unsigned copy) const
{
    return image.read_bytes(vol->fat_start + copy * vol->fat_copy_bytes, vol->fat_length);
}

bool card_fixture::fat_copies_equal() const
{
    for (unsigned k = 1; k < vol->fat_copies; ++k)
        if (fat_copy(k) != fat_copy(0))
            return false;
    return true;
}

std::vector<uint32_t> card_fixture::chain(uint32_t first) const
{
    std::vector<uint8_t> fat = fat_copy(0);
    // Every value naming a cluster of the volume links, whatever its range.
    auto names_a_cluster = [&](uint32_t c) { return c >= 2 && c < fat_entry_count(vol); };
    std::vector<uint32_t> out;
    // The size limit ends the walk on a chain that loops; otherwise it stops at the first value
    // that names no cluster, such as 0 or an end mark.
    for (uint32_t c = first; names_a_cluster(c) && out.size() < fat.size();) {
        out.push_back(c);
        const uint8_t* p = &fat[uint64_t{c} * width()];
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        c = width() == 4 ? get_le32(p) & 0x0FFFFFFF : get_le16(p);
    }
    return out;
}

// name11 is the name as stored on disk, padded with spaces and without a dot: A.TXT is "A", seven
// spaces, then "TXT". Only the first bytes_per_cluster bytes of the root directory are searched,
// and 0 means not found.
uint64_t card_fixture::short_entry_offset(const std::string& name11) const
{
    // A nonzero root_start is the fixed root area; otherwise the root begins at its own cluster.
    uint64_t start =
        vol->root_start ? vol->root_start : fat_cluster_to_offset(vol, vol->root_cluster);
    auto dir = image.read_bytes(start, vol->bytes_per_cluster);
    for (size_t at = 0; at + 32 <= dir.size(); at += 32)
        if (std::string(reinterpret_cast<const char*>(&dir[at]), 11) == name11)
            return start + at;
    return 0;
}

uint32_t card_fixture::first_cluster(const std::string& name11) const
{
    auto e = image.read_bytes(short_entry_offset(name11), 32);
    // The cluster number is stored in two halves, high at byte 20 and low at byte 26: 0x0001 and
    // 0x0002 make 0x10002.
    return uint32_t{get_le16(&e[26])} | uint32_t{get_le16(&e[20])} << 16;
}

void card_fixture::set_short_entry(const std::string& name11, uint32_t first, uint32_t size)
{
    uint64_t at = short_entry_offset(name11);
    // Returns before any write, so a missing name cannot lead to bytes at the start of the device
    // being overwritten.
    ASSERT_NE(at, 0u) << name11;
    std::vector<uint8_t> hi(2), lo(2), sz(4);
    put_le16(hi.data(), static_cast<uint16_t>(first >> 16));
    put_le16(lo.data(), static_cast<uint16_t>(first));
    put_le32(sz.data(), size);
    image.write_bytes(at + 20, hi);
    image.write_bytes(at + 26, lo);
    image.write_bytes(at + 28, sz);
}

// The limit is tested before each read, so a directory that never ends still gives a finite list
// and no read is made beyond it.
std::vector<fat_dirent> list(fat_dir_handle* dir, size_t limit)
{
    std::vector<fat_dirent> out;
    fat_dirent e;
    while (out.size() < limit && fat_dir_read(dir, &e))
        out.push_back(e);
    return out;
}

std::vector<std::string> names_of(const std::vector<fat_dirent>& entries)
{
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const fat_dirent& e : entries)
        out.emplace_back(e.name);
    return out;
}

// The pointer refers into entries, so the vector must outlive it and stay unchanged; do not pass a
// temporary. The match is exact, including case, and the first one wins.
const fat_dirent* find_entry(const std::vector<fat_dirent>& entries, std::string_view name)
{
    for (const fat_dirent& e : entries)
        if (name == e.name)
            return &e;
    return nullptr;
}

}  // namespace testlib
