// The whole volume checked: the raw image against the model, the library's
// free space, every file read back, the FS-information sector.
#include <functional>
#include <set>

#include "fat/le.h"
#include "test_support/fat_model_names.h"
#include "test_support/fat_model_state.h"
#include "test_support/mem_device.h"

namespace fat_model {

// The raw image against the model: the same tree, names, sizes (and bytes);
// no two entries of a directory with equal long or 8.3 names; chains whole,
// of the length their size asks, none sharing a cluster and none lost; every
// FAT copy equal; the library's free space right.
bool check_volume(state& s, bool with_bytes)
{
    raw_volume raw;
    const testlib::card_geometry& g = raw.g;
    std::vector<uint8_t> first = mem_device::bytes(g.fat_start, size_t(g.fat_bytes));
    for (uint32_t f = 1; f < g.fats; ++f) {
        if (mem_device::bytes(g.fat_start + f * g.fat_bytes, first.size()) != first)
            return s.fail("FAT copy " + std::to_string(f + 1) + " differs from the first");
    }
    std::vector<uint8_t> used(g.entries(), 0);
    uint32_t used_count = 0;
    std::string error;
    auto take_chain = [&](uint32_t first_cluster, const std::string& what) -> int64_t {
        std::vector<uint32_t> c = raw.chain(first_cluster, error);
        if (!error.empty())
            return s.fail(what + ": " + error), -1;
        for (uint32_t x : c) {
            if (used[x])
                return s.fail(what + ": cluster " + std::to_string(x) + " is in two chains"), -1;
            used[x] = 1;
            ++used_count;
        }
        return int64_t(c.size());
    };
    if (g.fat32() && take_chain(g.root_cluster, "root directory") < 0)
        return false;

    std::function<bool(uint32_t, node*)> walk = [&](uint32_t dir_cluster, node* dir) -> bool {
        std::vector<raw_entry> entries = raw.list(dir_cluster, error);
        if (!error.empty())
            return s.fail(dir->path() + ": " + error);
        std::set<std::string> longs, shorts, names;
        size_t count = 0;
        for (const raw_entry& e : entries) {
            if (e.dot())
                continue;
            std::string where = dir->path() + " " + hex(e.name);
            std::string s11(e.short11.begin(), e.short11.end());
            for (char& c : s11)
                c = static_cast<char>(upper(static_cast<uint8_t>(c)));
            if (!shorts.insert(s11).second)
                return s.fail(where + ": a second entry with the 8.3 name " + hex(s11));
            if (!e.long_key.empty() && !longs.insert(e.long_key).second)
                return s.fail(where + ": a second entry with this long name");
            node* n = dir->child(e.name);
            if (!n)
                return s.fail(where + ": on the volume, not in the model");
            if (!names.insert(e.name).second)
                return s.fail(where + ": listed twice");
            ++count;
            if (n->display != e.display)
                return s.fail(where + ": mtools would show " + hex(e.display) + ", expected " +
                              hex(n->display));
            if (n->directory != e.directory())
                return s.fail(where + ": directory bit " + std::to_string(e.directory()));
            if (e.directory()) {
                if (take_chain(e.cluster, where) < 0 || !walk(e.cluster, n))
                    return false;
                continue;
            }
            if (e.size != n->bytes.size)
                return s.fail(where + ": size " + std::to_string(e.size) + ", expected " +
                              std::to_string(n->bytes.size));
            uint64_t want = clusters_for(e.size, g.cluster_bytes);
            int64_t length = e.cluster ? take_chain(e.cluster, where) : 0;
            if (length < 0)
                return false;
            if (uint64_t(length) != want)
                return s.fail(where + ": chain of " + std::to_string(length) +
                              " clusters for size " + std::to_string(e.size));
            if (with_bytes && e.cluster) {
                std::vector<uint32_t> c = raw.chain(e.cluster, error);
                for (const auto& [start, b] : n->bytes.known) {
                    for (uint64_t at = start; at < start + b.size();) {
                        uint64_t index = at / g.cluster_bytes, within = at % g.cluster_bytes;
                        uint64_t len =
                            std::min<uint64_t>(g.cluster_bytes - within, start + b.size() - at);
                        std::vector<uint8_t> got =
                            mem_device::bytes(g.cluster_offset(c[index]) + within, len);
                        int64_t bad = n->bytes.mismatch(at, got.data(), len);
                        if (bad >= 0)
                            return s.fail(where + ": byte " + std::to_string(bad) +
                                          " on the volume differs from what was written");
                        at += len;
                    }
                }
            }
        }
        if (count != dir->kids.size()) {
            for (const auto& k : dir->kids) {
                if (!names.count(k->name))
                    return s.fail(dir->path() + ": " + hex(k->name) + " missing on the volume");
            }
        }
        return true;
    };
    if (!walk(0, &s.m.root))
        return false;
    uint32_t allocated = 0;
    for (uint32_t c = 2; c < g.entries(); ++c) {
        uint32_t v = raw.value(c);
        if (v != 0 && !used[c]) {
            return s.fail("cluster " + std::to_string(c) + " is taken (FAT value " +
                          std::to_string(v) + ") but no entry reaches it");
        }
        allocated += v != 0;
    }
    if (allocated != used_count)
        return s.fail("allocated clusters and clusters in chains differ");
    if (s.vol) {
        uint64_t want = uint64_t(raw.free_count()) * g.cluster_bytes;
        uint64_t got = fat_volume_free(s.vol);
        if (got != want)
            return s.fail("fat_volume_free " + std::to_string(got) + ", expected " +
                          std::to_string(want));
    }
    return true;
}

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
        auto read_at = [&](uint64_t at, uint32_t len) -> bool {
            uint32_t pos = static_cast<uint32_t>(at);
            std::vector<uint8_t> buf(len);
            if (!fat_file_seek(fh, &pos, 0))
                return s.fail("finish: seek in " + hex(path) + " refused");
            int32_t got = fat_file_read(fh, buf.data(), len);
            if (got != int32_t(len))
                return s.fail("finish: read of " + std::to_string(len) + " at " +
                              std::to_string(at) + " in " + hex(path) + " gave " +
                              std::to_string(got));
            int64_t bad = n->bytes.mismatch(at, buf.data(), len);
            if (bad >= 0)
                return s.fail("finish: byte " + std::to_string(bad) + " of " + hex(path) +
                              " read back differs");
            return true;
        };
        bool ok = true;
        for (const auto& [start, b] : n->bytes.known) {
            for (uint64_t at = start; ok && at < start + b.size(); at += 65536)
                ok = read_at(
                    at, static_cast<uint32_t>(std::min<uint64_t>(65536, start + b.size() - at)));
        }
        if (ok && n->bytes.size)
            ok = read_at(n->bytes.size - 1, 1);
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
