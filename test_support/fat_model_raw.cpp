/*
 * Decodes a FAT16 or FAT32 volume straight from the device's bytes, to give tests a view that owes
 * nothing to the library's own parsing. A raw_volume copies the first FAT when it is built, and
 * value(), chain() and the free-cluster searches work on that copy, while list() and slot_run()
 * read the directory bytes from the device at each call. After a write the two can disagree, so a
 * new object is needed for each state to be looked at. For a directory, chain() gives the
 * clusters, regions() turns them into byte ranges, and list() joins long-name slots to the 8.3
 * entry that follows them.
 */
#include "test_support/fat_model_raw.h"

#include <algorithm>

#include "fat/le.h"
#include "test_support/fat_model_names.h"
#include "test_support/mem_device.h"

namespace fat_model {

namespace {

// The 8.3 name, "BASE.EXT", each field cut at its first space (as the
// library lists a short entry) or only its trailing spaces dropped (the
// name itself: "AB CD   TXT" is "AB CD.TXT").
std::string decode_short(const uint8_t* slot, bool to_first_space = true)
{
    std::string n;
    int base_end = 8, ext_end = 11;
    if (!to_first_space) {
        while (base_end > 0 && slot[base_end - 1] == ' ')
            --base_end;
        while (ext_end > 8 && slot[ext_end - 1] == ' ')
            --ext_end;
    }
    // "AB CD   TXT" gives "AB.TXT" when cut at the first space. A first byte of 0x05 stands for
    // 0xE5, which in that place would mark the slot deleted.
    for (int i = 0; i < base_end && (!to_first_space || slot[i] != ' '); ++i) {
        uint8_t c = i == 0 && slot[0] == 0x05 ? 0xE5 : slot[i];
        // Byte 12 holds the case flags, 0x08 for the base and 0x10 for the extension: "README
        // TXT" with 0x08 alone reads "readme.TXT".
        if ((slot[12] & 0x08) && c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c + 32);
        n += static_cast<char>(c);
    }
    if (to_first_space ? slot[8] != ' ' : ext_end > 8) {
        n += '.';
        for (int i = 8; i < ext_end && (!to_first_space || slot[i] != ' '); ++i) {
            uint8_t c = slot[i];
            if ((slot[12] & 0x10) && c >= 'A' && c <= 'Z')
                c = static_cast<uint8_t>(c + 32);
            n += static_cast<char>(c);
        }
    }
    return n;
}

// The sum is rotated right by one bit before each byte is added, modulo 256: a sum of 1 and a byte
// 0x41 give 0x80 + 0x41 = 0xC1. Each long-name slot carries the result for its 8.3 name in byte
// 13.
uint8_t checksum11(const uint8_t* p)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + p[i]);
    return sum;
}

// A long name's slots gathered as they come, the last part first.
struct long_name {
    std::vector<uint16_t> units;
    int expect = 0;  // long entries still to come; -1: none under way
    uint8_t sum = 0;
    uint64_t start = 0;  // the first slot's offset

    void take(const uint8_t* s, uint64_t offset)
    {
        // The low six bits number the part, and 0x40 marks the last part, which comes first on the
        // card. A 20-character name has slots 0x42 and 0x01, and expect goes from 2 to 1 to 0.
        int seq = s[0] & 0x3F;
        if (s[0] & 0x40) {
            expect = seq;
            sum = s[13];
            start = offset;
            units.assign(size_t(seq) * 13, 0xFFFF);
        } else if (seq != expect || s[13] != sum) {
            expect = 0;
            return;
        }
        if (expect == 0 || seq == 0)
            return;
        // Byte offsets of the 13 UTF-16 units; the gaps hold the attribute, type, checksum and
        // cluster fields.
        static constexpr int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        // Part 2 fills units 13 to 25, so the name comes out in order although its parts arrive
        // backwards.
        for (int k = 0; k < 13; ++k)
            units[size_t(seq - 1) * 13 + k] = static_cast<uint16_t>(get_le16(s + pos[k]));
        expect = seq - 1;
    }
    // Whether the gathered name is the one of this 8.3 entry.
    bool belongs_to(const uint8_t* s) const
    {
        return expect == 0 && !units.empty() && checksum11(s) == sum;
    }
};

raw_entry short_entry(const uint8_t* s)
{
    raw_entry e;
    std::copy_n(s, 11, e.short11.begin());
    e.short_decoded = decode_short(s);
    e.short_name = decode_short(s, false);
    e.attributes = s[11];
    // The cluster number is split: the high half is at byte 20, the low half at byte 26.
    e.cluster = (get_le16(s + 20) << 16) | get_le16(s + 26);
    e.size = get_le32(s + 28);
    return e;
}

// The names from a long name's UTF-16 units: the library's, cut at 31 or
// at a unit whose low byte is 0.
void name_from_units(raw_entry& e, const std::vector<uint16_t>& units)
{
    bool cut = false;
    for (uint16_t u : units) {
        // A 0 ends the name and 0xFFFF fills the units after it; a name that fills its slots
        // exactly has neither.
        if (u == 0 || u == 0xFFFF)
            break;
        append_utf8(e.display, u);
        // Two bytes go in for each unit, whatever its value, so long_key.size() / 2 is the full
        // length in units; run_move() counts on that.
        e.long_key += static_cast<char>(upper(static_cast<uint8_t>(u & 0xFF)));
        e.long_key += static_cast<char>(u >> 8);
        // Once set, cut stays set: name stops for good while display and long_key go on to the
        // end.
        cut = cut || (u & 0xFF) == 0 || e.name.size() == 31;
        if (!cut)
            e.name += static_cast<char>(u & 0xFF);
    }
}

}  // namespace

raw_volume::raw_volume() : g(testlib::geometry_of(mem_device::bytes(0, 512), 0))
{
    // Bytes 48 and 49 hold this sector number on FAT32 only; FAT16 has other fields there.
    if (g.fat32())
        fsinfo_sector = get_le16(&mem_device::bytes(48, 2)[0]);
    fat_ = mem_device::bytes(g.fat_start, g.fat_bytes);
}

// c is not checked against the size of the FAT; callers keep it below g.entries().
uint32_t raw_volume::value(uint32_t c) const
{
    return g.fat32() ? get_le32(&fat_[size_t(c) * 4]) & 0x0FFFFFFF : get_le16(&fat_[size_t(c) * 2]);
}

std::vector<uint32_t> raw_volume::chain(uint32_t first, std::string& error) const
{
    std::vector<uint32_t> out;
    uint32_t c = first;
    while (true) {
        // Tested before the cluster is stored or its entry read, so a first of 0, a free entry or
        // a number out of range stops here, with the clusters found so far returned. On a proper
        // end error is left as it was, so it should come in empty.
        if (!is_link(c)) {
            error = "chain from " + std::to_string(first) + " reaches " + std::to_string(c);
            return out;
        }
        out.push_back(c);
        // A chain without a repeat cannot hold more clusters than the volume has.
        if (out.size() > g.clusters) {
            error = "chain from " + std::to_string(first) + " loops";
            return out;
        }
        uint32_t v = value(c);
        if (is_end(v))
            return out;
        c = v;
    }
}

std::vector<std::pair<uint64_t, uint32_t>> raw_volume::regions(uint32_t dir_cluster,
                                                               std::string& error) const
{
    if (fixed_root(dir_cluster))
        return {{g.root_start, g.root_entries * 32}};
    std::vector<std::pair<uint64_t, uint32_t>> r;
    // On FAT32 directory 0 means the root, which starts at g.root_cluster. A broken chain still
    // gives the regions up to the break.
    for (uint32_t c : chain(dir_cluster ? dir_cluster : g.root_cluster, error))
        r.emplace_back(g.cluster_offset(c), g.cluster_bytes);
    return r;
}

std::vector<raw_entry> raw_volume::list(uint32_t dir_cluster, std::string& error) const
{
    std::vector<raw_entry> out;
    // Kept across regions, so that a long name begun in one cluster and finished in the next is
    // still joined.
    long_name pending;
    for (auto [start, bytes] : regions(dir_cluster, error)) {
        std::vector<uint8_t> d = mem_device::bytes(start, bytes);
        for (uint32_t at = 0; at < bytes; at += 32) {
            const uint8_t* s = &d[at];
            // A first byte of 0 ends the whole directory, not just this region.
            if (s[0] == 0)
                return out;
            if (s[0] == 0xE5) {
                // A deleted slot ends a long name under way: the parts
                // before it belong to no 8.3 entry after it.
                pending.units.clear();
                pending.expect = -1;
                continue;
            }
            if (s[11] == FAT_ATTR_LONG_NAME) {
                pending.take(s, start + at);
                continue;
            }
            raw_entry e = short_entry(s);
            if (pending.belongs_to(s)) {
                // The set is placed at its first long-name slot, not at its 8.3 slot; callers
                // compare entries by this offset.
                e.offset = pending.start;
                name_from_units(e, pending.units);
            } else {
                e.offset = start + at;
                e.name = e.short_decoded;
                e.display = e.short_decoded;
            }
            pending.units.clear();
            pending.expect = -1;
            if (!(e.attributes & 0x08) || e.directory())
                out.push_back(e);
        }
    }
    return out;
}

uint32_t raw_volume::free_count() const
{
    uint32_t n = 0;
    for (uint32_t c = 2; c < g.entries(); ++c)
        n += value(c) == 0;
    return n;
}

bool raw_volume::free_run(uint32_t from, uint32_t count) const
{
    if (count == 0)
        return true;
    uint32_t run = 0;
    // Clusters start at 2. The search does not wrap round to clusters below from.
    for (uint32_t c = std::max<uint32_t>(from, 2); c < g.entries(); ++c) {
        run = value(c) == 0 ? run + 1 : 0;
        if (run >= count)
            return true;
    }
    return false;
}

uint32_t raw_volume::first_free(uint32_t from) const
{
    for (uint32_t c = std::max<uint32_t>(from, 2); c < g.entries(); ++c) {
        if (value(c) == 0)
            return c;
    }
    return 0;
}

bool raw_volume::slot_run(uint32_t dir_cluster, unsigned needed) const
{
    std::string error;
    for (auto [start, bytes] : regions(dir_cluster, error)) {
        std::vector<uint8_t> d = mem_device::bytes(start, bytes);
        // Starts again at each region, so free slots at the end of one cluster and the start of
        // the next do not add up.
        unsigned run = 0;
        for (uint32_t at = 0; at < bytes; at += 32) {
            run = d[at] == 0 || d[at] == 0xE5 ? run + 1 : 0;
            if (run >= needed)
                return true;
        }
    }
    return false;
}

bool raw_volume::room_for(uint32_t dir_cluster, unsigned needed, uint32_t cursor) const
{
    if (slot_run(dir_cluster, needed))
        return true;
    if (fixed_root(dir_cluster))
        return false;
    std::string error;
    size_t length = regions(dir_cluster, error).size();
    // A directory may hold at most 65536 slots of 32 bytes, 2 MiB: 64 clusters of 32 KiB.
    uint32_t max_clusters = std::max<uint32_t>(1, (2u << 20) / g.cluster_bytes);
    return length < max_clusters && free_run(cursor, 1);
}

unsigned slots_for(const std::string& name)
{
    // One slot per 13 characters, rounded up, and one for the 8.3 entry: 13 characters take 2
    // slots, 14 take 3, and 31 or more take 4.
    return static_cast<unsigned>((std::min<size_t>(name.size(), 31) + 12) / 13) + 1;
}

const raw_entry* find_name(const std::vector<raw_entry>& entries, const std::string& name,
                           uint64_t skip)
{
    // The result points into entries and is good only as long as that vector is. The default skip
    // of 0 excludes nothing, as the boot sector lies at offset 0.
    for (const raw_entry& e : entries) {
        if (e.offset == skip)
            continue;
        if (same_name(e.name, name) || same_ascii_case_blind(e.short_name, name))
            return &e;
    }
    return nullptr;
}

}  // namespace fat_model
