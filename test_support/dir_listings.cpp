/*
 * Lists one directory by two routes and reports where they part. by_walk pulls entries from
 * fat_dir_read, while by_decoder finds the slots itself, in the fixed root area or along the
 * cluster chain, and passes them to a slot_feeder that keeps the decoder's state between slots.
 * difference needs the walk's listing first, since it consults every_read_done in the decoder's
 * alone.
 */
#include "test_support/dir_listings.h"

#include <cstdio>
#include <cstring>

#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"

namespace dir_listings {

listing by_walk(fat_dir_handle* dir, size_t cap)
{
    listing out;
    fat_dirent e{};
    // The cap is tested before the read, so a full listing takes no further entry from the handle.
    while (out.entries.size() < cap && fat_dir_read(dir, &e))
        out.entries.push_back(e);
    return out;
}

namespace {

// Feeds slots to fat_entry_decode and keeps the entries they complete.
class slot_feeder {
public:
    slot_feeder(const fat_volume* vol, size_t cap, listing& out) : vol_(vol), cap_(cap), out_(out)
    {
    }
    // False once the listing is to stop: a read failed or it is full.
    bool feed(uint64_t offset)
    {
        uint8_t slot[32];
        if (!vol_->part->read(offset, slot, sizeof slot)) {
            out_.every_read_done = false;
            return false;
        }
        // True means that the slot completed no entry, so the next one is fed with the same state.
        if (fat_entry_decode(slot, offset, &state_))
            return true;
        out_.entries.push_back(entry_);
        entry_ = fat_dirent{};
        state_ = fat_dir_read_state{&entry_, 0, 0, 0, 0};
        return out_.entries.size() < cap_;
    }

private:
    const fat_volume* vol_;
    size_t cap_;
    listing& out_;
    fat_dirent entry_{};
    // Holds the address of entry_, so a copied feeder would still point at the original's entry.
    fat_dir_read_state state_{&entry_, 0, 0, 0, 0};
};

// Whether the FAT entry of `cluster` can be read: an unreadable one ends
// the walk as a failure, not as the chain's end.
bool fat_entry_readable(const fat_volume* vol, uint32_t cluster)
{
    uint8_t value[4];
    uint16_t width = fat_is_fat32(vol) ? 4 : 2;
    // Looks in the first FAT: cluster 5 is at byte 20 on FAT32 and at byte 10 on FAT16.
    return vol->part->read(vol->fat_start + uint64_t{cluster} * width, value, width);
}

}  // namespace

listing by_decoder(const fat_volume* vol, const fat_dirent& dir, size_t cap)
{
    listing out;
    // The feeder compares with cap only after adding an entry, so a cap of 0 would otherwise let
    // one in.
    if (cap == 0)
        return out;
    slot_feeder feeder(vol, cap, out);
    if (fat_is_fixed_root(vol, dir.first_cluster)) {
        for (uint32_t at = 0; at < fat_root_region_bytes(vol); at += 32)
            if (!feeder.feed(vol->root_start + at))
                break;
        return out;
    }
    uint32_t cluster = fat_dir_start_cluster(vol, dir.first_cluster);
    for (uint32_t walked = 1; fat_cluster_valid(vol, cluster); ++walked) {
        uint64_t start = fat_cluster_to_offset(vol, cluster);
        for (uint32_t at = 0; at < vol->bytes_per_cluster; at += 32)
            if (!feeder.feed(start + at))
                return out;
        // Counts the cluster just read, so a looped chain ends after fat_dir_max_clusters
        // clusters.
        if (walked >= fat_dir_max_clusters(vol))
            break;
        if (!fat_entry_readable(vol, cluster)) {
            out.every_read_done = false;
            break;
        }
        cluster = fat_next_cluster(vol, cluster);
    }
    return out;
}

namespace {

std::string describe(const fat_dirent& e)
{
    char text[160];
    std::snprintf(text, sizeof text, "\"%.31s\" attributes %#x cluster %u size %u at %#llx", e.name,
                  e.attributes, e.first_cluster, e.size,
                  static_cast<unsigned long long>(e.entry_offset));
    return text;
}

bool same_entry(const fat_dirent& a, const fat_dirent& b)
{
    return std::strncmp(a.name, b.name, sizeof a.name) == 0 && a.attributes == b.attributes &&
           a.first_cluster == b.first_cluster && a.size == b.size &&
           a.entry_offset == b.entry_offset;
}

}  // namespace

std::string difference(const listing& walked, const listing& decoded)
{
    const auto& w = walked.entries;
    const auto& d = decoded.entries;
    for (size_t i = 0; i < w.size() && i < d.size(); ++i)
        if (!same_entry(w[i], d[i]))
            return "entry " + std::to_string(i) + ": walk " + describe(w[i]) + ", decoder " +
                   describe(d[i]);
    // Only a shorter walk is excused: after a failed slot read, 3 walked against 5 decoded entries
    // agree, but 5 against 3 are still reported.
    bool walk_may_stop_early = !decoded.every_read_done && w.size() < d.size();
    if (w.size() == d.size() || walk_may_stop_early)
        return "";
    return "walk lists " + std::to_string(w.size()) + " entries, decoder " +
           std::to_string(d.size());
}

}  // namespace dir_listings
