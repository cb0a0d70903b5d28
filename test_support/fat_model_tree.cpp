/*
 * Keeps the expected directory tree and the partly known contents of its files. Known bytes are
 * held as separate pieces: a write first cuts its range out of the old ones, a shrinking resize
 * cuts the tail, and a comparison looks only at what remains. Each added node is owned by its
 * parent's kids and points back through parent, which the path functions climb.
 */
#include "test_support/fat_model_tree.h"

#include <algorithm>

namespace fat_model {

// Forgets [from, to) and splits a piece that straddles an edge. For 50 bytes known at 100,
// cut(110, 120) keeps 100 to 109 under key 100 and 120 to 149 under key 120.
void file_bytes::cut(uint64_t from, uint64_t to)
{
    std::map<uint64_t, std::vector<uint8_t>> kept;
    for (auto& [start, b] : known) {
        uint64_t end = start + b.size();
        if (end <= from || start >= to) {
            kept[start] = std::move(b);
            continue;
        }
        if (start < from)
            kept[start] = std::vector<uint8_t>(b.begin(), b.begin() + long(from - start));
        if (end > to)
            kept[to] = std::vector<uint8_t>(b.begin() + long(to - start), b.end());
    }
    known = std::move(kept);
}

void file_bytes::write(uint64_t at, const uint8_t* p, size_t n)
{
    if (n == 0)
        return;
    cut(at, at + n);
    known[at] = std::vector<uint8_t>(p, p + n);
    size = std::max<uint64_t>(size, at + n);
}

void file_bytes::resize(uint64_t n)
{
    // Growing adds no piece, so the new bytes stay unknown and mismatch skips them.
    if (n < size)
        cut(n, UINT64_MAX);
    size = n;
}

int64_t file_bytes::mismatch(uint64_t at, const uint8_t* got, size_t n) const
{
    for (const auto& [start, b] : known) {
        uint64_t end = start + b.size();
        uint64_t lo = std::max(start, at), hi = std::min<uint64_t>(end, at + n);
        for (uint64_t i = lo; i < hi; ++i) {
            if (got[i - at] != b[i - start])
                return int64_t(i);
        }
    }
    return -1;
}

node* node::child(const std::string& n) const
{
    for (const auto& k : kids) {
        if (k->name == n)
            return k.get();
    }
    return nullptr;
}

std::string node::path() const
{
    if (!parent)
        return "/";
    std::string p = parent->path();
    return (p == "/" ? p : p + "/") + name;
}

bool node::contains(const node* other) const
{
    for (const node* n = other; n; n = n->parent) {
        if (n == this)
            return true;
    }
    return false;
}

std::string display_path(const node* n)
{
    std::vector<const node*> up;
    // The root is left out, so the root itself gives an empty string, where node::path gives "/".
    for (const node* p = n; p->parent; p = p->parent)
        up.push_back(p);
    std::string path;
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
        path += '/';
        path += (*it)->display;
    }
    return path;
}

node* model::add(node* dir, const std::string& name, const std::string& display, bool directory)
{
    auto n = std::make_unique<node>();
    n->name = name;
    n->display = display;
    n->directory = directory;
    n->parent = dir;
    dir->kids.push_back(std::move(n));
    return dir->kids.back().get();
}

// n must have a parent, so never the root. The node returned still holds its old parent pointer.
std::unique_ptr<node> model::take(node* n)
{
    auto& k = n->parent->kids;
    auto it = std::find_if(k.begin(), k.end(), [&](const auto& p) { return p.get() == n; });
    std::unique_ptr<node> out = std::move(*it);
    k.erase(it);
    return out;
}

node* model::at_path(const std::string& path)
{
    node* n = &root;
    std::string rest = path;
    while (!rest.empty()) {
        // Slashes are dropped one at a time, so "/a//b/" finds the same node as "a/b", and "" or
        // "/" gives the root.
        if (rest[0] == '/') {
            rest.erase(0, 1);
            continue;
        }
        size_t slash = rest.find('/');
        n = n->child(rest.substr(0, slash));
        if (!n)
            return nullptr;
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    }
    return n;
}

void model::all(node* n, std::vector<node*>& out)
{
    out.push_back(n);
    for (auto& k : n->kids)
        all(k.get(), out);
}

uint64_t clusters_for(uint64_t size, uint32_t cluster_bytes)
{
    // Rounds up: with 512-byte clusters, size 0 needs 0, 512 needs 1 and 513 needs 2.
    return (size + cluster_bytes - 1) / cluster_bytes;
}

}  // namespace fat_model
