// The next operation, chosen at random from what the volume holds now;
// the random numbers and the bytes written.
#include <algorithm>

#include "fat/le.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_state.h"

namespace fat_model {

// Chooses the next operation for a sequence from random numbers and the present contents of the
// volume. generate_op draws a number below 100 whose range gives the kind, and a chooser built
// anew for that operation fills in paths, names and sizes from the model and, for short names and
// free space, from the raw device. The order of the draws is part of the result: one more or one
// fewer changes everything a seed gives after it. opening_ops supplies a fixed start for volumes
// with a chain longer than its file.
uint64_t rng::next()
{
    // Supplied bytes are used first, four at a time, which gives values below 2^32. With 10 bytes
    // left, two calls use 8 and the last 2 stay unused.
    if (left_ >= 4) {
        uint64_t v = get_le32(data_);
        data_ += 4;
        left_ -= 4;
        return v;
    }
    // This is splitmix64: the state moves on by a fixed step and is then mixed, so a seed of 0
    // works too.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<uint8_t> pattern(uint32_t seed, uint32_t length)
{
    std::vector<uint8_t> b(length);
    // The 1 keeps seed 0 from starting at 0, a state the shifts and xors below would never leave.
    // The same seed always gives the same bytes, and a shorter length gives the start of a longer
    // one.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x >> 11);
    }
    return b;
}

namespace {

// The path with its last component by its 8.3 name; `p` when the raw image
// does not hold it.
std::string by_short_name(const node* n, const std::string& p)
{
    raw_volume raw;
    std::string err;
    uint32_t dir_cluster = 0;
    std::vector<std::string> parts;
    // Put in front because the walk goes upwards; the root ends it and adds no part.
    for (const node* x = n; x->parent; x = x->parent)
        parts.insert(parts.begin(), x->name);
    std::string built;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<raw_entry> entries = raw.list(dir_cluster, err);
        const raw_entry* hit = nullptr;
        for (const raw_entry& e : entries) {
            if (e.name == parts[i])
                hit = &e;
        }
        if (!hit)
            return p;
        // Only the last component takes its short name. The others come from the model, so a
        // change of case already made in `p` is lost.
        built += "/" + (i + 1 == parts.size() ? hit->short_name : parts[i]);
        dir_cluster = hit->cluster;
    }
    return built;
}

std::vector<std::string> names_in(const node* dir)
{
    std::vector<std::string> names;
    for (const auto& k : dir->kids)
        names.push_back(k->name);
    return names;
}

// What an operation is chosen from: the model's directories and files.
struct chooser {
    chooser(state& st, rng& rn) : s(st), r(rn)
    {
        s.m.all(&s.m.root, all);
        for (node* n : all)
            (n->directory ? dirs : files).push_back(n);
        cb = s.image.vshape ? s.image.vshape->cluster_bytes() : 512;
    }
    state& s;
    rng& r;
    std::vector<node*> all, dirs, files;
    uint32_t cb = 512;

    // `v` must not be empty. The directories are picked from without a test, which relies on the
    // root being among them.
    node* pick(const std::vector<node*>& v) { return v[r.below(v.size())]; }

    // The path as a user might type it.
    std::string typed(node* n)
    {
        std::string p = n->path();
        if (r.chance(20))
            p = case_variant(r, p);
        if (r.chance(10) && n->parent)
            return by_short_name(n, p);
        if (r.chance(4))
            p += (p == "/" ? "" : "/") + std::string("missing");
        return p;
    }

    void seek(op& o)
    {
        uint64_t size = s.m.open_file ? s.m.open_file->bytes.size : 0;
        o.a = r.chance(3) ? 3 : r.below(3);
        uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(size + 2 * cb, 1u << 30));
        // With `a` at 0 the offset runs from 0 to two clusters past the end. Otherwise it goes
        // forward or back, a step back being a wrapped unsigned value: 5 back is 0xFFFFFFFB. A
        // size of 1000 and clusters of 512 allow up to 2024 back, which can pass the start.
        if (o.a == 0)
            o.b = r.below(span + 1);
        else
            o.b =
                r.chance(50) ? r.below(2 * cb) : 0u - r.below(std::min<uint32_t>(span, 4 * cb) + 1);
    }

    void resize(op& o, bool large)
    {
        uint64_t size = s.m.open_file ? s.m.open_file->bytes.size : 0;
        raw_volume raw;
        uint64_t free_bytes = 0;  // where the next run can go: at or above the cursor
        for (uint32_t c = std::max<uint32_t>(alloc_cursor, 2); c < raw.g.entries(); ++c)
            free_bytes += raw.value(c) == 0 ? cb : 0;
        if (r.chance(large ? 40 : 6)) {
            // Aims just below the room left: size 1000 with ten free clusters of 512 gives 4585 to
            // 6120. If more is taken off than there is, the value wraps and the cap turns it into
            // the largest 32-bit size.
            uint64_t fill = size + free_bytes - uint64_t(r.below(3)) * cb - r.below(cb);
            o.a = static_cast<uint32_t>(std::min<uint64_t>(fill, 0xFFFFFFFFu));
        } else {
            o.a = r.below(static_cast<uint32_t>(std::min<uint64_t>(size + 4 * cb, 1u << 30)) + 1);
        }
    }

    void move(op& o)
    {
        node* src = all.size() > 1 && r.chance(97) ? pick(all) : &s.m.root;
        node* dest = pick(dirs);
        if (src->directory && r.chance(30)) {  // into itself or below it
            std::vector<node*> below;
            s.m.all(src, below);
            std::vector<node*> below_dirs;
            for (node* x : below) {
                if (x->directory)
                    below_dirs.push_back(x);
            }
            // The list holds at least `src` itself, so there is something to pick.
            dest = pick(below_dirs);
        }
        o.path = typed(src);
        o.dest = typed(dest);
        // Otherwise the name stays empty.
        if (r.chance(75))
            o.name = r.chance(30) ? case_variant(r, src->name) : make_name(r, names_in(dest));
    }
};

}  // namespace

op generate_op(state& s, rng& r)
{
    chooser c(s, r);
    model& m = s.m;
    op o;
    bool large = s.image.vshape && s.image.vshape->large_resize;
    uint32_t k = r.below(100);
    // 60 must stay within the range of resize below, and the 22 further down within that of open;
    // moving the limits means changing these too.
    if (large && m.open_file && r.chance(5))
        k = 60;  // the volume filled up to its last clusters
    // The rest pass through, so calls on a file are also tried while none is open.
    if (m.open_file == nullptr && k >= 30 && k < 62 && !c.files.empty() && r.chance(85))
        k = 22;  // mostly open a file before the calls on one
    if (k < 16) {
        o.kind = op_kind::create;
        node* d = r.chance(50) ? &m.root : c.pick(c.dirs);  // names pile up in a few directories
        o.path = c.typed(d);
        o.name = make_name(r, names_in(d));
    } else if (k < 21) {
        o.kind = op_kind::mkdir;
        node* d = c.pick(c.dirs);
        o.path = c.typed(d);
        o.name = make_name(r, names_in(d));
    } else if (k < 29) {
        o.kind = op_kind::open;
        o.path =
            c.files.empty() || r.chance(5) ? c.typed(c.pick(c.dirs)) : c.typed(c.pick(c.files));
    } else if (k < 31) {
        o.kind = op_kind::close;
    } else if (k < 42) {
        o.kind = op_kind::write;
        uint64_t room = 3 * uint64_t(c.cb);
        // Up to three clusters, so that a write can cross cluster boundaries, and now and then a
        // length of 0.
        o.a =
            r.chance(3) ? 0 : 1 + r.below(static_cast<uint32_t>(std::min<uint64_t>(room, 200000)));
        o.b = r.below(1u << 30);
    } else if (k < 50) {
        o.kind = op_kind::read;
        o.a = r.chance(3) ? 0 : 1 + r.below(3 * c.cb + 100);
    } else if (k < 57) {
        o.kind = op_kind::seek;
        c.seek(o);
    } else if (k < 62) {
        o.kind = op_kind::resize;
        c.resize(o, large);
    } else if (k < 70) {
        o.kind = op_kind::remove;
        o.path = c.typed(c.all.size() > 1 && r.chance(97) ? c.pick(c.all) : &m.root);
    } else if (k < 82) {
        o.kind = op_kind::move;
        c.move(o);
    } else if (k < 92) {
        o.kind = op_kind::list;
        o.path = c.typed(c.pick(c.dirs));
    } else if (k < 98) {
        o.kind = op_kind::stat;
    } else {
        o.kind = op_kind::remount;
    }
    return o;
}

std::vector<op> opening_ops(const volume_image& image)
{
    if (!image.vshape || image.vshape->start != start_state::long_chain)
        return {};
    const uint32_t cb = image.vshape->cluster_bytes();
    for (const initial_entry& e : image.entries) {
        const auto size = static_cast<uint32_t>(e.bytes.size());
        // The size must be a whole number of clusters. With a part-filled last cluster, the write
        // after the resize would start inside a cluster the file keeps.
        if (!e.long_chain || size == 0 || size % cb != 0)
            continue;
        auto make = [](op_kind kind, uint32_t a = 0, uint32_t b = 0) {
            op o;
            o.kind = kind;
            o.a = a;
            o.b = b;
            return o;
        };
        op open = make(op_kind::open);
        open.path = e.path;
        // With clusters of 512 and a size of 1024, the read ends exactly at the end of the second
        // cluster, the resize to the same size cuts the clusters behind it, and the 700 bytes then
        // need two new ones.
        return {open, make(op_kind::read, size), make(op_kind::resize, size),
                make(op_kind::write, 700, 7), make(op_kind::close)};
    }
    return {};
}

}  // namespace fat_model
