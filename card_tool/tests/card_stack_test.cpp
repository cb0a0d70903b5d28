// The FAT library over the real card stack: block device, card adapter and
// partition reader, as the preparation run opens them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_tool/card.h"
#include "card_tool/part.h"
#include "fat/fat.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::MiB;
using testlib::stdout_of;

namespace {

// The preparation road over the real card stack, whose writes wait in
// memory until the commit: nothing reaches the card before card_close, and
// then fsck.fat finds the FAT copies equal and the FS-information right.
TEST(CardStack, GrowingThroughTheDeferredCardStack)
{
    testlib::card_layout layout = testlib::fat32_layout(512 * MiB, 8);
    layout.mbr = true;
    testlib::card_image image(layout);
    image.put_file("/TEST0.AVI", {});
    // Boot sector, FS-information sector and both FATs; then the root directory.
    auto metadata = [&] { return image.read_bytes(image.volume_offset(), 2 << 20); };
    std::vector<uint8_t> before = metadata();
    alloc_cursor = 3;

    ASSERT_EQ(card_init(image.path().c_str()), 1);
    part_handle* part =
        part_open(card_read, card_read_interval, card_write, card_write_interval, 0);
    ASSERT_NE(part, nullptr);
    fat_volume* vol = nullptr;
    stdout_of([&] { vol = fat_mount(part); });
    ASSERT_NE(vol, nullptr);
    fat_file_handle fh{};
    fh.vol = vol;
    uint32_t offset = 0x2000000;
    stdout_of([&] {
        ASSERT_EQ(fat_get_dir_entry_of_path(vol, "/TEST0.AVI", &fh.entry), 1);
        ASSERT_EQ(fat_file_seek(&fh, &offset, 0), 1);
        fat_unmount(vol);
    });
    part_close(part);
    EXPECT_TRUE(metadata() == before);
    ASSERT_EQ(card_close(), 1);

    EXPECT_TRUE(testlib::fsck_clean(image));
    auto listing = image.mtools("mdir", "::/").output;
    EXPECT_NE(listing.find("33554432"), std::string::npos) << listing;
}

}  // namespace
