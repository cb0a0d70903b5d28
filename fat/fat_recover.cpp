// Recovery of a volume left marked: puts right the states a power cut may
// leave (R5): lost clusters, a stale free count, FAT copies that differ,
// chains longer than their file, orphan long-name slots. Anything else met
// on the walk (cross-links, loops, links into free clusters, chains shorter
// than their file) is damage it reports and leaves as it is, writing
// nothing. The part of a chain past its file's size is not walked: it is
// cut, and a cluster of it that another chain reaches stays that chain's.
#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "fat/fat.h"
#include "fat/fat_dir_index.h"
#include "fat/fat_entry.h"
#include "fat/fat_recover.h"
#include "fat/fat_table.h"
#include "fat/fat_window.h"

namespace {

constexpr uint32_t SWEEP_CHUNK_BYTES = 4096;

struct sweep_counts {
    uint32_t lost = 0;    // clusters freed
    uint32_t mended = 0;  // entries of other copies that differed from the first
    uint32_t free = 0;    // free clusters after the sweep
};

uint32_t load(const fat_volume* vol, const uint8_t* bytes, uint32_t i)
{
    return vol->ops->load(bytes + size_t{i} * vol->ops->width);
}

// The first FAT's entries as they will be: lost clusters free and cut
// chains ended; the reserved top bits of a FAT32 entry kept.
void settle(const fat_volume* vol, const findings& f, uint32_t start, uint32_t n,
            std::span<uint8_t> bytes, sweep_counts& counts)
{
    const fat_entry_ops& ops = *vol->ops;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c = start + i;
        if (c < 2)
            continue;
        uint32_t raw = load(vol, bytes.data(), i);
        uint32_t settled = raw;
        fat_entry_class kind = fat_classify(vol, raw);
        if (f.is_cut(c)) {
            settled = (raw & ~ops.cluster_mask) | ops.end_of_chain;
        } else if (kind != fat_entry_class::free && kind != fat_entry_class::reserved &&
                   !f.referenced(c)) {
            settled = raw & ~ops.cluster_mask;
            ++counts.lost;
        }
        if ((settled & ops.cluster_mask) == 0)
            ++counts.free;
        ops.fill(bytes.data() + size_t{i} * ops.width, settled, 1);
    }
}

// Writes entries [i, j) of `want` at `at`: freed ones (release) as a run of
// zeros where the device takes runs, the others (reference) as bytes.
bool write_entries(const fat_volume* vol, uint64_t at, const uint8_t* want, uint32_t i, uint32_t j)
{
    const fat_entry_ops& ops = *vol->ops;
    bool freeing = (load(vol, want, i) & ops.cluster_mask) == 0;
    part_enter_phase(vol->part, freeing ? write_phase::release : write_phase::reference);
    const uint8_t* bytes = want + size_t{i} * ops.width;
    size_t length = size_t{j - i} * ops.width;
    bool zeros = std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
    if (zeros && vol->part->write_run)
        return fat_write_run(vol->part, at + size_t{i} * ops.width, static_cast<uint8_t>(ops.width),
                             0, 0, j - i) != 0;
    return fat_write(vol->part, at + size_t{i} * ops.width, bytes, static_cast<uint16_t>(length)) !=
           0;
}

// Makes one copy's chunk at `at` equal to `want`, entry runs at a time,
// each run all freed entries or none.
bool mend_chunk(const fat_volume* vol, uint64_t at, const uint8_t* have, const uint8_t* want,
                uint32_t n)
{
    const fat_entry_ops& ops = *vol->ops;
    auto differs = [&](uint32_t i) { return load(vol, have, i) != load(vol, want, i); };
    auto frees = [&](uint32_t i) { return (load(vol, want, i) & ops.cluster_mask) == 0; };
    for (uint32_t i = 0; i < n;) {
        if (!differs(i)) {
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < n && differs(j) && frees(j) == frees(i))
            ++j;
        if (!write_entries(vol, at, want, i, j))
            return false;
        i = j;
    }
    return true;
}

// One pass over the FAT: every copy made equal to the first as it will be.
// Other copies first, the first last, as every FAT write goes.
fat_status sweep(const fat_volume* vol, const findings& f, sweep_counts& counts)
{
    const uint32_t width = vol->ops->width;
    const uint32_t entries = fat_entry_count(vol);
    const uint32_t per_chunk = SWEEP_CHUNK_BYTES / width;
    std::array<uint8_t, SWEEP_CHUNK_BYTES> first{};
    std::array<uint8_t, SWEEP_CHUNK_BYTES> other{};
    std::array<uint8_t, SWEEP_CHUNK_BYTES> want{};
    for (uint32_t start = 0; start < entries; start += per_chunk) {
        uint32_t n = std::min(per_chunk, entries - start);
        auto bytes = static_cast<uint16_t>(n * width);
        uint64_t at = fat_entry_offset(vol, start);
        if (!vol->part->read(at, first.data(), bytes))
            return fat_status::io_error;
        want = first;
        settle(vol, f, start, n, want, counts);
        for (unsigned k = 1; k < vol->fat_copies; ++k) {
            uint64_t copy_at = at + k * vol->fat_copy_bytes;
            if (!vol->part->read(copy_at, other.data(), bytes))
                return fat_status::io_error;
            for (uint32_t i = 0; i < n; ++i)
                counts.mended += load(vol, other.data(), i) != load(vol, first.data(), i);
            if (!mend_chunk(vol, copy_at, other.data(), want.data(), n))
                return fat_status::io_error;
        }
        if (!mend_chunk(vol, at, first.data(), want.data(), n))
            return fat_status::io_error;
    }
    return fat_status::ok;
}

int recover(fat_volume* vol)
{
    findings f;
    if (!f.init(fat_entry_count(vol))) {
        puts("Card recovery: no memory for it; the card is left as it is.");
        return 0;
    }
    fat_status walked = fat_recover_walk_tree(vol, f);
    if (walked == fat_status::corrupt) {
        puts(
            "Card recovery: the card has damage a power cut does not leave (cross-linked, "
            "looped or broken chains); it is left as it is.");
        return 0;
    }
    if (walked != fat_status::ok) {
        puts("Card recovery: a read failed; the card is left as it is.");
        return 0;
    }
    f.sort_cuts();
    sweep_counts counts;
    if (sweep(vol, f, counts) != fat_status::ok) {
        puts(
            "Card recovery stopped: a read or write failed; what it wrote leaves the card as "
            "it found it or better.");
        return 0;
    }
    part_enter_phase(vol->part, write_phase::reference);
    for (uint64_t at : f.orphans) {
        if (!fat_write(vol->part, at, &FAT_SLOT_DELETED, 1)) {
            puts(
                "Card recovery stopped: a write failed; what it wrote leaves the card as it "
                "found it or better.");
            return 0;
        }
    }
    bool stale = vol->fsinfo_offset != 0 && vol->fsinfo_free != counts.free;
    if (stale) {
        vol->fsinfo_free = counts.free;
        vol->fsinfo_changed = true;
    }
    printf(
        "Card recovered after an unfinished run: %u lost clusters freed, %u chains cut to "
        "their file's size, %u FAT copy entries mended, %u orphan long-name slots cleared, "
        "free count %s.\n",
        counts.lost, static_cast<unsigned>(f.cut_count()), counts.mended,
        static_cast<unsigned>(f.orphans.size()),
        vol->fsinfo_offset == 0 ? "not kept on this card"
        : stale                 ? "set right"
                                : "right");
    if (vol->part->barrier && !vol->part->barrier())
        return 0;
    return 1;
}

}  // namespace

// The recovery writes directories behind the index's back.
int fat_volume_recover(fat_volume* vol)
{
    if (!vol || !vol->part)
        return 0;
    fat_dir_index_drop();
    int recovered = recover(vol);
    fat_dir_index_drop();
    return recovered;
}
