/*
 * Builds small card images on disk, opens them through card_init and checks what part_open finds
 * on them, what it prints and what it leaves in its record. The first test walks a table of cases:
 * each gets its own image, patched at byte level, and part_open runs on it with a read callback
 * that counts calls. The second test follows one record through open, refused second open, close
 * and reopen. The record and the open card outlive a single call, so each case closes both before
 * the next begins.
 */
#include "card_tool/part.h"

#include "card_tool/blockdev.h"
#include "card_tool/card.h"
#include "test_support/card_image.h"
#include "test_support/files.h"
#include "test_support/output.h"

namespace {

using testlib::card_image;
using testlib::card_layout;
using testlib::make_file;
using testlib::stdout_of;
using testlib::write_at;
using bytes = std::vector<uint8_t>;

// In sectors: the volume starts at byte 8192 * 512 = 4194304.
constexpr uint32_t MBR_START = 8192;
constexpr uint64_t MBR_VOLUME_BYTES = 64u << 20;
// 67108864 / 512 = 131072 sectors, the length an opened entry 0 must report.
constexpr uint32_t MBR_SECTORS = MBR_VOLUME_BYTES / 512;

// The card's read callback, counting its calls.
int reads = 0;
int counting_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    // Counted before the call is passed on, so short and failed reads count too.
    ++reads;
    return card_read(offset, buffer, length);
}

// One 16-byte slot of the MBR partition table: type at byte 4, first sector at 8 and sector count
// at 12, both little-endian. A start of 8192 (0x2000) becomes 00 20 00 00. The remaining bytes
// stay zero.
bytes table_entry(uint8_t type, uint32_t start, uint32_t sectors)
{
    bytes e(16, 0);
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
        e[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
    }
    return e;
}

enum class base { bare_fat16, mbr_fat32, pattern, empty };

// Only the two FAT kinds are meant to come here; whatever is not bare_fat16 gets the MBR layout.
card_layout image_layout(base kind)
{
    card_layout image;
    if (kind == base::bare_fat16) {
        image.fat_bits = 16;
        image.volume_bytes = 16u << 20;
    } else {
        image.mbr = true;
        image.start_sector = MBR_START;
        image.volume_bytes = MBR_VOLUME_BYTES;
    }
    return image;
}

// A private copy of an image of the given kind, with a patch applied to its
// bytes. FAT images are made once and copied, which is much cheaper.
struct test_card {
    test_card(base kind, const std::function<void(const std::string&)>& patch,
              const card_image& bare, const card_image& mbr)
    {
        if (kind == base::bare_fat16 || kind == base::mbr_fat32) {
            const card_image& from = kind == base::bare_fat16 ? bare : mbr;
            testlib::run("cp --sparse=always " + testlib::shell_quote(from.path()) + " " +
                         testlib::shell_quote(path));
        } else {
            // The pattern image is 1 MiB; the empty one has no bytes, so even the first sector
            // read gets nothing.
            const size_t size = kind == base::pattern ? 1u << 20 : 0;
            make_file(path, size, size);
        }
        if (patch)
            patch(path);
    }
    // Must stay declared before path, whose initializer uses it; both are ready before the
    // constructor body runs.
    testlib::temp_dir dir;
    std::string path = dir.file("card.img");
};

// What part_open should give. Offset and length are in sectors, and they and the type are compared
// only when a handle comes back.
struct outcome {
    bool opens;
    uint8_t type;
    uint32_t offset, length;
};
constexpr outcome REFUSED{false, 0, 0, 0};
constexpr outcome opened(uint8_t type, uint32_t offset, uint32_t length)
{
    return {true, type, offset, length};
}

// Which callback, if any, is passed to part_open as null.
enum class callbacks { all, no_read, no_read_interval };

TEST(PartOpen, FindsTheBootSectorAndFillsTheRecord)
{
    // The output must match exactly. An empty one also means that the call was refused before any
    // read.
    struct part_case {
        const char* name;
        base kind;
        std::function<void(const std::string&)> patch;
        int8_t index;
        std::string output;
        outcome want;
        callbacks given;
    };
    // The first byte past the volume: 4194304 + 67108864 = 71303168, which is sector 139264.
    const uint64_t mbr_image_end = uint64_t{MBR_START} * 512 + MBR_VOLUME_BYTES;
    // Makes a patch that redirects entry 0. The sector is captured by value because the patch runs
    // after this lambda has returned.
    auto entry0_at = [](uint32_t sector) {
        return [sector](const std::string& p) {
            write_at(p, 446, table_entry(0x0C, sector, MBR_SECTORS));
        };
    };
    const auto all = callbacks::all;
    // Index -1 expects type 0xFF and length 0. Another index takes type and length from that
    // entry, but the offset is where the boot sector was found: entry 2 with start 65536 and 777
    // sectors still opens at offset 8192.
    const std::vector<part_case> cases = {
        {"bare volume, no entry", base::bare_fat16, nullptr, -1, ">> MBR :0\n", opened(0xFF, 0, 0),
         all},
        {"bare volume, entry 0 is empty", base::bare_fat16, nullptr, 0, ">> MBR :0\n", REFUSED,
         all},
        {"bare volume, boot sector bytes as entry 0", base::bare_fat16,
         [](const std::string& p) { write_at(p, 446, table_entry(0x0E, 77, 0x1234)); }, 0,
         ">> MBR :0\n", opened(0x0E, 0, 0x1234), all},
        {"MBR at 8192, entry 0", base::mbr_fat32, nullptr, 0, ">> MBR :8192\n",
         opened(0x0C, MBR_START, MBR_SECTORS), all},
        {"MBR at 8192, no entry", base::mbr_fat32, nullptr, -1, ">> MBR :8192\n",
         opened(0xFF, MBR_START, 0), all},
        {"MBR at 8192, entry 2 is empty", base::mbr_fat32, nullptr, 2, ">> MBR :8192\n", REFUSED,
         all},
        {"MBR at 8192, entry 2", base::mbr_fat32,
         [](const std::string& p) { write_at(p, 446 + 32, table_entry(0x83, 65536, 777)); }, 2,
         ">> MBR :8192\n", opened(0x83, MBR_START, 777), all},
        {"MBR starting with a jump byte is a boot sector", base::mbr_fat32,
         [](const std::string& p) { write_at(p, 0, {0xEB}); }, 0, ">> MBR :0\n",
         opened(0x0C, 0, MBR_SECTORS), all},
        {"entry 0 points at an empty sector, no entry", base::mbr_fat32, entry0_at(2048), -1,
         "partion info error\n", REFUSED, all},
        {"entry 0 points at an empty sector, entry 0", base::mbr_fat32, entry0_at(2048), 0,
         "partion info error\n", REFUSED, all},
        {"entry 0 points at a sector without signature", base::mbr_fat32,
         [](const std::string& p) {
             // Clears the two signature bytes that end the volume's boot sector; the MBR keeps its
             // own.
             write_at(p, uint64_t{MBR_START} * 512 + 510, {0, 0});
         },
         2, "partion info error\n", REFUSED, all},
        // The partial sector read starts with a jump byte; what the MBR left
        // in the buffer must not supply the signature.
        {"entry 0 points at a sector cut short", base::mbr_fat32,
         [&](const std::string& p) {
             entry0_at(static_cast<uint32_t>(mbr_image_end / 512))(p);
             // Extends the image by 100 bytes, so that the read of sector 139264 stops short of
             // the signature's place at byte 510.
             write_at(p, mbr_image_end, bytes(100, 0xEB));
         },
         -1,
         "Got 100 bytes instead of 512 at " + std::to_string(mbr_image_end) +
             "partion info error\n",
         REFUSED, all},
        {"not a FAT image, no entry", base::pattern, nullptr, -1, "partion info error\n", REFUSED,
         all},
        {"jump byte without signature", base::pattern,
         [](const std::string& p) {
             // Both places are written, so the case does not depend on what the pattern holds
             // there.
             write_at(p, 0, {0xEB});
             write_at(p, 510, {0, 0});
         },
         0, "partion info error\n", REFUSED, all},
        {"empty device", base::empty, nullptr, -1,
         "Got 0 bytes instead of 512 at 0partion info error\n", REFUSED, all},
        {"index 4", base::mbr_fat32, nullptr, 4, "", REFUSED, all},
        {"index 127", base::mbr_fat32, nullptr, 127, "", REFUSED, all},
        {"no read callback", base::mbr_fat32, nullptr, -1, "", REFUSED, callbacks::no_read},
        {"no interval read callback", base::mbr_fat32, nullptr, -1, "", REFUSED,
         callbacks::no_read_interval},
    };
    const card_image bare(image_layout(base::bare_fat16)), mbr(image_layout(base::mbr_fat32));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_card card(c.kind, c.patch, bare, mbr);
        // Captured separately, to keep anything card_init prints out of the output compared below.
        stdout_of([&] { card_init(card.path.c_str()); });
        reads = 0;
        part_handle* p = nullptr;
        std::string out = stdout_of([&] {
            p = part_open(c.given == callbacks::no_read ? nullptr : counting_read,
                          c.given == callbacks::no_read_interval ? nullptr : card_read_interval,
                          card_write, card_write_interval, c.index);
        });
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(p != nullptr, c.want.opens);
        // Bad arguments must be turned down without touching the card.
        if (c.output.empty()) {
            EXPECT_EQ(reads, 0);
        }
        if (p) {
            EXPECT_EQ(p->type, c.want.type);
            EXPECT_EQ(p->offset, c.want.offset);
            EXPECT_EQ(p->length, c.want.length);
            EXPECT_EQ(p->read, counting_read);
            EXPECT_EQ(p->read_interval, card_read_interval);
            EXPECT_EQ(p->write, card_write);
            EXPECT_EQ(p->write_interval, card_write_interval);
            // Frees the record; while it is filled, the next case's part_open would be refused.
            part_close(p);
        }
        // Runs for refused cases too, before the next case opens another image.
        blockdev_close(0);
    }
}

TEST(PartRecord, IsFilledOnceUntilClosed)
{
    card_image card(image_layout(base::mbr_fat32));
    stdout_of([&] { ASSERT_EQ(card_init(card.path().c_str()), 1); });

    part_handle* p = nullptr;
    stdout_of(
        [&] { p = part_open(card_read, card_read_interval, card_write, card_write_interval, 0); });
    ASSERT_NE(p, nullptr);
    // Starts out non-null, so the null checked below can only come from the second call.
    part_handle* again = p;
    // The second open still finds the boot sector and prints it, yet returns null and leaves the
    // filled record alone.
    EXPECT_EQ(stdout_of([&] {
                  again =
                      part_open(card_read, card_read_interval, card_write, card_write_interval, -1);
              }),
              ">> MBR :8192\n");
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(p->type, 0x0C);
    EXPECT_EQ(p->offset, MBR_START);
    EXPECT_EQ(p->length, MBR_SECTORS);

    EXPECT_EQ(part_close(nullptr), 0);
    EXPECT_EQ(part_close(p), 1);
    // Closing resets the type but keeps offset and length, and the record stays readable through
    // the old pointer.
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->offset, MBR_START);
    EXPECT_EQ(p->length, MBR_SECTORS);

    stdout_of([&] {
        again = part_open(card_read, card_read_interval, card_write, card_write_interval, -1);
    });
    // The same record is handed out again, with its length rewritten: the 131072 left from before
    // must not survive an open without an entry.
    EXPECT_EQ(again, p);
    EXPECT_EQ(p->type, PARTITION_TYPE_NO_TABLE);
    EXPECT_EQ(p->length, 0u);
    part_close(p);
    EXPECT_EQ(card_close(), 0);
}

}  // namespace
