// Each write of an operation against the phases' list (R2 in
// fat/fat_device.h): what the write touches, classed from the volume before
// and after the operation, must be allowed in the phase it is tagged with.
// The cut states catch a wrong phase only where a subset shows it; this
// names the write.
#include "test_support/fat_model_phases.h"
#include "fat/le.h"
#include "test_support/fat_model_cuts.h"
#include "test_support/fat_model_raw.h"

namespace fat_model {
namespace {

using namespace phases;

// One bit per phase, at the phase's enum value, so a rule can allow several at once: A | R passes
// in allocate and in reference. verdict() and allowed_in() read the bits back with the same shift.
constexpr unsigned A = 1u << unsigned(write_phase::allocate);
constexpr unsigned R = 1u << unsigned(write_phase::reference);
constexpr unsigned L = 1u << unsigned(write_phase::release);
constexpr unsigned S = 1u << unsigned(write_phase::summary);

// RULES is indexed by int(touch), so its rows must stay in the order of the touch enum, and a new
// kind needs its row at the same place. Nothing checks this at compile time. An allowed of 0 means
// the touch is wrong in whatever phase it comes.
struct touch_rule {
    const char* what;
    unsigned allowed;
};

// clang-format off
const touch_rule RULES[] = {
    {"a free FAT entry taken for a new run",                         A},
    {"an entry of a run this operation allocated, linked or ended",  A | R},
    {"a FAT link onto a cluster this operation allocated",           R},
    {"a FAT link made an end marker (a chain cut)",                  R},
    {"a FAT entry freed",                                            L},
    {"a FAT entry linked to a cluster allocated before",             0},
    {"a FAT32 entry's reserved top bits changed",                    0},
    {"the mark set",                                                 A},
    {"the mark cleared",                                             S},
    {"file data",                                                    A},
    {"data into a cluster no chain holds, before or after",          0},
    {"a new directory cluster zeroed",                               A},
    {"a new directory's \".\" or \"..\"",                            A},
    {"an end marker made a deleted slot",                            A},
    {"a new entry",                                                  R},
    {"an entry marked deleted",                                      R},
    {"the old entry of a moved file marked deleted",                 L},
    {"a size that needs a link this operation made",                 L},
    {"a size grown or a first cluster given, needing no new link",   R | L},
    {"an entry's size cut, its first cluster dropped, another field", R},
    {"an existing entry pointed at a chain allocated before",        0},
    {"a FAT copy's entry made the first FAT's (a recovery's)",       R | L},
    {"an entry in use made an end marker",                           0},
    {"the FS-information sector",                                    S},
    {"a reserved sector other than the boot and FS-information sectors", 0},
};
// clang-format on

const char* phase_name(write_phase p)
{
    // Indexed by the phase's value, so the names must follow write_phase's order.
    static const char* const names[] = {"allocate", "reference", "release", "summary"};
    return names[int(p)];
}

// Lists the phases whose bits are set: A | R reads "only in allocate or reference", 0 reads "in no
// phase".
std::string allowed_in(unsigned allowed)
{
    std::string out;
    for (int p = 0; p < WRITE_PHASE_COUNT; ++p) {
        if (allowed >> p & 1)
            out += std::string(out.empty() ? "" : " or ") + phase_name(write_phase(p));
    }
    return out.empty() ? "in no phase" : "only in " + out;
}

// Checks one operation's logged writes. The constructor gathers which clusters belong to
// directories and files, run() adds what the writes themselves show, and only then is each write
// classed and held against RULES.
class phase_check {
public:
    phase_check(const raw_items& before, const raw_items& after, bool move, bool recovery)
    {
        // g_ refers to f_.g, so this copy has to come before anything that uses g_.
        f_.g = raw_.g;
        f_.recovery = recovery;
        f_.move = move;
        // Both sides go into the same sets: a cluster freed by the operation and one it gave out
        // both count as held. The chains by first cluster come from the after side alone, and an
        // empty file, with cluster 0, has none.
        for (const raw_items* side : {&before, &after}) {
            for (const auto& [path, it] : *side) {
                auto& set = it.directory ? f_.dirs : f_.files;
                set.insert(it.chain.begin(), it.chain.end());
                if (side == &after && !it.directory && it.cluster)
                    f_.chains_after[it.cluster] = it.chain;
            }
        }
        std::string e;
        // FAT32's root directory is a cluster chain in the data area. Without its clusters here,
        // check() would not send writes to it on to the slot check. FAT16's root lies below
        // data_start and is recognised by that.
        if (g_.fat32()) {
            for (uint32_t c : raw_.chain(g_.root_cluster, e))
                f_.dirs.insert(c);
        }
    }

    // Returns "" when every write fits its phase, otherwise a description of the first that does
    // not.
    std::string run()
    {
        const std::vector<write_record>& writes = cut_log::writes();
        // Each pass runs over all the writes before the next begins, because find_links() looks
        // clusters up in the taken set this one fills, and check() needs the finished facts.
        for (const write_record& w : writes)
            find_new(w);
        for (const write_record& w : writes)
            find_links(w);
        for (const write_record& w : writes) {
            if (w.window >= g_.root_start && !in_fat(w.window))
                find_new_slots(f_, w);
        }
        tallies()["writes whose phase was checked"] += writes.size();
        for (size_t i = 0; i < writes.size(); ++i) {
            if (std::string e = check(writes[i]); !e.empty()) {
                const write_record& w = writes[i];
                return "write " + std::to_string(i + 1) + " of " + std::to_string(writes.size()) +
                       " (device offset " + std::to_string(w.offset) + ", " +
                       std::to_string(w.length) + " bytes), tagged " + phase_name(w.phase) + ": " +
                       e;
            }
        }
        return "";
    }

private:
    // True for every copy of the FAT, not just the first; the end is exclusive.
    bool in_fat(uint64_t at) const
    {
        return at >= g_.fat_start && at < g_.fat_start + g_.fats * g_.fat_bytes;
    }
    uint32_t width() const { return g_.fat32() ? 4 : 2; }
    uint32_t masked(uint32_t v) const { return g_.fat32() ? v & 0x0FFFFFFF : v; }
    // Expects a masked value: on FAT32 an ordinary link with any of its top four bits set would
    // otherwise pass as an end marker.
    bool is_end(uint32_t v) const { return v >= (g_.fat32() ? 0x0FFFFFF8u : 0xFFF8u); }
    uint32_t load(const std::vector<uint8_t>& b, size_t at) const
    {
        return width() == 4 ? get_le32(&b[at]) : get_le16(&b[at]);
    }

    // Calls f(entry, value before, value after, raw before, raw after) for
    // every FAT entry the write changes.
    template <class F>
    void each_entry(const write_record& w, F f) const
    {
        if (!in_fat(w.window))
            return;
        // Steps from the start of the window, so the window must begin on an entry boundary, and
        // before must be at least as long as after.
        for (size_t at = 0; at + width() <= w.after.size(); at += width()) {
            uint32_t b = load(w.before, at), a = load(w.after, at);
            // Compares the raw values, so a change in FAT32's reserved top bits alone still
            // reaches f, with equal masked values.
            if (a == b)
                continue;
            // The remainder folds every FAT copy onto the same entry numbers. On FAT16 with
            // fat_bytes 0x4000, a change 0x4006 bytes past fat_start is 6 bytes into the second
            // copy, entry 3.
            auto entry =
                static_cast<uint32_t>((w.window + at - g_.fat_start) % g_.fat_bytes / width());
            f(entry, masked(b), masked(a), b, a);
        }
    }

    void find_new(const write_record& w)
    {
        // An entry stays in taken even if a later write frees it again. Entries 0 and 1 stand for
        // no cluster and are left out.
        each_entry(w, [&](uint32_t e, uint32_t b, uint32_t a, uint32_t, uint32_t) {
            if (e >= 2 && b == 0 && a != 0)
                f_.taken.insert(e);
        });
    }

    // Links written outside allocate onto a cluster the operation took: a
    // size that needs one goes on the card after it.
    void find_links(const write_record& w)
    {
        // Links made in allocate are left out, so linked holds just those a size may have to wait
        // for.
        if (w.phase == write_phase::allocate)
            return;
        each_entry(w, [&](uint32_t e, uint32_t, uint32_t a, uint32_t, uint32_t) {
            if (e >= 2 && f_.taken.count(a))
                f_.linked.insert(e);
        });
    }

    // An empty result means the phase is allowed; otherwise the text names the touch, the place
    // and the phases that would do.
    std::string verdict(const write_record& w, touch t, const std::string& detail = "") const
    {
        const touch_rule& rule = RULES[int(t)];
        if (rule.allowed >> unsigned(w.phase) & 1)
            return "";
        return std::string(rule.what) + (detail.empty() ? "" : " (" + detail + ")") +
               ": R2 allows it " + allowed_in(rule.allowed);
    }

    std::string check(const write_record& w) const
    {
        // The order of these tests matters: once the FAT and everything below it are dealt with,
        // whatever lies below data_start can be taken for the fixed root.
        if (in_fat(w.window))
            return check_fat(w);
        if (w.window < g_.fat_start)
            return check_reserved(w);
        if (w.window < g_.data_start)
            return check_slots(w, false);  // FAT16's fixed root
        // Cluster 2 starts at data_start. With 4096-byte clusters, a write of 5000 bytes at
        // data_start + 10000 covers clusters 2 + 10000 / 4096 = 4 to 2 + 14999 / 4096 = 5. A
        // length of 0 is counted as 1, so that last never falls below first.
        auto first = static_cast<uint32_t>(2 + (w.offset - g_.data_start) / g_.cluster_bytes);
        auto last = static_cast<uint32_t>(
            2 +
            (w.offset + std::max<uint32_t>(w.length, 1) - 1 - g_.data_start) / g_.cluster_bytes);
        // The first cluster alone decides that a write goes to a directory. If the operation took
        // that cluster, the slots are classed as those of a new directory cluster.
        if (f_.dirs.count(first))
            return check_slots(w, f_.taken.count(first) != 0);
        for (uint32_t c = first; c <= last; ++c) {
            if (!f_.files.count(c) && !f_.taken.count(c) && !f_.dirs.count(c))
                return verdict(w, touch::stray_data, "cluster " + std::to_string(c));
        }
        return verdict(w, touch::file_data);
    }

    std::string check_fat(const write_record& w) const
    {
        std::string out;
        each_entry(w, [&](uint32_t e, uint32_t b, uint32_t a, uint32_t raw_b, uint32_t raw_a) {
            // each_entry() cannot be stopped early, so once a verdict stands the remaining entries
            // are passed over and the first fault is the one reported. Entries from g_.entries()
            // on belong to no cluster.
            if (!out.empty() || e >= g_.entries())
                return;
            std::string where = "entry " + std::to_string(e) + " from " + std::to_string(raw_b) +
                                " to " + std::to_string(raw_a);
            touch t;
            if (e < 2) {
                // This bit is set while the volume is clean, so losing it sets the mark: on FAT16
                // 0xFFFF to 0x7FFF is mark_set and the way back mark_cleared. A change to any
                // other bit is not allowed in any phase.
                uint32_t clean = g_.fat32() ? 0x08000000 : 0x8000;
                if ((raw_b ^ raw_a) != clean)
                    t = touch::other_reserved;
                else
                    t = raw_a & clean ? touch::mark_cleared : touch::mark_set;
            } else if (f_.recovery && w.window >= g_.fat_start + g_.fat_bytes &&
                       a == raw_.value(e)) {
                // Has to be tested before the general cases: a recovery filling a 0 in the second
                // copy would otherwise count as a new run and be refused outside allocate.
                t = touch::copy_mended;
            } else if (a == b) {
                // The raw values differ but the masked ones agree, which only FAT32's top four
                // bits can cause.
                t = is_end(a) ? touch::new_run : touch::top_bits;
                if (t == touch::new_run)
                    return;  // one end marker for another
            } else if (b == 0) {
                // Tested before taken, which holds this entry too: its first write would otherwise
                // pass as a relink and be allowed in reference.
                t = touch::new_run;
            } else if (a == 0) {
                t = touch::freed;
            } else if (f_.taken.count(e)) {
                // A run the operation took may end or lead on to another taken cluster, but must
                // not run into one that was in use before.
                t = is_end(a) || f_.taken.count(a) ? touch::run_relinked : touch::relinked;
            } else if (is_end(a)) {
                t = touch::chain_cut;
            } else {
                // Appending cluster 9 to a file ending at 5 gives entry 9 from 0 to an end marker
                // (new_run), then entry 5 from an end marker to 9 (link).
                t = f_.taken.count(a) ? touch::link : touch::relinked;
            }
            out = verdict(w, t, where);
        });
        return out;
    }

    std::string check_reserved(const write_record& w) const
    {
        const uint64_t sector = w.window / g_.bytes_per_sector;
        // FAT32 keeps a backup of its first sectors six sectors on, the FS-information sector
        // among them. On FAT16 fsinfo_sector is 0 and the test is skipped.
        if (raw_.fsinfo_sector &&
            (sector == raw_.fsinfo_sector || sector == raw_.fsinfo_sector + 6))
            return verdict(w, touch::fs_information);
        // The boot sector's state byte; its bit 0 is the mark, and here 1 means set, the opposite
        // sense to the bit in the FAT.
        const uint64_t state_at = g_.fat32() ? 0x41 : 0x25;
        for (uint64_t boot : {uint64_t{0}, uint64_t{6}}) {
            const uint64_t at = boot * g_.bytes_per_sector + state_at;
            if (boot && !g_.fat32())
                continue;
            if (at < w.window || at >= w.window + w.after.size())
                continue;
            const size_t i = size_t(at - w.window);
            bool changed_elsewhere = false;
            for (size_t k = 0; k < w.after.size(); ++k)
                changed_elsewhere = changed_elsewhere || (k != i && w.before[k] != w.after[k]);
            // Only a flip of bit 0 with every other byte unchanged counts as the mark. State 0x00
            // to 0x01 sets it; 0x00 to 0x03 falls through to other_reserved.
            if (!changed_elsewhere && (w.before[i] ^ w.after[i]) == 1)
                return verdict(w, w.after[i] & 1 ? touch::mark_set : touch::mark_cleared);
        }
        return verdict(w, touch::other_reserved);
    }

    std::string check_slots(const write_record& w, bool in_new) const
    {
        // One write can change several slots, each with its own kind, and the first one not
        // allowed decides. A write that changes no slot passes.
        for (const slot_change& c : slot_changes(f_, w, in_new)) {
            if (std::string e = verdict(w, c.kind, c.where); !e.empty())
                return e;
        }
        return "";
    }

    // g_ points into this object's own f_, so a copy of the object would go on using the
    // original's geometry.
    raw_volume raw_;
    op_facts f_;
    const testlib::card_geometry& g_ = f_.g;
};

}  // namespace

// Reads the device and the cut log as they stand at the call, so it must run while the log still
// holds this operation's writes. The result is "" when all of them fit.
std::string check_phases(const raw_items& before, const raw_items& after, bool move, bool recovery)
{
    return phase_check(before, after, move, recovery).run();
}

}  // namespace fat_model
