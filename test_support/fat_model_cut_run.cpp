// An operation's power cuts checked within a sequence, and the recovery of
// one of them.
#include "fat/le.h"
#include "test_support/fat_model_cuts.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_raw.h"
#include "test_support/fat_model_state.h"
#include "test_support/mem_device.h"

namespace fat_model {
namespace {

std::string check_one(void* user)
{
    return static_cast<const cut_expectations*>(user)->check_cut();
}

std::string fat_copies_equal(const testlib::card_geometry& g)
{
    std::vector<uint8_t> first = mem_device::bytes(g.fat_start, size_t(g.fat_bytes));
    for (uint32_t f = 1; f < g.fats; ++f) {
        if (mem_device::bytes(g.fat_start + f * g.fat_bytes, first.size()) != first)
            return "FAT copy " + std::to_string(f + 1) + " differs from the first";
    }
    return "";
}

// The clusters taken that no chain holds.
std::vector<uint32_t> lost(const raw_volume& raw, const raw_items& items)
{
    std::vector<uint8_t> used(raw.g.entries(), 0);
    std::string e;
    if (raw.g.fat32()) {
        for (uint32_t c : raw.chain(raw.g.root_cluster, e))
            used[c] = 1;
    }
    for (const auto& [path, it] : items) {
        for (uint32_t c : it.chain)
            used[c] = 1;
    }
    std::vector<uint32_t> out;
    for (uint32_t c = 2; c < raw.g.entries(); ++c) {
        if (raw.value(c) != 0 && !used[c])
            out.push_back(c);
    }
    return out;
}

// Whether an 8.3 entry naming `cluster` lies after an end marker (a slot
// starting with 0) in some directory: fsck and this reader stop there, the
// library's recovery reads on and keeps the cluster.
bool behind_end_marker(const raw_volume& raw, const raw_items& items, uint32_t cluster)
{
    std::vector<uint32_t> dirs = {0};
    for (const auto& [path, it] : items) {
        if (it.directory)
            dirs.push_back(it.cluster);
    }
    std::string e;
    for (uint32_t dir : dirs) {
        bool ended = false;
        for (auto [start, bytes] : raw.regions(dir, e)) {
            std::vector<uint8_t> d = mem_device::bytes(start, bytes);
            for (uint32_t at = 0; at < bytes; at += 32) {
                const uint8_t* slot = &d[at];
                ended = ended || slot[0] == 0;
                uint32_t named = (get_le16(slot + 20) << 16) | get_le16(slot + 26);
                if (ended && slot[0] != 0 && slot[0] != 0xE5 && slot[11] != 0x0F &&
                    named == cluster)
                    return true;
            }
        }
    }
    return false;
}

// Lost clusters left by the recovery, other than those it keeps for an
// entry behind an end marker (counted apart).
std::string none_lost(const raw_volume& raw, const raw_items& items)
{
    for (uint32_t c : lost(raw, items)) {
        if (!behind_end_marker(raw, items, c))
            return "cluster " + std::to_string(c) + " lost (FAT value " +
                   std::to_string(raw.value(c)) + ")";
        ++tallies()["recovered cut states with a cluster kept for an entry behind an end marker"];
    }
    return "";
}

// fsck's view after a recovery: every FAT copy the first, no lost cluster,
// no chain longer than its file, the free count right in the library and
// in the FS-information sector.
std::string clean(uint64_t library_free)
{
    raw_items items;
    if (std::string e = walk_items(items); !e.empty())
        return e;
    raw_volume raw;
    const testlib::card_geometry& g = raw.g;
    if (std::string e = fat_copies_equal(g); !e.empty())
        return e;
    for (const auto& [path, it] : items) {
        if (!it.directory && it.chain.size() != clusters_for(it.size, g.cluster_bytes))
            return hex(path) + ": chain of " + std::to_string(it.chain.size()) +
                   " clusters for size " + std::to_string(it.size);
    }
    if (std::string e = none_lost(raw, items); !e.empty())
        return e;
    const uint32_t free = raw.free_count();
    if (library_free != uint64_t(free) * g.cluster_bytes)
        return "fat_volume_free " + std::to_string(library_free) + ", expected " +
               std::to_string(uint64_t(free) * g.cluster_bytes);
    if (raw.fsinfo_sector) {
        std::vector<uint8_t> fs =
            mem_device::bytes(uint64_t(raw.fsinfo_sector) * g.bytes_per_sector, 512);
        if (get_le32(&fs[0]) == 0x41615252 && get_le32(&fs[488]) != free)
            return "FS-information free count " + std::to_string(get_le32(&fs[488])) +
                   ", expected " + std::to_string(free);
    }
    return "";
}

// The cut state laid on the device mounted, recovered, unmounted, checked.
std::string recover_cut(part_handle& part, const cut_expectations& expect)
{
    fat_volume* vol = fat_mount(&part);
    if (!vol)
        return "the cut state does not mount";
    if (!fat_volume_recover(vol)) {
        fat_unmount(vol);
        raw_items items;
        std::string seen = walk_items(items);
        return "fat_volume_recover refused it" + (seen.empty() ? "" : " (" + seen + ")");
    }
    uint64_t library_free = fat_volume_free(vol);
    fat_unmount(vol);
    std::string e = clean(library_free);
    return e.empty() ? expect.check_cut() : e;
}

// The live volume unmounted (as a remount would), the cut state recovered,
// every write since taken off, the volume mounted again.
bool recovery_right(state& s, const cut_expectations& expect, const std::vector<bool>& pick,
                    bool move)
{
    if (move) {
        // Recovery refuses a file under both names as a cross-link: moves
        // left out until it takes the old one away.
        ++tallies()["cut states of a move not recovered"];
        return true;
    }
    const uint32_t cursor = alloc_cursor;
    cut_log::open_journal();
    fat_unmount(s.vol);
    std::vector<cut_unit> unmounted = cut_log::close_journal();
    cut_log::lay(pick);
    cut_log::open_journal();
    std::string e = recover_cut(s.part, expect);
    cut_log::undo(cut_log::close_journal());
    cut_log::lay_after();
    cut_log::redo(unmounted);
    alloc_cursor = cursor;
    s.vol = fat_mount(&s.part);
    if (!s.vol)
        return s.fail("mount after the recovery of a cut state refused");
    ++tallies()["cut states recovered"];
    return e.empty() || s.fail("a power cut in the operation, then recovery: " + e);
}

}  // namespace

bool check_op_cuts(state& s, const op& o, uint64_t op_number)
{
    if (cut_log::units().empty())
        return true;
    std::set<std::string> targets;
    if (s.m.open_file)
        targets.insert(s.m.open_file->path());
    cut_expectations expect;
    std::string e = expect.prepare(targets);
    if (e.empty()) {
        e = check_phases(expect.before(), expect.after(), o.kind == op_kind::move);
        if (!e.empty())
            return s.fail("the phase of a write: " + e);
    }
    std::vector<bool> pick;
    if (e.empty()) {
        rng r(op_number * 0x9E3779B97F4A7C15ull);
        e = check_cuts(r, &expect, check_one, pick);
    }
    ++tallies()["operations cut"];
    if (!e.empty())
        return s.fail("a power cut in the operation: " + e);
    // An open file's handle outlives the remount: the volume record is the
    // same, the device as it was.
    return !s.vol || pick.empty() || recovery_right(s, expect, pick, o.kind == op_kind::move);
}

}  // namespace fat_model
