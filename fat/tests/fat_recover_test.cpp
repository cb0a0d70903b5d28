/*
 * Damages a mounted card by hand, runs fat_volume_recover and judges the result with fsck.fat, the
 * user files and the printed report. States that a power cut can leave must be mended, while
 * cross-linked, looped or broken chains must be reported without a write. The tables hold
 * functions that craft the damage on a user_card, and several tests combine two of them by their
 * index. The later tests cover the dirty marks: fat_volume_mark sets them, a successful unmount
 * clears them, and fat_volume_marked tells the next run that a recovery is due.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/le.h"
#include "test_support/card_fixture.h"
#include "test_support/output.h"

using testlib::card_fixture;
using testlib::fat16_layout;
using testlib::fat32_layout;
using testlib::MiB;
using testlib::stdout_of;

namespace {

// A card with user files in the root and in a subdirectory, 512-byte
// clusters, two FATs. The files' bytes are kept to compare.
class user_card : public card_fixture {
public:
    // The files are put into the image before mount(), so the library sees a finished volume. The
    // byte vectors declared at the end of the class are already filled when this body runs, as
    // members are initialised before it.
    explicit user_card(int bits)
        : card_fixture(bits == 16 ? fat16_layout(32 * MiB, 1) : fat32_layout(64 * MiB, 1))
    {
        image.make_dir("/SUB");
        image.put_file("/DATA.BIN", data);
        image.put_file("/SUB/INNER.BIN", inner);
        image.put_file("/A long user name.txt", small);
        image.put_file("/Going away.bin", small);
        // The 12 names need two long-name slots and a short entry apiece, 1152 bytes in all, so
        // /SUB spans more than one 512-byte cluster and the recovery has to follow a directory's
        // chain.
        std::vector<std::pair<std::string, size_t>> many;
        many.reserve(12);
        for (int n = 0; n < 12; ++n)
            many.emplace_back("Long name number " + std::to_string(n) + ".txt", 600);
        image.put_files("/SUB", many);
        mount();
    }
    uint32_t end_of_chain() const { return width() == 2 ? 0xFFFF : 0x0FFFFFFF; }
    // Gives the first of `count` free clusters in a row, at or after `from`. The search has no
    // upper end, so the card must have such a run; these nearly empty cards do.
    uint32_t free_after(uint32_t from, uint32_t count) const
    {
        for (uint32_t c = from;; ++c) {
            uint32_t k = 0;
            while (k < count && fat_entry(c + k) == 0)
                ++k;
            if (k == count)
                return c;
        }
    }
    // The dirty flag byte of the boot sector.
    uint64_t state_at() const { return image.layout().fat_bits == 32 ? 0x41 : 0x25; }
    // Returns what fat_volume_recover returned: 1 when the card is in order afterwards, 0 when it
    // was left damaged or a write failed. The report is caught in either case and handed over if
    // `out` is given.
    int recover(std::string* out = nullptr)
    {
        int result = 0;
        std::string o = stdout_of([&] { result = fat_volume_recover(vol); });
        if (out)
            *out = o;
        return result;
    }
    // "/Going away.bin" is not checked, because one cut state deletes its short entry. The 12
    // files in /SUB are checked by size alone, as their contents were not kept.
    void expect_user_files()
    {
        EXPECT_EQ(image.get_file("/DATA.BIN"), data);
        EXPECT_EQ(image.get_file("/SUB/INNER.BIN"), inner);
        EXPECT_EQ(image.get_file("/A long user name.txt"), small);
        for (int n = 0; n < 12; ++n) {
            std::string name = "/SUB/Long name number " + std::to_string(n) + ".txt";
            EXPECT_EQ(image.get_file(name).size(), 600u) << name;
        }
    }

    std::vector<uint8_t> data = testlib::pattern_bytes(5 * 512 - 100, 1);
    std::vector<uint8_t> inner = testlib::pattern_bytes(3 * 512, 2);
    std::vector<uint8_t> small = testlib::pattern_bytes(40, 3);
};

// A state a cut commit may leave, crafted on a mounted card.
struct cut_state {
    const char* name;
    // Runs on a mounted card and changes the image beneath it.
    std::function<void(user_card&)> make;
    bool fsck_flags_it;  // fsck.fat -n finds it before the recovery
};

// Other tests pick cut_states[1] and cut_states[2] by position, and the expected report counts
// their clusters, so new states belong at the end.
const cut_state cut_states[] = {
    {"nothing wrong", [](user_card&) {}, false},
    {"a cut run's clusters lost (a backward chain nothing names)",
     [](user_card& c) {
         // The lowest cluster ends the chain and the others link to the one below, the way
         // fat_grow_chain builds a run. The head, low + 39, is named by no directory entry, which
         // makes all 40 lost.
         uint32_t low = c.free_after(3, 40);
         c.set_fat_entry(low, c.end_of_chain());
         for (uint32_t k = 1; k < 40; ++k)
             c.set_fat_entry(low + k, low + k - 1);
     },
     true},
    {"a chain longer than its file (the link durable, the size not)",
     [](user_card& c) {
         // DATA.BIN has 2460 bytes and so 5 clusters. Two more are linked on, and the size in its
         // entry stays, so the recovery must end the chain at the fifth and free the two.
         uint32_t first = c.first_cluster("DATA    BIN");
         uint32_t last = c.chain(first).back();
         uint32_t extra = c.free_after(last + 1, 2);
         c.set_fat_entry(last, extra);
         c.set_fat_entry(extra, extra + 1);
         c.set_fat_entry(extra + 1, c.end_of_chain());
     },
     true},
    {"FAT copies that differ (a mirror written, the first not)",
     [](user_card& c) {
         // Writes 8 entries into the second FAT alone, at the first copy's start plus its length.
         // Just the low two bytes are filled in, little-endian, which is enough for these low
         // cluster numbers; on FAT32 the upper two stay 0.
         uint32_t low = c.free_after(3, 8);
         uint64_t mirror = c.vol->fat_start + c.vol->fat_copy_bytes;
         for (uint32_t k = 0; k < 8; ++k) {
             std::vector<uint8_t> v(c.width());
             v[0] = static_cast<uint8_t>(k == 0 ? 0xFF : low + k - 1);
             v[1] = k == 0 ? 0xFF : static_cast<uint8_t>((low + k - 1) >> 8);
             c.image.write_bytes(mirror + uint64_t{low + k} * c.width(), v);
         }
     },
     true},
    {"orphan long-name slots (a set's short entry deleted, its clusters lost)",
     [](user_card& c) {
         // The 14 characters of the name take two long-name slots, so the short entry is the third
         // of the set, 64 bytes in. 0xE5 marks it deleted, while the slots before it and the
         // file's cluster stay in use.
         uint64_t set = c.entry("/Going away.bin").entry_offset;
         c.image.write_bytes(set + 2 * 32, {0xE5});
     },
     true},
};

// The card is unmounted for fsck.fat and mounted again, so the recovery starts from what is on the
// card. "Nothing wrong" runs too: a recovery that finds nothing to do must still succeed and
// report.
TEST(FatRecover, CutStatesAreMadeClean)
{
    for (int bits : {16, 32}) {
        for (const cut_state& state : cut_states) {
            SCOPED_TRACE(std::to_string(bits) + " bits: " + state.name);
            user_card card(bits);
            state.make(card);
            card.unmount();
            EXPECT_EQ(!testlib::fsck_clean(card.image), state.fsck_flags_it);
            card.mount();
            std::string out;
            ASSERT_EQ(card.recover(&out), 1);
            EXPECT_NE(out.find("Card recovered after an unfinished run: "), std::string::npos)
                << out;
            // The first newline is the last character, so the report is exactly one line.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
            EXPECT_TRUE(card.fat_copies_equal());
            card.expect_clean();
            card.expect_user_files();
        }
    }
}

// 42 is the 40 clusters of the lost run plus the 2 past the end of DATA.BIN. The second state
// looks for free clusters after the first has taken its own, so the two do not overlap.
TEST(FatRecover, ReportsWhatItDid)
{
    user_card card(32);
    cut_states[1].make(card);
    cut_states[2].make(card);
    std::string out;
    ASSERT_EQ(card.recover(&out), 1);
    EXPECT_EQ(out,
              "Card recovered after an unfinished run: 42 lost clusters freed, 1 chains cut to "
              "their file's size, 0 FAT copy entries mended, 0 orphan long-name slots cleared, "
              "free count "
              "right.\n");
    card.expect_clean();
}

// FAT32 alone has this count. The offset is copied while the card is mounted, and the wrong number
// is written after the unmount, so that the unmount cannot write over it and the next mount reads
// it.
TEST(FatRecover, StaleFreeCountIsSetRight)
{
    user_card card(32);
    ASSERT_NE(card.vol->fsinfo_offset, 0u);
    uint64_t fsinfo = card.vol->fsinfo_offset;
    card.unmount();
    std::vector<uint8_t> wrong(4);
    put_le32(wrong.data(), 1000);
    card.image.write_bytes(fsinfo + 488, wrong);
    EXPECT_FALSE(testlib::fsck_clean(card.image));
    card.mount();
    ASSERT_EQ(card.recover(), 1);
    card.expect_clean();
}

// Damage a cut never leaves: reported, and not a byte written.
TEST(FatRecover, DamageIsLeftAsItIs)
{
    const cut_state damage[] = {
        {"two files share a cluster",
         [](user_card& c) {
             // INNER.BIN then runs through its own first cluster and the last two of DATA.BIN:
             // three clusters, just what its size needs. The sharing itself has to be noticed, as
             // the length gives nothing away.
             uint32_t data = c.first_cluster("DATA    BIN");
             std::vector<uint32_t> chain = c.chain(data);
             uint32_t inner = c.entry("/SUB/INNER.BIN").first_cluster;
             c.set_fat_entry(inner, chain[3]);
         },
         true},
        {"a link into a free cluster",
         [](user_card& c) {
             uint32_t data = c.first_cluster("DATA    BIN");
             c.set_fat_entry(c.chain(data)[1], c.free_after(3, 1));
         },
         true},
        {"a chain shorter than its file",
         [](user_card& c) {
             // Ends the chain after three clusters where the size needs five. The missing data
             // cannot be made up, unlike a chain that is too long.
             uint32_t data = c.first_cluster("DATA    BIN");
             c.set_fat_entry(c.chain(data)[2], c.end_of_chain());
         },
         true},
        {"a looped chain",
         [](user_card& c) {
             // The fourth cluster links back to the second, so a walk that waits for an end mark
             // would go round without stopping.
             uint32_t data = c.first_cluster("DATA    BIN");
             std::vector<uint32_t> chain = c.chain(data);
             c.set_fat_entry(chain[3], chain[1]);
         },
         true},
    };
    for (int bits : {16, 32}) {
        for (const cut_state& d : damage) {
            SCOPED_TRACE(std::to_string(bits) + " bits: " + d.name);
            user_card card(bits);
            d.make(card);
            cut_states[1].make(card);  // lost clusters too: not freed either
            // Taken after both kinds of damage are in place, so an equal digest later means the
            // recovery changed nothing, the lost clusters included.
            std::string before = card.image.digest();
            card.device.reset_stats();
            std::string out;
            EXPECT_EQ(card.recover(&out), 0);
            EXPECT_EQ(out,
                      "Card recovery: the card has damage a power cut does not leave "
                      "(cross-linked, looped or broken chains); it is left as it is.\n");
            EXPECT_EQ(card.device.stats().writes + card.device.stats().write_intervals, 0);
            EXPECT_EQ(card.image.digest(), before);
        }
    }
}

// A cut at any write of the recovery leaves a card the next recovery makes
// clean: each write only frees what nothing names, ends a chain at its
// size, or makes a copy equal to the first.
TEST(FatRecover, CutDuringRecoveryIsRecoveredByTheNext)
{
    for (int bits : {16, 32}) {
        int writes = 0;
        {
            // A first run without faults counts the writes the recovery makes for this damage; the
            // loop below then cuts before each of them in turn.
            user_card card(bits);
            cut_states[1].make(card);
            cut_states[2].make(card);
            card.device.reset_stats();
            ASSERT_EQ(card.recover(), 1);
            writes = card.device.stats().writes;
        }
        ASSERT_GT(writes, 2);
        for (int cut = 1; cut <= writes; ++cut) {
            SCOPED_TRACE(std::to_string(bits) + " bits, cut before write " + std::to_string(cut));
            user_card card(bits);
            cut_states[1].make(card);
            cut_states[2].make(card);
            // Lets cut - 1 writes through and fails from then on, so cut 1 stops the recovery
            // before it has changed anything. The fault is cleared before the unmount and mount
            // that stand in for the next start.
            card.device.fail_after(testlib::call_kind::write, cut - 1);
            EXPECT_EQ(card.recover(), 0);
            card.device.clear_faults();
            card.unmount();
            card.mount();
            ASSERT_EQ(card.recover(), 1);
            card.expect_clean();
            card.expect_user_files();
        }
    }
}

// The digest of the unmounted card is the baseline: marking and unmounting must bring back the
// very same bytes. The two marks work in opposite senses: bit 0 of the boot-sector byte is set on
// a dirty volume, while the clean bit in FAT entry 1 is cleared, in both copies.
TEST(FatRecover, MarksAreSetThenClearedAtUnmount)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        user_card card(bits);
        card.unmount();
        std::string clean = card.image.digest();
        card.mount();
        EXPECT_EQ(fat_volume_marked(card.vol), 0);
        card.device.reset_stats();
        ASSERT_EQ(fat_volume_mark(card.vol), 1);
        EXPECT_EQ(card.device.stats().barriers, 1);
        EXPECT_EQ(fat_volume_marked(card.vol), 1);
        EXPECT_EQ(card.image.read_bytes(card.state_at(), 1)[0] & 1, 1);
        uint32_t clean_bit = bits == 16 ? 0x8000 : 0x08000000;
        EXPECT_EQ(card.fat_entry(1, 0) & clean_bit, 0u);
        EXPECT_EQ(card.fat_entry(1, 1) & clean_bit, 0u);
        std::string fsck = card.image.fsck().output;
        EXPECT_NE(fsck.find("irty"), std::string::npos) << fsck;
        card.unmount();
        EXPECT_EQ(card.image.digest(), clean);
        EXPECT_TRUE(testlib::fsck_clean(card.image));
    }
}

// A barrier that fails, or a failed FS-information write, leaves the card
// marked: what came before may not be durable, and the next run recovers.
TEST(FatRecover, MarksStayWhenUnmountCannotMakeItsWritesDurable)
{
    for (int bits : {16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        user_card card(bits);
        ASSERT_EQ(fat_volume_mark(card.vol), 1);
        part_barrier_fn barrier = card.vol->part->barrier;
        // Stands in for a barrier that reports failure. The real one is put back after the
        // remount, so the unmount that ends the round can clear the marks as usual.
        card.vol->part->barrier = [] { return 0; };
        card.unmount();
        card.mount();
        card.vol->part->barrier = barrier;
        EXPECT_EQ(fat_volume_marked(card.vol), 1) << "a failed barrier";
        card.unmount();
    }
    user_card card(32);
    ASSERT_EQ(fat_volume_mark(card.vol), 1);
    // Taking clusters changes the free count, which gives the unmount an FS-information write to
    // make. That write comes first, so failing write 1 hits it, and the marks must then stay.
    testlib::quietly([&] { ASSERT_NE(fat_grow_chain(card.vol, 0, 3), 0u); });
    card.device.fail_write_at(1);  // the FS-information sector
    card.unmount();
    card.device.clear_faults();
    card.mount();
    EXPECT_EQ(fat_volume_marked(card.vol), 1) << "a failed FS-information write";
}

// Either mark alone, as another system leaves it, is found.
TEST(FatRecover, EitherMarkIsFound)
{
    // The boot-sector byte is changed while the card is unmounted and put back before the second
    // half, so that the FAT bit is tested alone. That bit is cleared on a mounted card and found
    // at once, so fat_volume_marked looks at the card when called and not at something kept from
    // the mount.
    for (int bits : {16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        user_card card(bits);
        card.unmount();
        std::vector<uint8_t> state = card.image.read_bytes(card.state_at(), 1);
        card.image.write_bytes(card.state_at(), {static_cast<uint8_t>(state[0] | 1)});
        card.mount();
        EXPECT_EQ(fat_volume_marked(card.vol), 1);
        card.unmount();
        card.image.write_bytes(card.state_at(), state);
        card.mount();
        EXPECT_EQ(fat_volume_marked(card.vol), 0);
        card.set_fat_entry(1, card.fat_entry(1) & (bits == 16 ? 0x7FFF : 0xF7FFFFFF));
        EXPECT_EQ(fat_volume_marked(card.vol), 1);
    }
}

}  // namespace
