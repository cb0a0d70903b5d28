// Power cuts during an operation: every state a cut may leave (the phases
// before it, then a subset of the units of the phase under way) laid on the
// device and read raw, checked against what a cut may leave: chains whole
// and none shorter than its file, no cluster in two chains, every file the
// operation leaves alone as it was, a file it changes in its old or its new
// state, a new one absent, empty or complete. Lost clusters, a longer chain,
// differing FAT copies and orphan long-name slots are allowed.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support/fat_model.h"
#include "test_support/fat_model_cut_log.h"

namespace fat_model {

// A file or directory as the raw image holds it.
struct raw_item {
    bool directory = false;
    uint32_t size = 0;
    uint32_t cluster = 0;
    std::vector<uint32_t> chain;
    bool operator==(const raw_item&) const = default;
};
using raw_items = std::map<std::string, raw_item>;  // by path

// Every entry of the volume on the device, with the checks a cut state
// must pass on its own; empty when they hold, else what failed. Entries
// whose first cluster is in `moved` may be found twice (a move under way),
// their chain then taken once.
std::string walk_items(raw_items& out, const std::set<uint32_t>& moved = {});

// The cut states of the writes cut_log kept, chosen as fat_model_cuts.cpp
// says: each is laid on the device and handed to `check`, which returns ""
// when it holds. The device is left as after the operation. Returns the
// first failure, with the cut that shows it.
// `pick` gets one of the cut states checked, drawn at random.
using cut_checker = std::string (*)(void* user);
std::string check_cuts(rng& r, void* user, cut_checker check, std::vector<bool>& pick);

// Every write cut_log kept against the phases' list (R2 in
// fat/fat_device.h): what it touches (FAT entries taken, linked, cut or
// freed; file data; directory slots of new or existing clusters: new
// entries, deleted marks, sizes and first clusters; the reserved sectors)
// allowed in the phase it is tagged with, `before` and `after` being the
// volume on either side of the operation, the device as after it. "" when
// all are, else the first write that is not, its phase and the rule.
// `move`: the operation moves an entry, whose old entry goes last.
// `recovery`: the writes are fat_volume_recover's, which also makes the FAT
// copies' entries the first's.
std::string check_phases(const raw_items& before, const raw_items& after, bool move,
                         bool recovery = false);

// The checks of one operation's cuts: kept when the operation is done.
class cut_expectations {
public:
    // The device as after the operation: reads both states, then checks
    // what does not depend on the cut. "" when it holds.
    // `targets`: files the operation writes, whether or not their entries
    // change.
    std::string prepare(const std::set<std::string>& targets);
    // One cut state, laid on the device.
    std::string check_cut() const;
    // The volume before and after the operation, as prepare read them.
    const raw_items& before() const { return before_; }
    const raw_items& after() const { return after_; }

private:
    struct piece {
        uint64_t offset;
        std::vector<uint8_t> pre, post;
        bool in_old;  // within the file's old bytes: the old value is allowed
    };
    std::string unchanged_kept(const std::string& path, const raw_item& was,
                               const raw_items& cut) const;
    std::string target_right(const std::string& path, const raw_items& cut) const;
    bool changed(const std::string& path) const;
    bool torn_alias(const raw_item& c) const;
    std::string bytes_right(const std::string& path, const raw_item& now) const;
    void collect_pieces(const std::string& path, const raw_item& item, bool is_new);
    std::string untouched_data_kept() const;

    std::set<std::string> targets_;
    raw_items before_, after_;
    std::set<uint32_t> moved_;  // first clusters of entries the operation moves
    std::map<std::string, std::vector<piece>> old_pieces_, new_pieces_;
};

}  // namespace fat_model
