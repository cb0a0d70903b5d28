// Mounted cards for tests of the FAT library and of the card tool: layouts
// of mkfs.fat volumes, the one verdict of fsck.fat on a card, the fixtures
// that mount a card image, and listings through the library's handles.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat.h"
#include "test_support/card_image.h"
#include "test_support/test_device.h"

namespace testlib {

constexpr uint64_t MiB = 1ull << 20;

// A bare volume (no partition table); every other value as card_layout has
// it. root_entries 0 leaves the FAT16 root's size to mkfs.fat.
card_layout fat16_layout(uint64_t volume_bytes, int sectors_per_cluster, int root_entries = 0);
card_layout fat32_layout(uint64_t volume_bytes, int sectors_per_cluster);

// fsck.fat -n finds nothing to say about the volume: exit status 0 and no
// line but its banner and its summary.
testing::AssertionResult fsck_clean(const card_image& image);

// A card image and the volume mounted from it, whichever way it was mounted.
class mounted_card {
public:
    explicit mounted_card(const card_layout& layout) : image(layout) {}

    // The entry at a path, looked up quietly with the library; the lookup
    // must succeed.
    fat_dirent entry(const std::string& path);
    // mdir's bare listing: one "::/path/name" line per entry, long names whole.
    std::string mdir(const std::string& path = "/") const;
    bool mdir_lists(const std::string& path) const;

    card_image image;
    fat_volume* vol = nullptr;
};

// A card image with the test device over it (written straight through),
// mounted by the FAT library alone.
class card_fixture : public mounted_card {
public:
    explicit card_fixture(const card_layout& layout);
    ~card_fixture() { unmount(); }

    // The partition record over the volume, as part_open would fill it.
    part_handle* handle();
    // Mounts quietly with the allocation cursor as at program start; the
    // volume or null. From then on the device refuses, and counts, requests
    // outside the volume.
    fat_volume* mount();
    // Unmounts quietly (FS-information sector written); nothing when not
    // mounted.
    void unmount();
    // Unmounts; fsck.fat must find the card clean.
    void expect_clean();

    // Boot-sector field edits and reads, at byte offset within the boot
    // sector; get32 at a device offset.
    void set8(uint32_t at, uint8_t v);
    void set16(uint32_t at, uint16_t v);
    void set32(uint32_t at, uint32_t v);
    uint32_t get32(uint64_t device_offset) const;

    // FAT entry width of the mounted volume, 2 or 4 bytes.
    uint32_t width() const;
    // A FAT entry as the image holds it, in FAT copy `copy`.
    uint32_t fat_entry(uint32_t cluster, unsigned copy = 0) const;
    // Crafts a FAT entry in every copy, as a consistent FAT would hold it.
    void set_fat_entry(uint32_t cluster, uint32_t value);
    std::vector<uint8_t> fat_copy(unsigned copy) const;
    bool fat_copies_equal() const;
    // Clusters of the chain from first, walked in the image's first FAT
    // (bounded, so a looped chain ends).
    std::vector<uint32_t> chain(uint32_t first) const;

    // The root directory's short entry of an 8.3 name ("NAME    EXT"), on
    // FAT16 in the fixed root area, on FAT32 in the root's first cluster;
    // 0 when there is none.
    uint64_t short_entry_offset(const std::string& name11) const;
    uint32_t first_cluster(const std::string& name11) const;
    // Points a short entry at a chain and sets its size, as a directory
    // update would.
    void set_short_entry(const std::string& name11, uint32_t first, uint32_t size);

    test_device device;
};

// The library's handles, closed on every path.
struct dir_closer {
    void operator()(fat_dir_handle* dir) const { fat_dir_close(dir); }
};
using dir_ptr = std::unique_ptr<fat_dir_handle, dir_closer>;
struct file_closer {
    void operator()(fat_file_handle* fh) const { fat_file_close(fh); }
};
using file_ptr = std::unique_ptr<fat_file_handle, file_closer>;

inline dir_ptr open_dir(fat_volume* vol, const fat_dirent& entry)
{
    return dir_ptr(fat_dir_open(vol, &entry));
}

// The synthetic root entry, as the lookup of "/" gives it.
inline fat_dirent root_entry()
{
    fat_dirent e{};
    e.attributes = FAT_ATTR_DIRECTORY;
    return e;
}

// Every entry from the handle's position to the end of the listing
// (bounded, so a test never hangs).
std::vector<fat_dirent> list(fat_dir_handle* dir, size_t limit = 100000);
std::vector<std::string> names_of(const std::vector<fat_dirent>& entries);
// The entry of that name, or null.
const fat_dirent* find_entry(const std::vector<fat_dirent>& entries, std::string_view name);

}  // namespace testlib
