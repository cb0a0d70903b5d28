// What a cut state must keep of the states before and after the operation.
#include "test_support/fat_model_cuts.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "test_support/card_geometry.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_tree.h"
#include "test_support/mem_device.h"

namespace fat_model {
namespace {

// The volume's geometry, read once an operation (prepare).
testlib::card_geometry geo;

// Where each cluster of a file's chain starts in the file, as far as its
// size needs the chain.
std::unordered_map<uint32_t, uint64_t> positions(const raw_item& it)
{
    std::unordered_map<uint32_t, uint64_t> out;
    if (it.directory)
        return out;
    const uint64_t cb = geo.cluster_bytes;
    for (uint64_t i = 0; i < clusters_for(it.size, uint32_t(cb)) && i < it.chain.size(); ++i)
        out[it.chain[i]] = i * cb;
    return out;
}

// Where a unit lies in a file (positions() of it), and how many of its
// bytes lie within the file's size: {position, count}, count 0 if none.
std::pair<uint64_t, uint64_t> place(const cut_unit& u,
                                    const std::unordered_map<uint32_t, uint64_t>& at, uint32_t size)
{
    const testlib::card_geometry& g = geo;
    if (u.offset < g.data_start)
        return {0, 0};
    auto c = static_cast<uint32_t>(2 + (u.offset - g.data_start) / g.cluster_bytes);
    auto it = at.find(c);
    if (it == at.end())
        return {0, 0};
    uint64_t pos = it->second + (u.offset - g.cluster_offset(c));
    return {pos, pos < size ? std::min<uint64_t>(u.after.size(), size - pos) : 0};
}

// Whether `c` is the state `s`: a file's chain as far as its size needs it,
// a directory's whole.
bool matches(const raw_item& c, const raw_item& s)
{
    if (c.directory != s.directory || c.size != s.size)
        return false;
    if (c.directory)
        return c.cluster == s.cluster && c.chain == s.chain;
    size_t need = std::min(s.chain.size(), size_t(clusters_for(s.size, geo.cluster_bytes)));
    return c.chain.size() >= need &&
           std::equal(s.chain.begin(), s.chain.begin() + long(need), c.chain.begin());
}

std::string describe(const raw_item& c)
{
    return std::string(c.directory ? "directory" : "file") + " of size " + std::to_string(c.size) +
           " at cluster " + std::to_string(c.cluster);
}

}  // namespace

bool cut_expectations::changed(const std::string& path) const
{
    auto b = before_.find(path);
    auto a = after_.find(path);
    return targets_.count(path) || b == before_.end() || a == after_.end() ||
           !(a->second == b->second);
}

std::string cut_expectations::prepare(const std::set<std::string>& targets)
{
    targets_ = targets;
    geo = testlib::geometry_of(mem_device::bytes(0, 512), 0);
    if (std::string e = walk_items(after_); !e.empty())
        return "after the operation: " + e;
    cut_log::lay_before();
    std::string e = walk_items(before_);
    for (const auto& [path, was] : before_) {
        if (changed(path))
            collect_pieces(path, was, false);
    }
    for (const auto& [path, now] : after_) {
        if (changed(path))
            collect_pieces(path, now, true);
    }
    cut_log::lay_after();
    std::map<uint32_t, std::string> places;
    for (const auto& [path, now] : after_)
        places[now.cluster] = path;
    for (const auto& [path, was] : before_) {
        auto p = places.find(was.cluster);
        if (was.cluster && p != places.end() && p->second != path)
            moved_.insert(was.cluster);
    }
    for (auto* pieces : {&old_pieces_, &new_pieces_}) {
        for (auto& [path, list] : *pieces) {
            for (piece& p : list)
                p.post = mem_device::bytes(p.offset, p.pre.size());
        }
    }
    if (!e.empty())
        return "before the operation: " + e;
    return untouched_data_kept();
}

// The pieces of the file's bytes that the operation's units write, with the
// bytes before it (the device holds that state now).
void cut_expectations::collect_pieces(const std::string& path, const raw_item& item, bool is_new)
{
    std::unordered_map<uint32_t, uint64_t> old_at;
    uint32_t old_size = 0;
    if (auto b = before_.find(path); is_new && b != before_.end()) {
        old_at = positions(b->second);
        old_size = b->second.size;
    }
    std::unordered_map<uint32_t, uint64_t> at = positions(item);
    std::vector<piece>& out = (is_new ? new_pieces_ : old_pieces_)[path];
    for (const cut_unit& u : cut_log::units()) {
        auto [pos, n] = place(u, at, item.size);
        if (n == 0)
            continue;
        auto [old_pos, old_n] = place(u, old_at, old_size);
        bool in_old = !is_new || (old_pos == pos && old_n >= n);
        out.push_back({u.offset, mem_device::bytes(u.offset, n), {}, in_old});
    }
}

// Bytes of a file the operation leaves alone are written by none of its units.
std::string cut_expectations::untouched_data_kept() const
{
    for (const auto& [path, was] : before_) {
        if (changed(path))
            continue;
        std::unordered_map<uint32_t, uint64_t> at = positions(was);
        for (const cut_unit& u : cut_log::units()) {
            auto [pos, n] = place(u, at, was.size);
            for (uint64_t i = 0; i < n; ++i) {
                if (u.before[i] != u.after[i])
                    return hex(path) + ": a write of the operation changes its byte " +
                           std::to_string(pos + i);
            }
        }
    }
    return "";
}

std::string cut_expectations::check_cut() const
{
    raw_items cut;
    if (std::string e = walk_items(cut, moved_); !e.empty())
        return e;
    std::set<std::string> paths;
    for (const auto* side : {&before_, &after_}) {
        for (const auto& [path, item] : *side)
            paths.insert(path);
    }
    for (const std::string& path : paths) {
        std::string e =
            changed(path) ? target_right(path, cut) : unchanged_kept(path, before_.at(path), cut);
        if (!e.empty())
            return e;
    }
    std::set<uint32_t> clusters;
    for (const auto& [path, c] : cut) {
        if (!paths.count(path) && !torn_alias(c))
            return hex(path) + ": " + describe(c) + ", neither before nor after the operation";
        clusters.insert(c.cluster);
    }
    // A moved entry is at its old place or its new one at every cut.
    std::set<uint32_t> kept;
    for (const auto& [path, now] : after_)
        kept.insert(now.cluster);
    for (const auto& [path, was] : before_) {
        if (was.cluster && kept.count(was.cluster) && !clusters.count(was.cluster))
            return hex(path) + ": neither at its old place nor at its new one";
    }
    return "";
}

// A torn entry set of an entry the operation writes or deletes: its 8.3
// entry there, its long name's slots not (yet, or no longer): found under
// its 8.3 name, a new file perhaps still empty.
bool cut_expectations::torn_alias(const raw_item& c) const
{
    for (const auto* side : {&before_, &after_}) {
        for (const auto& [path, item] : *side) {
            bool still_empty = side == &after_ && !before_.count(path) && !item.directory &&
                               !c.directory && c.size == 0;
            // A chain longer than its file may have been cut since.
            bool same = item.cluster == c.cluster && matches(c, item);
            if ((same || still_empty) && changed(path))
                return true;
        }
    }
    return false;
}

std::string cut_expectations::unchanged_kept(const std::string& path, const raw_item& was,
                                             const raw_items& cut) const
{
    auto c = cut.find(path);
    if (c == cut.end())
        return hex(path) + ": gone, though the operation leaves it alone";
    if (c->second.cluster != was.cluster || !matches(c->second, was))
        return hex(path) + ": " + describe(c->second) + ", was " + describe(was);
    return "";
}

std::string cut_expectations::target_right(const std::string& path, const raw_items& cut) const
{
    auto b = before_.find(path);
    auto a = after_.find(path);
    auto c = cut.find(path);
    bool had = b != before_.end(), has = a != after_.end();
    if (c == cut.end())
        return had && has ? hex(path) + ": gone during the operation" : "";
    if (had && matches(c->second, b->second))
        return bytes_right(path, c->second);
    if (has && matches(c->second, a->second))
        return bytes_right(path, c->second);
    if (!had && !c->second.directory && c->second.size == 0)
        return "";
    return hex(path) + ": " + describe(c->second) + ", neither its state before (" +
           (had ? describe(b->second) : "none") + ") nor after (" +
           (has ? describe(a->second) : "none") + ")";
}

// Each byte the operation writes holds its old value or its new one; in
// clusters new to the file, its new one.
std::string cut_expectations::bytes_right(const std::string& path, const raw_item& now) const
{
    auto b = before_.find(path);
    bool old_state = b != before_.end() && matches(now, b->second);
    const auto& table = old_state ? old_pieces_ : new_pieces_;
    auto list = table.find(path);
    if (list == table.end())
        return "";
    for (const piece& p : list->second) {
        std::vector<uint8_t> got = mem_device::bytes(p.offset, p.pre.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != p.post[i] && !(p.in_old && got[i] == p.pre[i]))
                return hex(path) + ": byte at device offset " + std::to_string(p.offset + i) +
                       " neither old nor new";
        }
    }
    return "";
}

}  // namespace fat_model
