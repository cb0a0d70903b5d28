// Internal to the phase check (fat_model_phases.cpp, fat_model_phase_slots.cpp):
// what a write may touch, what the check knows of the operation, and the
// classing of the directory slots a write changes.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "test_support/card_geometry.h"
#include "test_support/fat_model_cut_log.h"

namespace fat_model::phases {

// What a write may touch; RULES (fat_model_phases.cpp) gives the phases R2
// allows each in.
enum class touch {
    new_run,
    run_relinked,
    link,
    chain_cut,
    freed,
    relinked,
    top_bits,
    mark_set,
    mark_cleared,
    file_data,
    stray_data,
    dir_zeroed,
    dots,
    end_to_deleted,
    new_entry,
    deleted,
    moved_away,
    size_after_link,
    entry_grown,
    entry_changed,
    repointed,
    copy_mended,
    slot_ended,
    fs_information,
    other_reserved,
};

// What the check knows of the operation.
struct op_facts {
    testlib::card_geometry g;
    bool move = false;                         // a move: its old entry goes last
    bool recovery = false;                     // the writes of fat_volume_recover
    std::unordered_set<uint32_t> dirs, files;  // clusters of their chains, before or after
    std::unordered_map<uint32_t, std::vector<uint32_t>> chains_after;  // files', by first cluster
    std::set<uint32_t> taken;      // FAT entries the operation took from free
    std::set<uint32_t> linked;     // entries linked onto them outside allocate
    std::set<uint64_t> new_slots;  // slots a write turned from free to in use
};

// Notes the slots the write turns from free to in use: later writes to them
// fill in the same new entry.
void find_new_slots(op_facts& f, const write_record& w);

struct slot_change {
    touch kind;
    std::string where;
};
// Each slot of a directory the write changes, in order; in_new: the
// write lands in a directory cluster the operation took.
std::vector<slot_change> slot_changes(const op_facts& f, const write_record& w, bool in_new);

}  // namespace fat_model::phases
