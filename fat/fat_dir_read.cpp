// Directory entry decoding and directory reading.
#include <algorithm>
#include <array>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_table.h"

namespace {

void rewind(fat_dir_handle* dir)
{
    dir->next_cluster = dir->entry.first_cluster;
    dir->next_offset = 0;
    dir->clusters_walked = 0;
}

// Next cluster of a directory's chain, as fat_next_cluster_checked gives
// it; end too once the walk is as long as a directory can be (the chain
// loops, or the directory is as long as it may be).
fat_result<uint32_t> next_dir_cluster(fat_dir_handle* dir, uint32_t cluster)
{
    if (++dir->clusters_walked >= fat_dir_max_clusters(dir->vol))
        return fat_status::end;
    return fat_next_cluster_checked(dir->vol, cluster);
}

}  // namespace

uint32_t fat_dir_max_clusters(const fat_volume* vol)
{
    constexpr uint32_t max_dir_bytes = 65536 * FAT_SLOT_BYTES;
    uint32_t clusters = (max_dir_bytes + vol->bytes_per_cluster - 1) / vol->bytes_per_cluster;
    return std::min(clusters, fat_entry_count(vol));
}

bool fat_is_fixed_root(const fat_volume* vol, uint32_t dir_first_cluster)
{
    return dir_first_cluster == 0 && !fat_is_fat32(vol);
}

uint32_t fat_root_region_bytes(const fat_volume* vol)
{
    return static_cast<uint32_t>(vol->data_start - vol->root_start);
}

uint32_t fat_dir_start_cluster(const fat_volume* vol, uint32_t dir_first_cluster)
{
    return dir_first_cluster == 0 ? vol->root_cluster : dir_first_cluster;
}

uint32_t fat_parent_link(const fat_volume* vol, uint32_t parent_first_cluster)
{
    bool root = parent_first_cluster == 0 ||
                (fat_is_fat32(vol) && parent_first_cluster == vol->root_cluster);
    return root ? 0 : parent_first_cluster;
}

uint64_t fat_dir_next_slot(const fat_volume* vol, uint64_t offset)
{
    if (offset < vol->data_start) {
        bool in_root = !fat_is_fat32(vol) && offset >= vol->root_start;
        uint64_t next = offset + FAT_SLOT_BYTES;
        return in_root && next < vol->data_start ? next : 0;
    }
    uint64_t rel = offset - vol->data_start;
    if (rel % vol->bytes_per_cluster + FAT_SLOT_BYTES < vol->bytes_per_cluster)
        return offset + FAT_SLOT_BYTES;
    uint32_t cluster = static_cast<uint32_t>(rel / vol->bytes_per_cluster + 2);
    uint32_t next = fat_next_cluster(vol, cluster);
    return fat_cluster_valid(vol, next) ? fat_cluster_to_offset(vol, next) : 0;
}

namespace {

// Bytes a walk reads at a time: as much as lies between boundaries of this
// size on the device, so that a chunk never straddles a device's cached
// regions, which are aligned to larger powers of two. A directory's slots
// are 32-byte aligned and its clusters sector aligned.
constexpr uint32_t WALK_CHUNK_BYTES = 4096;
constexpr uint32_t WALK_SECTOR_BYTES = 512;
constexpr uint32_t WALK_CHUNK_SLOTS = WALK_CHUNK_BYTES / FAT_SLOT_BYTES;
// Long-name parts that hold the characters a fat_dirent keeps.
constexpr unsigned NAMED_PARTS = (FAT_NAME_CHARS + 12) / 13;

enum class slot_kind { free, long_part, short_entry };
enum class name_check { same, differs, unknown };

// The one decoder of directory slots, fed in directory order by the walk
// and by fat_entry_decode: it alone decides how a run of long slots and
// the short slot after it become a fat_dirent.
//
// A long-name run is "under way" from its first long slot until a free or
// deleted slot; this flag, not a checksum of 0, marks it, so a run whose
// own checksum byte is 0 assembles like any other. Long slots are held
// where they lie and put into the entry only when it is assembled or
// before their buffer is read again (take_pending), so that a walk looking
// for one name passes over the other entries unassembled. A feeder holds
// at most one chunk of a walk before taking them.
class slot_decoder {
public:
    slot_decoder(fat_dirent* entry, uint8_t checksum, bool run_under_way)
        : entry_(entry), checksum_(checksum), run_under_way_(run_under_way)
    {
    }

    static slot_kind kind_of(const uint8_t* slot)
    {
        if (fat_slot_is_free(slot[0]))
            return slot_kind::free;
        return slot[11] == FAT_ATTR_LONG_NAME ? slot_kind::long_part : slot_kind::short_entry;
    }

    uint8_t checksum() const { return checksum_; }
    bool run_under_way() const { return run_under_way_; }

    // A free or deleted slot (one or several): abandons the run under way.
    void free_slot()
    {
        take_pending();
        checksum_ = 0;
        run_under_way_ = false;
    }

    // A long slot: starts a run, or joins the one under way whatever its
    // sequence number.
    void long_slot(const uint8_t* slot, uint64_t offset)
    {
        if (!run_under_way_ || checksum_ != slot[13]) {
            pending_count_ = 0;
            clear_due_ = true;
            run_offset_ = offset;
            run_taken_ = false;
            checksum_ = slot[13];
            run_under_way_ = true;
        }
        pending_[pending_count_++] = slot;
    }

    // The short slot that completes an entry: the long name when the run's
    // first characters were read and its checksum is this slot's, else the
    // 8.3 name.
    const fat_dirent& short_slot(const uint8_t* slot, uint64_t offset)
    {
        take_pending();
        fat_dirent& e = *entry_;
        bool long_name = run_under_way_ && e.name[0] != 0 && fat_checksum_of(slot) == checksum_;
        if (!long_name)
            fat_decode_short_name(slot, offset, e);
        fat_slot_load_fields(slot, e);
        return e;
    }

    // After a short slot, taken or passed over, the decoding starts afresh,
    // as a new fat_dir_read call does. The entry is cleared by the decoding
    // of the next one.
    void next_entry()
    {
        pending_count_ = 0;
        checksum_ = 0;
        run_under_way_ = false;
    }

    // Whether the next short slot may complete an entry whose long name is
    // `name`, compared as fat_same_stored_name does. Parts are taken only
    // when the name cannot be told from where they lie.
    bool long_name_may_be(const char* name)
    {
        if (!run_under_way_)
            return false;
        if (!run_taken_) {
            name_check known = pending_name_is(name);
            if (known != name_check::unknown)
                return known == name_check::same;
        }
        take_pending();
        return fat_same_stored_name(entry_->name, name);
    }

    // Puts the long slots held into the entry, clearing it first for a run
    // just begun.
    void take_pending()
    {
        if (pending_count_ == 0)
            return;
        fat_dirent& e = *entry_;
        if (clear_due_) {
            e = fat_dirent{};
            e.entry_offset = run_offset_;
            clear_due_ = false;
        }
        for (uint32_t i = 0; i < pending_count_; ++i)
            fat_take_long_part(pending_[i], e);
        pending_count_ = 0;
        run_taken_ = run_under_way_;
    }

private:
    name_check pending_name_is(const char* name) const;

    fat_dirent* entry_;
    uint8_t checksum_;
    bool run_under_way_;
    // Long slots of the run under way not yet taken; uninitialised beyond
    // the count.
    std::array<const uint8_t*, WALK_CHUNK_SLOTS> pending_;
    uint32_t pending_count_ = 0;
    bool clear_due_ = false;  // the run's first take clears the entry
    uint64_t run_offset_ = 0;
    // Some of the run's parts were taken already: its name is known only
    // once assembled.
    bool run_taken_ = false;
};

// Whether the run's long name, as its pending parts would assemble it, is
// `name`, compared as fat_same_stored_name does, for a run whose parts are
// all pending. A missing part or the characters after a part's NUL are
// NULs. Two parts for the same characters leave the name unknown from
// where they begin.
name_check slot_decoder::pending_name_is(const char* name) const
{
    for (unsigned seq = 1; seq <= NAMED_PARTS; ++seq) {
        const uint8_t* part = nullptr;
        for (uint32_t i = 0; i < pending_count_; ++i) {
            if ((pending_[i][0] & 0x3F) != seq)
                continue;
            if (part)
                return name_check::unknown;
            part = pending_[i];
        }
        size_t pos = (seq - 1) * FAT_LFN_CHAR_POS.size();
        for (uint8_t at : FAT_LFN_CHAR_POS) {
            if (pos >= FAT_NAME_CHARS)
                return name_check::same;
            uint8_t c = part ? part[at] : 0;
            if (fat_ascii_upper(c) != fat_ascii_upper(static_cast<uint8_t>(name[pos])))
                return name_check::differs;
            if (c == 0)
                return name_check::same;
            ++pos;
        }
    }
    return name_check::same;
}

}  // namespace

// The walk's decoder fed one slot, its state kept in the caller's record
// between slots. The slot's buffer is the caller's to reuse.
int fat_entry_decode(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& state = *static_cast<fat_dir_read_state*>(user);
    state.bytes_read += FAT_SLOT_BYTES;
    slot_decoder decoder(state.entry, state.checksum, state.run_under_way != 0);
    bool complete = false;
    switch (slot_decoder::kind_of(chunk)) {
    case slot_kind::free: decoder.free_slot(); break;
    case slot_kind::long_part:
        decoder.long_slot(chunk, offset);
        decoder.take_pending();
        break;
    case slot_kind::short_entry:
        decoder.short_slot(chunk, offset);
        state.complete = 1;
        complete = true;
        break;
    }
    state.checksum = decoder.checksum();
    state.run_under_way = decoder.run_under_way();
    return complete ? 0 : 1;
}

uint8_t fat_dir_read(fat_dir_handle* dir, fat_dirent* entry)
{
    if (!dir || !entry || !dir->vol)
        return 0;
    return fat_dir_read_checked(dir, entry) == fat_status::ok ? 1 : 0;
}

fat_status fat_dir_read_checked(fat_dir_handle* dir, fat_dirent* entry)
{
    struct first_entry : fat_dir_visitor {
        bool entry(const fat_dirent&, const uint8_t*) override { return false; }
    } first;
    return fat_dir_walk(dir, entry, first);
}

namespace {

struct walk_state {
    slot_decoder decoder;
    uint32_t bytes_read;  // in this read_interval call
    const fat_dir_handle* dir;
    fat_dir_visitor* visit;
    const char* wanted;
    fat_short_name_filter filter;  // for wanted
    uint32_t chunk_slots;
    bool stopped;
};

// Whether the entry that this short slot completes can be passed over
// unassembled: the visitor wants one name, and the entry cannot answer to
// it. Its long name is known only as one it may be.
bool cannot_be_wanted(walk_state& w, const uint8_t* slot)
{
    return w.wanted && !fat_entry_answers_to(w.wanted, w.filter, slot, [&w](const char* name) {
               return w.decoder.long_name_may_be(name);
           });
}

// Shows the visitor the entry that this short slot completes. False when
// the visitor ends the walk.
bool report_entry(walk_state& w, const uint8_t* slot, uint64_t offset)
{
    if (w.visit->entry(w.decoder.short_slot(slot, offset), slot))
        return true;
    w.stopped = true;
    return false;
}

// The first slot from `from` on that is in use; n when none is. Never-used
// slots, most of a directory, are passed over four at a time.
uint32_t free_run_end(const uint8_t* chunk, uint32_t from, uint32_t n)
{
    auto first = [chunk](uint32_t i) { return chunk[i * FAT_SLOT_BYTES]; };
    uint32_t j = from;
    for (;;) {
        while (j + 4 <= n && (first(j) | first(j + 1) | first(j + 2) | first(j + 3)) == 0)
            j += 4;
        if (j == n || !fat_slot_is_free(first(j)))
            return j;
        ++j;
    }
}

// One chunk of the walk: runs of free slots are passed over by their first
// bytes; runs of slots in use are shown to the visitor before an entry
// completed in them is.
int walk_chunk(uint8_t* chunk, uint64_t offset, void* user)
{
    auto& w = *static_cast<walk_state*>(user);
    const uint32_t cluster_index = w.dir->clusters_walked;
    const uint32_t n = w.chunk_slots;
    uint32_t shown = 0;  // slots [0, shown) are shown
    auto show_used = [&](uint32_t end) {
        if (end > shown)
            w.visit->used_slots(cluster_index, offset + shown * FAT_SLOT_BYTES,
                                chunk + shown * FAT_SLOT_BYTES, end - shown);
        shown = end;
    };
    auto offset_of = [offset](uint32_t i) { return offset + i * FAT_SLOT_BYTES; };
    for (uint32_t i = 0; i < n;) {
        const uint8_t* slot = chunk + i * FAT_SLOT_BYTES;
        slot_kind kind = slot_decoder::kind_of(slot);
        if (kind == slot_kind::free) {
            show_used(i);
            uint32_t j = free_run_end(chunk, i + 1, n);
            w.visit->free_slots(cluster_index, offset_of(i), j - i);
            shown = j;
            w.decoder.free_slot();
            i = j;
            continue;
        }
        const uint32_t k = i++;
        if (kind == slot_kind::long_part) {
            w.decoder.long_slot(slot, offset_of(k));
            continue;
        }
        if (!cannot_be_wanted(w, slot)) {
            show_used(i);
            if (!report_entry(w, slot, offset_of(k))) {
                w.bytes_read += i * FAT_SLOT_BYTES;
                return 0;
            }
        }
        w.decoder.next_entry();
    }
    show_used(n);
    w.bytes_read += n * FAT_SLOT_BYTES;
    w.decoder.take_pending();  // the buffer is read again
    return 1;
}

// The next read of a walk at device offset `at` with `left` bytes of its
// region to go: the largest chunk size that `at` is aligned to, over as many
// chunks as fit before the next boundary of a larger size.
struct walk_read {
    uint32_t interval;
    uint32_t length;
};
walk_read plan_read(uint64_t at, uint32_t left)
{
    uint32_t bound = WALK_CHUNK_BYTES * 16;  // no boundary for whole chunks
    for (uint32_t size : {WALK_CHUNK_BYTES, WALK_SECTOR_BYTES, FAT_SLOT_BYTES}) {
        if (at % size == 0 && left >= size) {
            uint32_t to_bound = static_cast<uint32_t>(bound - at % bound);
            uint32_t length = std::min(left, to_bound);
            return {size, length - length % size};
        }
        bound = size;
    }
    return {FAT_SLOT_BYTES, left};
}

}  // namespace

fat_status fat_dir_walk(fat_dir_handle* dir, fat_dirent* entry, fat_dir_visitor& visit)
{
    const fat_volume* vol = dir->vol;
    bool fixed_root = fat_is_fixed_root(vol, dir->entry.first_cluster);
    uint32_t region = fixed_root ? fat_root_region_bytes(vol) : vol->bytes_per_cluster;
    if (dir->next_offset >= region) {
        fat_status ended = dir->next_cluster == 0 ? fat_status::end : fat_status::corrupt;
        rewind(dir);
        return ended;
    }

    *entry = fat_dirent{};
    const char* wanted = visit.wanted_name();
    walk_state walk{.decoder = slot_decoder(entry, 0, false),
                    .bytes_read = 0,
                    .dir = dir,
                    .visit = &visit,
                    .wanted = wanted,
                    .filter = fat_short_name_filter(wanted ? wanted : ""),
                    .chunk_slots = 0,
                    .stopped = false};
    uint32_t cluster = fixed_root ? 0 : fat_dir_start_cluster(vol, dir->next_cluster);
    uint32_t offset = dir->next_offset;
    if (!fixed_root && !fat_cluster_valid(vol, cluster)) {
        rewind(dir);
        return fat_status::corrupt;
    }
    auto keep_position = [&] {
        dir->next_cluster = cluster;
        dir->next_offset = static_cast<uint16_t>(offset);
        return fat_status::ok;
    };

    for (;;) {
        uint64_t at =
            fixed_root ? vol->root_start + offset : fat_cluster_to_offset(vol, cluster) + offset;
        uint8_t chunk[WALK_CHUNK_BYTES];
        walk_read plan = plan_read(at, region - offset);
        walk.chunk_slots = plan.interval / FAT_SLOT_BYTES;
        walk.bytes_read = 0;
        if (!vol->part->read_interval(at, chunk, static_cast<uint16_t>(plan.interval), plan.length,
                                      walk_chunk, &walk) ||
            walk.bytes_read == 0)
            return fat_status::io_error;
        offset += walk.bytes_read;
        if (offset < region) {
            if (walk.stopped)
                return keep_position();
            continue;
        }
        fat_result<uint32_t> next =
            fixed_root ? fat_result<uint32_t>(fat_status::end) : next_dir_cluster(dir, cluster);
        if (next.status == fat_status::io_error)
            return fat_status::io_error;
        if (next.status != fat_status::ok) {
            if (!walk.stopped) {
                rewind(dir);
                return next.status;
            }
            // With offset at the region's end the next call ends: at the
            // chain's end (cluster 0) or where it breaks off (cluster kept).
            if (next.status == fat_status::end)
                cluster = 0;
            return keep_position();
        }
        cluster = next.value;
        offset = 0;
        if (walk.stopped)
            return keep_position();
    }
}

int fat_dir_rewind(fat_dir_handle* dir)
{
    if (!dir)
        return 0;
    rewind(dir);
    return 1;
}
