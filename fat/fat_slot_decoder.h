// Internal to the FAT library: the decoder of directory slots, shared by
// the directory walk and fat_entry_decode.
#pragma once
#include <array>
#include <cstdint>

#include "fat/fat.h"
#include "fat/fat_entry.h"

// Bytes a walk reads at a time: as much as lies between boundaries of this
// size on the device, so that a chunk never straddles a device's cached
// regions, which are aligned to larger powers of two. A directory's slots
// are 32-byte aligned and its clusters sector aligned.
constexpr uint32_t FAT_WALK_CHUNK_BYTES = 4096;

enum class fat_slot_kind { free, long_part, short_entry };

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
class fat_slot_decoder {
public:
    fat_slot_decoder(fat_dirent* entry, uint8_t checksum, bool run_under_way)
        : entry_(entry), checksum_(checksum), run_under_way_(run_under_way)
    {
    }

    static fat_slot_kind kind_of(const uint8_t* slot)
    {
        if (fat_slot_is_free(slot[0]))
            return fat_slot_kind::free;
        return slot[11] == FAT_ATTR_LONG_NAME ? fat_slot_kind::long_part
                                              : fat_slot_kind::short_entry;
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
    enum class name_check { same, differs, unknown };
    name_check pending_name_is(const char* name) const;

    fat_dirent* entry_;
    uint8_t checksum_;
    bool run_under_way_;
    // Long slots of the run under way not yet taken; uninitialised beyond
    // the count.
    std::array<const uint8_t*, FAT_WALK_CHUNK_BYTES / FAT_SLOT_BYTES> pending_;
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
// Long-name parts that hold the characters a fat_dirent keeps.
constexpr unsigned FAT_NAMED_PARTS = (FAT_NAME_CHARS + 12) / 13;

inline fat_slot_decoder::name_check fat_slot_decoder::pending_name_is(const char* name) const
{
    for (unsigned seq = 1; seq <= FAT_NAMED_PARTS; ++seq) {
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
