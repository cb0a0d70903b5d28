// The states a shape's volume starts in, laid on the image as a power cut
// (or another system) leaves them, each as R5 names it.
#include <algorithm>
#include <stdexcept>

#include "fat/le.h"
#include "test_support/card_geometry.h"
#include "test_support/card_image.h"
#include "test_support/fat_model_images.h"

namespace fat_model {
namespace {

// The image's FATs and root directory, read and written in place.
class image_volume {
public:
    explicit image_volume(const std::string& path)
        : path_(path),
          g_(testlib::geometry_of(testlib::read_at(path, 0, 512), 0)),
          first_(testlib::read_at(path, g_.fat_start, size_t(g_.fat_bytes)))
    {
    }
    const testlib::card_geometry& g() const { return g_; }
    uint32_t width() const { return g_.fat32() ? 4 : 2; }
    uint32_t end() const { return g_.fat32() ? 0x0FFFFFFF : 0xFFFF; }

    uint32_t get(uint32_t c) const
    {
        return width() == 4 ? get_le32(&first_[size_t(c) * 4]) : get_le16(&first_[size_t(c) * 2]);
    }
    // Entry c in the copies from `from` to the last.
    void set(uint32_t c, uint32_t v, uint32_t from = 0)
    {
        std::vector<uint8_t> b(width());
        if (width() == 4)
            put_le32(b.data(), v);
        else
            put_le16(b.data(), static_cast<uint16_t>(v));
        for (uint32_t f = from; f < g_.fats; ++f)
            testlib::write_at(path_, g_.fat_start + f * g_.fat_bytes + uint64_t{c} * width(), b);
        if (from == 0)
            std::copy(b.begin(), b.end(), first_.begin() + long(size_t(c) * width()));
    }
    // The first of `n` free clusters in a row at or above `from`.
    uint32_t free_run(uint32_t from, uint32_t n) const
    {
        uint32_t run = 0;
        for (uint32_t c = from; c < g_.entries(); ++c) {
            run = get(c) == 0 ? run + 1 : 0;
            if (run == n)
                return c + 1 - n;
        }
        throw std::runtime_error("no free run for the start state");
    }
    // A run taken as a cut run's allocate phase leaves it: the lowest
    // cluster ends it, each above points one down; in the copies from `from`.
    void take_run(uint32_t first, uint32_t n, uint32_t from = 0)
    {
        for (uint32_t k = 0; k < n; ++k)
            set(first + k, k == 0 ? end() : first + k - 1, from);
    }
    std::vector<uint32_t> chain(uint32_t first) const
    {
        std::vector<uint32_t> out;
        for (uint32_t c = first; c >= 2 && c < g_.entries() && out.size() <= g_.clusters;
             c = get(c)) {
            out.push_back(c);
            if (get(c) >= (g_.fat32() ? 0x0FFFFFF8u : 0xFFF8u))
                break;
        }
        return out;
    }
    // The offset of the root's 8.3 entry whose name starts with `prefix`.
    uint64_t short_entry(const std::string& prefix) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> regions;
        if (g_.fat32()) {
            for (uint32_t c : chain(g_.root_cluster))
                regions.emplace_back(g_.cluster_offset(c), g_.cluster_bytes);
        } else {
            regions.emplace_back(g_.root_start, uint64_t{g_.root_entries} * 32);
        }
        for (auto [at, n] : regions) {
            std::vector<uint8_t> d = testlib::read_at(path_, at, size_t(n));
            for (size_t i = 0; i + 32 <= d.size(); i += 32) {
                if (d[i] != 0 && d[i] != 0xE5 && d[i + 11] != 0x0F &&
                    std::equal(prefix.begin(), prefix.end(), d.begin() + long(i)))
                    return at + i;
            }
        }
        throw std::runtime_error("no entry " + prefix + " for the start state");
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    testlib::card_geometry g_;
    std::vector<uint8_t> first_;  // the first FAT as laid
};

initial_entry& entry_at(std::vector<initial_entry>& entries, const std::string& path)
{
    for (initial_entry& e : entries) {
        if (e.path == path)
            return e;
    }
    throw std::runtime_error("no entry " + path + " for the start state");
}

// /lower.txt's size cut back to a cluster's end before its last cluster, as
// a grown file's link is durable and its size not yet; /README.TXT's chain
// given two clusters more, with old bytes in them.
void lay_long_chains(image_volume& v, std::vector<initial_entry>& entries)
{
    const uint32_t cb = v.g().cluster_bytes;
    initial_entry& lower = entry_at(entries, "/lower.txt");
    const uint64_t lower_at = v.short_entry("LOWER   TXT");
    auto size = static_cast<uint32_t>((lower.bytes.size() - 1) / cb * cb);
    std::vector<uint8_t> field(4);
    put_le32(field.data(), size);
    testlib::write_at(v.path(), lower_at + 28, field);
    lower.bytes.resize(size);
    lower.long_chain = true;

    initial_entry& readme = entry_at(entries, "/README.TXT");
    const uint64_t readme_at = v.short_entry("README  TXT");
    std::vector<uint8_t> slot = testlib::read_at(v.path(), readme_at, 32);
    const uint32_t last = v.chain((get_le16(&slot[20]) << 16) | get_le16(&slot[26])).back();
    const uint32_t more = v.free_run(last + 1, 2);
    v.set(last, more);
    v.set(more, more + 1);
    v.set(more + 1, v.end());
    testlib::write_at(v.path(), v.g().cluster_offset(more), testlib::pattern_bytes(2 * cb, 99));
    readme.long_chain = true;
    if (v.g().fat32()) {
        // The two taken off the free count: a long chain alone, no stale count.
        const uint64_t fsinfo =
            uint64_t{get_le16(&testlib::read_at(v.path(), 48, 2)[0])} * v.g().bytes_per_sector;
        std::vector<uint8_t> count = testlib::read_at(v.path(), fsinfo + 488, 4);
        put_le32(count.data(), get_le32(count.data()) - 2);
        testlib::write_at(v.path(), fsinfo + 488, count);
    }
}

// A cut run's runs lost, FAT copies differing on a run only a mirror got,
// an entry set whose 8.3 slot is deleted (its long name orphaned, its
// clusters lost), the long chains above, a stale free count, and the marks.
void lay_cut_state(image_volume& v, std::vector<initial_entry>& entries)
{
    const testlib::card_geometry& g = v.g();
    const uint32_t lost = v.free_run(g.clusters / 2, 6);
    v.take_run(lost, 6);
    if (g.fats > 1)
        v.take_run(v.free_run(lost + 6, 4), 4, 1);

    const std::string orphan = "/A long name that runs well past the limit.txt";
    testlib::write_at(v.path(), v.short_entry("ALONGN"), {0xE5});
    entries.erase(std::find_if(entries.begin(), entries.end(),
                               [&](const initial_entry& e) { return e.display == orphan; }));

    lay_long_chains(v, entries);
    for (initial_entry& e : entries)
        e.long_chain = false;  // the recovery cuts them

    std::vector<uint8_t> boot = testlib::read_at(v.path(), 0, 512);
    const uint64_t state_at = g.fat32() ? 0x41 : 0x25;
    std::vector<uint64_t> boots = {0};
    if (g.fat32()) {
        boots.push_back(uint64_t{get_le16(&boot[50])} * g.bytes_per_sector);
        const uint64_t fsinfo = uint64_t{get_le16(&boot[48])} * g.bytes_per_sector;
        std::vector<uint8_t> stale(4);
        put_le32(stale.data(), 12345);
        testlib::write_at(v.path(), fsinfo + 488, stale);
    }
    for (uint64_t at : boots) {
        uint8_t state = testlib::read_at(v.path(), at + state_at, 1)[0];
        testlib::write_at(v.path(), at + state_at, {static_cast<uint8_t>(state | 1)});
    }
    v.set(1, v.get(1) & (g.fat32() ? 0xF7FFFFFF : 0x7FFF));
}

}  // namespace

void lay_start_state(const shape& s, const std::string& path, std::vector<initial_entry>& entries)
{
    if (s.start == start_state::clean)
        return;
    image_volume v(path);
    if (s.start == start_state::long_chain)
        lay_long_chains(v, entries);
    else
        lay_cut_state(v, entries);
}

}  // namespace fat_model
