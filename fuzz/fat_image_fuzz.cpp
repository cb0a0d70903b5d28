// Fuzz target: everything that reads a card image. The partition reader,
// mount, a listing of every directory (breadth first, bounded), path lookup
// of what the listing found and of a few fixed paths, and reading the files
// found; then everything is closed again. Every directory is also listed
// slot by slot through fat_entry_decode: a listing that differs from the
// walk's stops the run.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "card_tool/part.h"
#include "fat/fat.h"
#include "fuzz/fuzz_card.h"
#include "test_support/dir_listings.h"

namespace {

constexpr uint64_t virtual_size = 1ull << 30;
constexpr size_t max_directories = 16;
constexpr size_t max_entries = 256;
constexpr int max_depth = 4;
constexpr uint32_t max_read = 1 << 16;

struct found {
    std::string path;
    fat_dirent entry;
};

bool is_dot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// One directory's entries, at most max_entries, as the walk lists them;
// the listing through fat_entry_decode must be the same.
std::vector<fat_dirent> list_dir(fat_volume* vol, fat_dir_handle* dir)
{
    dir_listings::listing walked = dir_listings::by_walk(dir, max_entries);
    dir_listings::listing decoded = dir_listings::by_decoder(vol, dir->entry, max_entries);
    std::string difference = dir_listings::difference(walked, decoded);
    if (!difference.empty()) {
        std::fprintf(stderr, "listings differ: %s\n", difference.c_str());
        std::abort();
    }
    return walked.entries;
}

// Lists the directories breadth first: only one directory handle is open at
// a time, as the pool holds two and path lookup needs one of them.
std::vector<found> list_tree(fat_volume* vol, const fat_dirent& root)
{
    std::vector<found> all;
    std::deque<std::pair<found, int>> pending{{{"", root}, 0}};
    size_t listed = 0;
    while (!pending.empty() && listed < max_directories && all.size() < max_entries) {
        auto [dir_found, depth] = pending.front();
        pending.pop_front();
        fat_dir_handle* dir = fat_dir_open(vol, &dir_found.entry);
        if (!dir)
            continue;
        ++listed;
        std::vector<fat_dirent> entries = list_dir(vol, dir);
        fat_dir_close(dir);
        for (const fat_dirent& e : entries) {
            if (all.size() == max_entries)
                break;
            if (is_dot(e.name))
                continue;
            found f{dir_found.path + "/" + e.name, e};
            if ((e.attributes & FAT_ATTR_DIRECTORY) && depth + 1 < max_depth)
                pending.push_back({f, depth + 1});
            all.push_back(f);
        }
    }
    return all;
}

void read_file(fat_volume* vol, const fat_dirent& entry)
{
    fat_file_handle* fh = fat_file_open(vol, &entry);
    if (!fh)
        return;
    std::array<uint8_t, 4096> buffer;
    uint32_t total = 0;
    for (;;) {
        int32_t n = fat_file_read(fh, buffer.data(), buffer.size());
        if (n <= 0 || (total += static_cast<uint32_t>(n)) >= max_read)
            break;
    }
    // A seek inside the file, then a short read from there.
    uint32_t middle = entry.size / 2;
    if (fat_file_seek(fh, &middle, 0))
        fat_file_read(fh, buffer.data(), 100);
    fat_file_close(fh);
}

void look_up(fat_volume* vol, const char* path)
{
    fat_dirent e{};
    if (fat_get_dir_entry_of_path(vol, path, &e) && !(e.attributes & FAT_ATTR_DIRECTORY))
        read_file(vol, e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_card::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    part_handle* part = fuzz_card::open(data, size, virtual_size);
    if (!part)
        return 0;
    if (fat_volume* vol = fat_mount(part)) {
        fat_dirent root{};
        if (fat_get_dir_entry_of_path(vol, "/", &root)) {
            std::vector<found> all = list_tree(vol, root);
            for (const found& f : all)
                look_up(vol, f.path.c_str());
            for (const char* path : {"TEST0.AVI", "/test7.avi", "/a/b/c", "//", "/./..", "/x/"})
                look_up(vol, path);
        }
        fat_unmount(vol);
    }
    part_close(part);
    return 0;
}
