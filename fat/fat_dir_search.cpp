// The search of a directory for the name of a new entry.
#include "fat/fat.h"
#include "fat/fat_dir_internal.h"

namespace {

bool at_directory_start(const fat_dir_handle* dir)
{
    return dir->next_offset == 0 && dir->next_cluster == dir->entry.first_cluster;
}

// fat_search_new_name from the handle's position on, the search following
// the slots on the way.
fat_status find_stored_name(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                            fat_new_name_search& search, uint64_t passed_over)
{
    struct by_name final : fat_dir_visitor {
        by_name(const char* wanted, fat_new_name_search& followed, uint64_t skipped)
            : name(wanted), filter(wanted), search(followed), passed_over(skipped)
        {
        }
        void free_slots(uint32_t cluster_index, uint64_t offset, const uint8_t*,
                        uint32_t count) override
        {
            search.finder.free_slots(cluster_index, offset, count);
        }
        void used_slots(uint32_t cluster_index, uint64_t offset, const uint8_t* slots,
                        uint32_t count) override
        {
            search.finder.used_slots(cluster_index, offset, count);
            search.picker.slots(slots, count);
        }
        const char* wanted_name() override { return name; }
        bool entry(const fat_dirent& e, const uint8_t* short_slot) override
        {
            return e.entry_offset == passed_over ||
                   !fat_entry_answers_to(name, filter, short_slot, e);
        }
        const char* name;
        fat_short_name_filter filter;
        fat_new_name_search& search;
        uint64_t passed_over;
    } visit(name, search, passed_over);
    fat_status got = fat_dir_walk(dir, entry, visit);
    if (got == fat_status::end || got == fat_status::corrupt)
        return fat_status::end;  // the walk rewound
    fat_dir_rewind(dir);
    return got;
}

// Shows the picker every slot of the directory, through a handle of its
// own; io_error when a read fails. A chain that breaks off ends the
// directory there.
fat_status learn_short_names(const fat_dir_handle* dir, fat_short_name_picker& picker)
{
    struct all_slots final : fat_dir_visitor {
        explicit all_slots(fat_short_name_picker& p) : picker(p) {}
        void used_slots(uint32_t, uint64_t, const uint8_t* slots, uint32_t count) override
        {
            picker.slots(slots, count);
        }
        bool entry(const fat_dirent&, const uint8_t*) override { return true; }
        fat_short_name_picker& picker;
    } visit(picker);
    fat_dir_handle own{dir->vol, dir->entry, dir->entry.first_cluster, 0, 0};
    fat_dirent e;
    fat_status got = fat_dir_walk(&own, &e, visit);
    return got == fat_status::end || got == fat_status::corrupt ? fat_status::ok
                                                                : fat_status::io_error;
}

}  // namespace

// A search from the handle's position sees only part of the directory; the
// 8.3 forms taken are learnt from all of it.
fat_status fat_search_new_name(fat_dir_handle* dir, const char* name, fat_dirent* entry,
                               fat_new_name_search& search, uint64_t passed_over)
{
    bool from_start = at_directory_start(dir);
    fat_status found = find_stored_name(dir, name, entry, search, passed_over);
    if (found != fat_status::end || from_start)
        return found;
    fat_status learnt = learn_short_names(dir, search.picker);
    return learnt == fat_status::ok ? fat_status::end : learnt;
}
