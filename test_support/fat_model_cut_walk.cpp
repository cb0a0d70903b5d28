// The raw walk of a cut state, and the cut states chosen.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "test_support/fat_model_cuts.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_raw.h"
#include "test_support/fat_model_tree.h"

namespace fat_model {
namespace {

// Reads the directory tree from the raw image into `out_`, keyed by path, and marks each cluster
// as a chain takes it, so that a second claim on it is caught. The first failure ends the walk,
// with the items met so far left in `out_`. Marks are never cleared, so an object serves for one
// walk.
class item_walk {
public:
    item_walk(raw_items& out, const std::set<uint32_t>& moved)
        : out_(out), moved_(moved), used_(raw_.g.entries(), 0)
    {
    }

    std::string run()
    {
        // No entry is walked for the root itself, so its chain is taken here; otherwise a file
        // sharing its clusters would go unnoticed.
        if (raw_.g.fat32() && !take(raw_.g.root_cluster, "root directory", nullptr))
            return error_;
        // The result can be dropped: a failed walk has left its message in `error_`.
        walk(0, "");
        return error_;
    }

private:
    bool take(uint32_t first, const std::string& what, std::vector<uint32_t>* chain)
    {
        std::string e;
        std::vector<uint32_t> c = raw_.chain(first, e);
        if (!e.empty())
            return fail(what + ": " + e);
        for (uint32_t x : c) {
            if (used_[x])
                return fail(what + ": cluster " + std::to_string(x) + " is in two chains");
            used_[x] = 1;
        }
        if (chain)
            *chain = std::move(c);
        return true;
    }

    bool walk(uint32_t dir_cluster, const std::string& prefix)
    {
        std::string e;
        std::vector<raw_entry> entries = raw_.list(dir_cluster, e);
        if (!e.empty())
            return fail((prefix.empty() ? "/" : prefix) + ": " + e);
        for (const raw_entry& x : entries) {
            // Dot entries name directories already taken, and following them would report a shared
            // chain.
            if (!x.dot() && !item(x, prefix))
                return false;
        }
        return true;
    }

    bool item(const raw_entry& x, const std::string& prefix)
    {
        std::string path = prefix + "/" + x.name;
        // A second entry of the same name gets its offset added, as in "/A@1088", so that it does
        // not overwrite the first.
        if (out_.count(path))
            path += "@" + std::to_string(x.offset);
        raw_item& it = out_[path];
        it.directory = x.directory();
        it.size = x.size;
        it.cluster = x.cluster;
        if (moved_.count(x.cluster)) {
            // A moved entry may be at both places until its old one is
            // released: walked once.
            auto [seen, first] = moved_chains_.try_emplace(x.cluster);
            // The second place gets a copy of the chain and is not walked, so a moved directory's
            // contents are listed only under the path met first.
            if (!first) {
                it.chain = seen->second;
                return true;
            }
            if (!take(x.cluster, hex(path), &seen->second))
                return false;
            it.chain = seen->second;
            return !it.directory || walk(x.cluster, path);
        }
        if (it.directory) {
            // walk(0) reads the root, so following a zero cluster would come back to this same
            // entry without end.
            if (x.cluster == 0)
                return fail(hex(path) + ": a directory without a cluster");
            return take(x.cluster, hex(path), &it.chain) && walk(x.cluster, path);
        }
        if (x.cluster && !take(x.cluster, hex(path), &it.chain))
            return false;
        uint64_t need = clusters_for(x.size, raw_.g.cluster_bytes);
        // Only a chain too short for the size fails here; a longer one is accepted in a cut state,
        // whereas clean() demands equality after recovery.
        if (it.chain.size() < need)
            return fail(hex(path) + ": chain of " + std::to_string(it.chain.size()) +
                        " clusters for size " + std::to_string(x.size));
        return true;
    }

    // Keeps the first message only, and returns false so that callers can pass it straight up.
    bool fail(const std::string& what)
    {
        if (error_.empty())
            error_ = what;
        return false;
    }

    raw_items& out_;
    const std::set<uint32_t>& moved_;
    std::map<uint32_t, std::vector<uint32_t>> moved_chains_;
    // Must stay declared before `used_`, which the constructor sizes from its geometry.
    raw_volume raw_;
    std::vector<uint8_t> used_;
    std::string error_;
};

const char* phase_name(write_phase p)
{
    // Indexed by the enumerator's value, so the order must match write_phase.
    static const char* const names[] = {"allocate", "reference", "release", "summary"};
    return names[int(p)];
}

// Subsets of a group of `n` units, as index lists: all of them when few,
// else the first alone, all but the last and two drawn at random. The
// empty subset and the whole group are states between groups.
std::vector<std::vector<size_t>> subsets(size_t n, rng& r)
{
    std::vector<std::vector<size_t>> out;
    if (n <= 3) {
        // The bounds leave out the empty and the full mask: 3 units give masks 1 to 6, 2 units
        // give {0} and {1}, and a single unit gives none.
        for (uint32_t mask = 1; mask + 1 < (1u << n); ++mask) {
            out.emplace_back();
            for (size_t i = 0; i < n; ++i) {
                if (mask >> i & 1)
                    out.back().push_back(i);
            }
        }
        return out;
    }
    out.push_back({0});
    out.emplace_back();
    for (size_t i = 0; i + 1 < n; ++i)
        out.back().push_back(i);
    for (int k = 0; k < 2; ++k) {
        out.emplace_back();
        for (size_t i = 0; i < n; ++i) {
            if (r.chance(50))
                out.back().push_back(i);
        }
    }
    return out;
}

}  // namespace

// Pass `out` empty: an entry whose path is already in it is taken for a duplicate and renamed.
std::string walk_items(raw_items& out, const std::set<uint32_t>& moved)
{
    return item_walk(out, moved).run();
}

// Lays one cut state after another and runs `check` on each, stopping at the first failure. `pick`
// receives one of the states laid, and stays as it was when there is none, as with a single unit.
std::string check_cuts(rng& r, void* user, cut_checker check, std::vector<bool>& pick)
{
    uint32_t seen = 0;
    const std::vector<cut_unit>& units = cut_log::units();
    // Groups: the units of one stretch and phase, in the order they land.
    std::map<std::pair<int, int>, std::vector<size_t>> groups;
    // The map sorts by stretch, then phase, so within a stretch an allocate unit lands before a
    // reference unit even if it was written later.
    for (size_t i = 0; i < units.size(); ++i)
        groups[{units[i].stretch, int(units[i].phase)}].push_back(i);
    std::vector<bool> chosen(units.size(), false);
    std::string failure;
    for (const auto& [key, members] : groups) {
        std::vector<std::vector<size_t>> sets = subsets(members.size(), r);
        // Adds the state between this group and the one before. The first group goes without, as
        // that would be the device before the operation. Groups of 2 and 3 units thus give 2 + 7
        // states.
        if (key != groups.begin()->first)
            sets.emplace_back();
        for (const std::vector<size_t>& set : sets) {
            std::vector<bool> cut = chosen;
            for (size_t i : set)
                cut[members[i]] = true;
            cut_log::lay(cut);
            // The k-th state replaces the pick with chance 1/k, which leaves every state laid
            // equally likely without knowing their number beforehand: the first is always taken,
            // the second half the time.
            if (r.below(++seen) == 0)
                pick = cut;
            failure = check(user);
            if (!failure.empty()) {
                std::string where = "cut in stretch " + std::to_string(key.first);
                where += ", ";
                where += phase_name(write_phase(key.second));
                where += " phase, " + std::to_string(set.size());
                where += " of its " + std::to_string(members.size());
                where += " units landed: ";
                where += failure;
                failure = std::move(where);
                break;
            }
        }
        if (!failure.empty())
            break;
        // Later groups are cut with this one landed in full.
        for (size_t i : members)
            chosen[i] = true;
    }
    // Reached after a failure too, so the device ends as the operation left it.
    cut_log::lay_after();
    return failure;
}

}  // namespace fat_model
