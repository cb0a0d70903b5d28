// Directory and file handles, and path lookup.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "fat/fat.h"
#include "fat/fat_dir_internal.h"
#include "fat/fat_entry.h"
#include "fat/fat_window.h"

namespace {

// The handle pools: a handle is in use while its vol is set.
std::array<fat_dir_handle, 2> dir_handles{};
fat_file_handle file_handle{};

// Stands for the root directory of either FAT type.
constexpr fat_dirent ROOT_ENTRY{"", FAT_ATTR_DIRECTORY, 0, 0, 0};

// Lists the directory into `entry` until an entry answers to this name,
// as in create's existence test: ok when one does, as fat_dir_walk
// otherwise. A name longer than a stored one matches nothing (end): cut, it
// could name another file.
fat_status find_in_directory(fat_dir_handle* dir, std::string_view name, fat_dirent* entry)
{
    if (name.size() > FAT_NAME_CHARS)
        return fat_status::end;
    std::array<char, FAT_NAME_CHARS + 1> wanted{};
    std::copy(name.begin(), name.end(), wanted.begin());
    struct listing final : fat_dir_visitor {
        explicit listing(const char* n) : name(n), filter(n) {}
        bool entry(const fat_dirent& e, const uint8_t* short_slot) override
        {
            printf("dir entry:%s\n", e.name);
            return !fat_entry_answers_to(name, filter, short_slot, e);
        }
        const char* name;
        fat_short_name_filter filter;
    } visit(wanted.data());
    return fat_dir_walk(dir, entry, visit);
}

}  // namespace

bool fat_entry_is_open(const fat_volume* vol, uint64_t entry_offset)
{
    auto on_it = [&](const fat_dirent& e, const fat_volume* v) {
        return v == vol && entry_offset != 0 && e.entry_offset == entry_offset;
    };
    return on_it(file_handle.entry, file_handle.vol) ||
           std::any_of(dir_handles.begin(), dir_handles.end(),
                       [&](const fat_dir_handle& d) { return on_it(d.entry, d.vol); });
}

// Opening a handle starts afresh: nothing kept from earlier calls is used.
fat_dir_handle* fat_dir_open(fat_volume* vol, const fat_dirent* entry)
{
    fat_windows_drop();
    if (!vol || !entry || !fat_is_directory(*entry))
        return nullptr;
    for (fat_dir_handle& dir : dir_handles) {
        if (!dir.vol) {
            dir = fat_dir_handle{vol, *entry, entry->first_cluster, 0, 0};
            return &dir;
        }
    }
    return nullptr;
}

void fat_dir_close(fat_dir_handle* dir)
{
    if (dir)
        dir->vol = nullptr;
}

fat_file_handle* fat_file_open(fat_volume* vol, const fat_dirent* entry)
{
    fat_windows_drop();
    if (!vol || !entry || fat_is_directory(*entry) || file_handle.vol)
        return nullptr;
    file_handle = fat_file_handle{vol, *entry, 0, entry->first_cluster};
    return &file_handle;
}

void fat_file_close(fat_file_handle* fh)
{
    if (fh)
        fh->vol = nullptr;
}

uint8_t fat_get_dir_entry_of_path(fat_volume* vol, const char* path, fat_dirent* entry)
{
    if (!vol || !path || !entry || !*path)
        return 0;
    *entry = ROOT_ENTRY;
    std::string_view rest = path;
    if (rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty()) {
        if (!fat_is_directory(*entry))
            return 0;
        fat_dir_handle* dir = fat_dir_open(vol, entry);
        if (!dir)
            return 0;
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        bool found = find_in_directory(dir, component, entry) == fat_status::ok;
        fat_dir_close(dir);
        if (!found)
            return 0;
        if (slash == std::string_view::npos)
            return 1;
        if (!fat_is_directory(*entry))
            return 0;
        rest.remove_prefix(slash + 1);
    }
    return 1;
}
