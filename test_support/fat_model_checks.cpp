// The whole volume checked: the raw image against the model, the library's
// free space, every file read back, the FS-information sector.
#include <algorithm>
#include <set>

#include "fat/le.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_state.h"
#include "test_support/mem_device.h"

namespace fat_model {

namespace {

// The names a directory's entries have taken so far.
struct names_seen {
    std::set<std::string> longs, shorts, names;
};

// One pass over the raw image against the model: each chain is taken once,
// its clusters marked used.
class volume_check {
public:
    volume_check(state& s, bool with_bytes)
        : s_(s), with_bytes_(with_bytes), g_(raw_.g), used_(g_.entries(), 0)
    {
    }

    bool run()
    {
        if (!fat_copies_equal())
            return false;
        if (g_.fat32() && take_chain(g_.root_cluster, "root directory") < 0)
            return false;
        return walk(0, &s_.m.root) && none_lost() && free_space_right();
    }

private:
    bool fat_copies_equal()
    {
        std::vector<uint8_t> first = mem_device::bytes(g_.fat_start, size_t(g_.fat_bytes));
        for (uint32_t f = 1; f < g_.fats; ++f) {
            if (mem_device::bytes(g_.fat_start + f * g_.fat_bytes, first.size()) != first)
                return s_.fail("FAT copy " + std::to_string(f + 1) + " differs from the first");
        }
        return true;
    }

    // The chain's length; -1, the failure kept, when it is broken or shares
    // a cluster with one taken before.
    int64_t take_chain(uint32_t first_cluster, const std::string& what)
    {
        std::vector<uint32_t> c = raw_.chain(first_cluster, error_);
        if (!error_.empty())
            return s_.fail(what + ": " + error_), -1;
        for (uint32_t x : c) {
            if (used_[x])
                return s_.fail(what + ": cluster " + std::to_string(x) + " is in two chains"), -1;
            used_[x] = 1;
            ++used_count_;
        }
        return int64_t(c.size());
    }

    bool walk(uint32_t dir_cluster, node* dir)
    {
        std::vector<raw_entry> entries = raw_.list(dir_cluster, error_);
        if (!error_.empty())
            return s_.fail(dir->path() + ": " + error_);
        names_seen seen;
        for (const raw_entry& e : entries) {
            if (!e.dot() && !entry_right(e, dir, seen))
                return false;
        }
        if (seen.names.size() != dir->kids.size()) {
            for (const auto& k : dir->kids) {
                if (!seen.names.count(k->name))
                    return s_.fail(dir->path() + ": " + hex(k->name) + " missing on the volume");
            }
        }
        return true;
    }

    // No two entries with equal long names or equal 8.3 names, whatever
    // their case.
    bool names_unique(const raw_entry& e, const std::string& where, names_seen& seen)
    {
        std::string s11(e.short11.begin(), e.short11.end());
        for (char& c : s11)
            c = static_cast<char>(upper(static_cast<uint8_t>(c)));
        if (!seen.shorts.insert(s11).second)
            return s_.fail(where + ": a second entry with the 8.3 name " + hex(s11));
        if (!e.long_key.empty() && !seen.longs.insert(e.long_key).second)
            return s_.fail(where + ": a second entry with this long name");
        return true;
    }

    bool entry_right(const raw_entry& e, node* dir, names_seen& seen)
    {
        std::string where = dir->path() + " " + hex(e.name);
        if (!names_unique(e, where, seen))
            return false;
        node* n = dir->child(e.name);
        if (!n)
            return s_.fail(where + ": on the volume, not in the model");
        if (!seen.names.insert(e.name).second)
            return s_.fail(where + ": listed twice");
        if (n->display != e.display)
            return s_.fail(where + ": mtools would show " + hex(e.display) + ", expected " +
                           hex(n->display));
        if (n->directory != e.directory())
            return s_.fail(where + ": directory bit " + std::to_string(e.directory()));
        if (e.directory())
            return take_chain(e.cluster, where) >= 0 && walk(e.cluster, n);
        return file_right(e, n, where);
    }

    bool file_right(const raw_entry& e, const node* n, const std::string& where)
    {
        if (e.size != n->bytes.size)
            return s_.fail(where + ": size " + std::to_string(e.size) + ", expected " +
                           std::to_string(n->bytes.size));
        uint64_t want = clusters_for(e.size, g_.cluster_bytes);
        int64_t length = e.cluster ? take_chain(e.cluster, where) : 0;
        if (length < 0)
            return false;
        if (uint64_t(length) != want && !(n->long_chain && uint64_t(length) > want))
            return s_.fail(where + ": chain of " + std::to_string(length) + " clusters for size " +
                           std::to_string(e.size));
        return !with_bytes_ || !e.cluster || bytes_right(e, n, where);
    }

    // The known bytes as the file's clusters hold them.
    bool bytes_right(const raw_entry& e, const node* n, const std::string& where)
    {
        std::vector<uint32_t> c = raw_.chain(e.cluster, error_);
        const uint32_t cb = g_.cluster_bytes;
        for (const auto& [start, b] : n->bytes.known) {
            for (uint64_t at = start; at < start + b.size();) {
                uint64_t index = at / cb, within = at % cb;
                uint64_t len = std::min<uint64_t>(cb - within, start + b.size() - at);
                std::vector<uint8_t> got =
                    mem_device::bytes(g_.cluster_offset(c[index]) + within, len);
                int64_t bad = n->bytes.mismatch(at, got.data(), len);
                if (bad >= 0)
                    return s_.fail(where + ": byte " + std::to_string(bad) +
                                   " on the volume differs from what was written");
                at += len;
            }
        }
        return true;
    }

    // Every allocated cluster in a chain.
    bool none_lost()
    {
        uint32_t allocated = 0;
        for (uint32_t c = 2; c < g_.entries(); ++c) {
            uint32_t v = raw_.value(c);
            if (v != 0 && !used_[c]) {
                return s_.fail("cluster " + std::to_string(c) + " is taken (FAT value " +
                               std::to_string(v) + ") but no entry reaches it");
            }
            allocated += v != 0;
        }
        if (allocated != used_count_)
            return s_.fail("allocated clusters and clusters in chains differ");
        return true;
    }

    bool free_space_right()
    {
        if (!s_.vol)
            return true;
        uint64_t want = uint64_t(raw_.free_count()) * g_.cluster_bytes;
        uint64_t got = fat_volume_free(s_.vol);
        if (got != want)
            return s_.fail("fat_volume_free " + std::to_string(got) + ", expected " +
                           std::to_string(want));
        return true;
    }

    state& s_;
    const bool with_bytes_;
    raw_volume raw_;
    const testlib::card_geometry& g_;
    std::vector<uint8_t> used_;  // by cluster: in a chain taken
    uint32_t used_count_ = 0;
    std::string error_;
};

}  // namespace

// The raw image against the model: the same tree, names, sizes (and bytes);
// no two entries of a directory with equal long or 8.3 names; chains whole,
// of the length their size asks, none sharing a cluster and none lost; every
// FAT copy equal; the library's free space right.
bool check_volume(state& s, bool with_bytes)
{
    return volume_check(s, with_bytes).run();
}

namespace {

// `len` bytes at `at` of the open file `fh` read through the library, as
// far as they are known.
bool reads_back(state& s, fat_file_handle* fh, const node* n, uint64_t at, uint32_t len)
{
    const std::string path = n->path();
    uint32_t pos = static_cast<uint32_t>(at);
    std::vector<uint8_t> buf(len);
    if (!fat_file_seek(fh, &pos, 0))
        return s.fail("finish: seek in " + hex(path) + " refused");
    int32_t got = fat_file_read(fh, buf.data(), len);
    if (got != int32_t(len))
        return s.fail("finish: read of " + std::to_string(len) + " at " + std::to_string(at) +
                      " in " + hex(path) + " gave " + std::to_string(got));
    int64_t bad = n->bytes.mismatch(at, buf.data(), len);
    if (bad >= 0)
        return s.fail("finish: byte " + std::to_string(bad) + " of " + hex(path) +
                      " read back differs");
    return true;
}

// The known bytes in pieces of 64 KiB, and the last byte.
bool file_reads_back(state& s, fat_file_handle* fh, const node* n)
{
    for (const auto& [start, b] : n->bytes.known) {
        for (uint64_t at = start; at < start + b.size(); at += 65536) {
            auto len = static_cast<uint32_t>(std::min<uint64_t>(65536, start + b.size() - at));
            if (!reads_back(s, fh, n, at, len))
                return false;
        }
    }
    return !n->bytes.size || reads_back(s, fh, n, n->bytes.size - 1, 1);
}

}  // namespace

bool check_read_back(state& s)
{
    std::vector<node*> all;
    s.m.all(&s.m.root, all);
    for (node* n : all) {
        if (n->directory)
            continue;
        fat_dirent e;
        std::string path = n->path();
        if (!fat_get_dir_entry_of_path(s.vol, path.c_str(), &e))
            return s.fail("finish: " + hex(path) + " not found");
        fat_file_handle* fh = fat_file_open(s.vol, &e);
        if (!fh)
            return s.fail("finish: " + hex(path) + " does not open");
        bool ok = file_reads_back(s, fh, n);
        fat_file_close(fh);
        if (!ok)
            return false;
    }
    return true;
}

bool check_fs_information(state& s)
{
    raw_volume raw;
    if (raw.g.fat32() && raw.fsinfo_sector) {
        std::vector<uint8_t> fs =
            mem_device::bytes(uint64_t(raw.fsinfo_sector) * raw.g.bytes_per_sector, 512);
        uint32_t recorded = get_le32(&fs[488]);
        if (get_le32(&fs[0]) == 0x41615252 && recorded != 0xFFFFFFFF &&
            recorded != raw.free_count())
            return s.fail("FS-information free count " + std::to_string(recorded) + ", expected " +
                          std::to_string(raw.free_count()));
    }
    return true;
}

}  // namespace fat_model
