// The directory slots a write changes, classed for the phase check.
#include <algorithm>

#include "fat/le.h"
#include "test_support/fat_model_phases.h"
#include "test_support/fat_model_tree.h"

namespace fat_model::phases {
namespace {

bool slot_free(uint8_t first)
{
    return first == 0 || first == 0xE5;
}

bool dot_entry(const uint8_t* s)
{
    return s[0] == '.' && (s[1] == ' ' || (s[1] == '.' && s[2] == ' ')) && s[11] != 0x0F;
}

uint32_t first_cluster(const uint8_t* s)
{
    return (get_le16(s + 20) << 16) | get_le16(s + 26);
}

// A slot in a few words: free, a long-name part, or an 8.3 entry's name,
// first cluster and size.
std::string describe_slot(const uint8_t* s)
{
    if (s[0] == 0)
        return "end marker";
    if (s[0] == 0xE5)
        return "deleted";
    if (s[11] == 0x0F)
        return "long-name part " + std::to_string(s[0] & 0x3F);
    std::string name;
    for (int i = 0; i < 11; ++i)
        name += s[i] >= 0x20 && s[i] < 0x7F ? char(s[i]) : '?';
    return "\"" + name + "\" at cluster " + std::to_string(first_cluster(s)) + ", size " +
           std::to_string(get_le32(s + 28));
}

// Whether what the write puts in the slot at `at` of its window is zeros.
bool zeros_written(const write_record& w, size_t at)
{
    const uint64_t from = std::max(w.offset, w.window + at);
    const uint64_t to = std::min(w.offset + w.length, w.window + at + 32);
    for (uint64_t x = from; x < to; ++x) {
        if (w.after[size_t(x - w.window)] != 0)
            return false;
    }
    return true;
}

// Whether a size of `size` on the chain from `first` needs a link made
// outside allocate in this operation.
bool needs_link(const op_facts& f, uint32_t first, uint32_t size)
{
    auto chain = f.chains_after.find(first);
    if (chain == f.chains_after.end())
        return false;
    uint64_t needed = clusters_for(size, f.g.cluster_bytes);
    for (uint64_t i = 0; i + 1 < needed && i < chain->second.size(); ++i) {
        if (f.linked.count(chain->second[i]))
            return true;
    }
    return false;
}

touch classify(const op_facts& f, const uint8_t* b, const uint8_t* a, bool in_new)
{
    if (in_new) {
        if (dot_entry(a))
            return touch::dots;
        return a[0] == 0xE5 ? touch::end_to_deleted : touch::new_entry;
    }
    if (b[0] == 0 && a[0] == 0xE5)
        return touch::end_to_deleted;
    if (slot_free(b[0]))
        return slot_free(a[0]) ? touch::slot_ended : touch::new_entry;
    if (a[0] == 0xE5)
        return f.move ? touch::moved_away : touch::deleted;
    if (a[0] == 0)
        return touch::slot_ended;
    if (a[11] == 0x0F || b[11] == 0x0F)
        return touch::entry_changed;
    uint32_t was = first_cluster(b), now = first_cluster(a);
    uint32_t size_was = get_le32(b + 28), size_now = get_le32(a + 28);
    if (now != was && now != 0 && !f.taken.count(now) && !dot_entry(a))
        return touch::repointed;
    // Later than reference only delays an entry that names what allocate
    // made (a link that failed leaves the size in release); one that names
    // less must be durable before release frees it.
    bool grows = now != 0 && (size_now > size_was || now != was);
    if (grows)
        return needs_link(f, now, size_now) ? touch::size_after_link : touch::entry_grown;
    return touch::entry_changed;
}

}  // namespace

void find_new_slots(op_facts& f, const write_record& w)
{
    for (size_t at = 0; at + 32 <= w.after.size(); at += 32) {
        if (slot_free(w.before[at]) && !slot_free(w.after[at]))
            f.new_slots.insert(w.window + at);
    }
}

std::vector<slot_change> slot_changes(const op_facts& f, const write_record& w, bool in_new)
{
    std::vector<slot_change> out;
    for (size_t at = 0; at + 32 <= w.after.size(); at += 32) {
        const uint8_t* b = &w.before[at];
        const uint8_t* a = &w.after[at];
        if (std::equal(b, b + 32, a))
            continue;
        touch t = classify(f, b, a, in_new);
        if (in_new && zeros_written(w, at))
            t = touch::dir_zeroed;  // in pieces of 16 bytes
        if (t == touch::repointed && f.new_slots.count(w.window + at))
            t = touch::new_entry;  // the new entry of a move given its chain
        out.push_back({t, "slot at " + std::to_string(w.window + at) + ", " + describe_slot(b) +
                              " to " + describe_slot(a)});
    }
    return out;
}

}  // namespace fat_model::phases
