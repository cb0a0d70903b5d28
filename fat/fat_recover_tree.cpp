// The recovery's walk of the directory tree: which clusters the entries
// reach, which chains outrun their file, which long-name slots are orphans.
#include <cstdint>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_entry.h"
#include "fat/fat_recover.h"
#include "fat/fat_table.h"

namespace {

constexpr uint8_t ATTR_VOLUME_LABEL = 0x08;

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
        fat_entry_class kind = fat_classify(vol, value.value);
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
    void free_slots(uint32_t, uint64_t, const uint8_t*, uint32_t) override { orphans.free_slots(); }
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

}  // namespace

fat_status fat_recover_walk_tree(fat_volume* vol, findings& f)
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
