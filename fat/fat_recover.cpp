// Recovery of a volume left marked: puts right the states a power cut may
// leave (R5): lost clusters, a stale free count, FAT copies that differ,
// chains longer than their file, orphan long-name slots. Anything else (cross-links, loops, links
// into free clusters, chains shorter than their file) is damage it reports
// and leaves as it is, writing nothing.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_entry.h"
#include "fat/fat_table.h"

namespace {

constexpr uint32_t SWEEP_CHUNK_BYTES = 4096;
constexpr uint8_t ATTR_VOLUME_LABEL = 0x08;

// What the walk of the tree found: one bit per cluster reached from an
// entry, and the clusters that end their file's chain from now on.
class findings {
public:
    bool init(uint32_t entries)
    {
        words_ = (size_t{entries} + 63) / 64;
        bits_.reset(new (std::nothrow) uint64_t[words_]());
        return bits_ != nullptr;
    }
    bool referenced(uint32_t c) const { return (bits_[c / 64] >> (c % 64)) & 1; }
    void reference(uint32_t c) { bits_[c / 64] |= uint64_t{1} << (c % 64); }
    void cut_after(uint32_t c) { cuts_.push_back(c); }
    void sort_cuts() { std::sort(cuts_.begin(), cuts_.end()); }
    bool is_cut(uint32_t c) const { return std::binary_search(cuts_.begin(), cuts_.end(), c); }
    size_t cut_count() const { return cuts_.size(); }

    std::vector<uint32_t> directories;  // first clusters still to walk
    std::vector<uint64_t> orphans;      // long-name slots to mark deleted

private:
    std::unique_ptr<uint64_t[]> bits_;
    size_t words_ = 0;
    std::vector<uint32_t> cuts_;
};

fat_entry_class classify(const fat_volume* vol, uint32_t raw)
{
    return fat_classify(vol, raw & vol->ops->cluster_mask);
}

// Takes one cluster of a chain: corrupt when it is none of the volume's or
// was reached before (a cross-link or a loop).
fat_status take(const fat_volume* vol, findings& f, uint32_t cluster)
{
    if (!fat_cluster_valid(vol, cluster) || f.referenced(cluster))
        return fat_status::corrupt;
    f.reference(cluster);
    return fat_status::ok;
}

fat_status take_directory_chain(const fat_volume* vol, findings& f, uint32_t first)
{
    uint32_t cluster = first;
    for (uint32_t n = 0; n < fat_dir_max_clusters(vol); ++n) {
        if (fat_status s = take(vol, f, cluster); s != fat_status::ok)
            return s;
        fat_result<uint32_t> next = fat_next_cluster_checked(vol, cluster);
        if (next.status == fat_status::end)
            return fat_status::ok;
        if (next.status != fat_status::ok)
            return next.status;
        cluster = next.value;
    }
    return fat_status::corrupt;
}

// A file's chain up to the clusters its size needs; a longer chain is cut
// after them, a shorter one is damage.
fat_status take_file_chain(const fat_volume* vol, findings& f, uint32_t first, uint32_t size)
{
    uint32_t needed =
        std::max<uint32_t>(1, size / vol->bytes_per_cluster + (size % vol->bytes_per_cluster != 0));
    uint32_t cluster = first;
    for (uint32_t n = 1;; ++n) {
        if (fat_status s = take(vol, f, cluster); s != fat_status::ok)
            return s;
        fat_result<uint32_t> value = fat_table_get(vol, cluster);
        if (value.status != fat_status::ok)
            return value.status;
        fat_entry_class kind = classify(vol, value.value);
        if (n == needed) {
            if (kind == fat_entry_class::next)
                f.cut_after(cluster);
            else if (kind != fat_entry_class::end)
                return fat_status::corrupt;
            return fat_status::ok;
        }
        if (kind != fat_entry_class::next)
            return fat_status::corrupt;
        cluster = fat_value_cluster(vol, value.value);
    }
}

bool is_dot_entry(const fat_dirent& e)
{
    return e.name[0] == '.' && (e.name[1] == 0 || (e.name[1] == '.' && e.name[2] == 0));
}

fat_status take_entry(const fat_volume* vol, findings& f, const fat_dirent& e)
{
    if (is_dot_entry(e))
        return fat_status::ok;
    if (fat_is_directory(e)) {
        if (e.first_cluster == 0)
            return fat_status::corrupt;
        fat_status s = take_directory_chain(vol, f, e.first_cluster);
        if (s == fat_status::ok)
            f.directories.push_back(e.first_cluster);
        return s;
    }
    if (e.attributes & ATTR_VOLUME_LABEL)
        return fat_status::ok;
    if (e.first_cluster == 0)
        return e.size == 0 ? fat_status::ok : fat_status::corrupt;
    return take_file_chain(vol, f, e.first_cluster, e.size);
}

// Long-name slots that no short entry completes: a set torn by a cut, or a
// short entry deleted without them. Followed slot by slot across a
// directory's chunks and clusters.
class orphan_finder {
public:
    explicit orphan_finder(std::vector<uint64_t>& orphans) : orphans_(orphans) {}
    void free_slots() { drop(); }
    void used_slot(const uint8_t* slot, uint64_t offset)
    {
        if (slot[11] != FAT_ATTR_LONG_NAME) {
            if (next_ != 0 || (!run_.empty() && checksum_ != fat_short_name_checksum(slot)))
                drop();
            run_.clear();
            return;
        }
        const uint8_t ordinal = slot[0] & 0x3F;
        const bool starts = (slot[0] & 0x40) != 0;
        if (starts || ordinal != next_ || slot[13] != checksum_)
            drop();
        if (!starts && run_.empty()) {
            orphans_.push_back(offset);  // a set's middle without its start
            return;
        }
        if (ordinal == 0) {
            orphans_.push_back(offset);
            return;
        }
        checksum_ = slot[13];
        run_.push_back(offset);
        next_ = static_cast<uint8_t>(ordinal - 1);
    }
    // The slots of a run still open when the directory ends.
    void finish() { drop(); }

private:
    void drop()
    {
        orphans_.insert(orphans_.end(), run_.begin(), run_.end());
        run_.clear();
        next_ = 0;
    }

    std::vector<uint64_t>& orphans_;
    std::vector<uint64_t> run_;
    uint8_t next_ = 0;
    uint8_t checksum_ = 0;
};

struct tree_visitor final : fat_dir_visitor {
    tree_visitor(const fat_volume* v, findings& fi) : vol(v), f(fi), orphans(fi.orphans) {}
    void free_slots(uint32_t, uint64_t, uint32_t) override { orphans.free_slots(); }
    void used_slots(uint32_t, uint64_t offset, const uint8_t* slots, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            orphans.used_slot(slots + size_t{i} * FAT_SLOT_BYTES, offset + i * FAT_SLOT_BYTES);
    }
    bool entry(const fat_dirent& e, const uint8_t*) override
    {
        status = take_entry(vol, f, e);
        return status == fat_status::ok;
    }

    const fat_volume* vol;
    findings& f;
    orphan_finder orphans;
    fat_status status = fat_status::ok;
};

fat_status walk_directory(fat_volume* vol, findings& f, uint32_t first)
{
    fat_dirent self{};
    self.attributes = FAT_ATTR_DIRECTORY;
    self.first_cluster = first;
    fat_dir_handle dir{vol, self, first, 0, 0};
    tree_visitor visit(vol, f);
    fat_dirent e{};
    fat_status s = fat_dir_walk(&dir, &e, visit);
    if (s == fat_status::ok)
        return visit.status;  // the visitor stopped the walk
    if (s == fat_status::end)
        visit.orphans.finish();
    return s == fat_status::end ? fat_status::ok : s;
}

fat_status walk_tree(fat_volume* vol, findings& f)
{
    if (!fat_is_fixed_root(vol, 0)) {
        if (fat_status s = take_directory_chain(vol, f, fat_dir_start_cluster(vol, 0));
            s != fat_status::ok)
            return s;
    }
    f.directories.push_back(0);
    while (!f.directories.empty()) {
        uint32_t first = f.directories.back();
        f.directories.pop_back();
        if (fat_status s = walk_directory(vol, f, first); s != fat_status::ok)
            return s;
    }
    return fat_status::ok;
}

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
        fat_entry_class kind = classify(vol, raw);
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
        return vol->part->write_run(at + size_t{i} * ops.width, static_cast<uint8_t>(ops.width), 0,
                                    0, j - i) != 0;
    return vol->part->write(at + size_t{i} * ops.width, bytes, static_cast<uint16_t>(length)) != 0;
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

}  // namespace

int fat_volume_recover(fat_volume* vol)
{
    if (!vol || !vol->part)
        return 0;
    findings f;
    if (!f.init(fat_entry_count(vol))) {
        puts("Card recovery: no memory for it; the card is left as it is.");
        return 0;
    }
    fat_status walked = walk_tree(vol, f);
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
        if (!vol->part->write(at, &FAT_SLOT_DELETED, 1)) {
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
        static_cast<unsigned>(f.orphans.size()), stale ? "set right" : "right");
    if (vol->part->barrier && !vol->part->barrier())
        return 0;
    return 1;
}
