// Fuzz target: everything that reads a card image. The partition reader,
// mount, a listing of every directory (breadth first, bounded), path lookup
// of what the listing found and of a few fixed paths, and reading the files
// found; then everything is closed again. Every directory is also listed
// slot by slot through fat_entry_decode: a listing that differs from the
// walk's stops the run. The same input also steers an operation sequence
// (test_support/fat_model.h) on an empty volume made in memory: every
// result is predicted by the model, and a wrong one stops the run.
#include <algorithm>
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
#include "test_support/card_geometry.h"
#include "test_support/dir_listings.h"
#include "test_support/fat_model.h"

namespace {

constexpr uint64_t VIRTUAL_SIZE = 1ull << 30;
constexpr size_t MAX_DIRECTORIES = 16;
constexpr size_t MAX_ENTRIES = 256;
constexpr int MAX_DEPTH = 4;
constexpr uint32_t MAX_READ = 1 << 16;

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
    dir_listings::listing walked = dir_listings::by_walk(dir, MAX_ENTRIES);
    dir_listings::listing decoded = dir_listings::by_decoder(vol, dir->entry, MAX_ENTRIES);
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
    while (!pending.empty() && listed < MAX_DIRECTORIES && all.size() < MAX_ENTRIES) {
        auto [dir_found, depth] = pending.front();
        pending.pop_front();
        fat_dir_handle* dir = fat_dir_open(vol, &dir_found.entry);
        if (!dir)
            continue;
        ++listed;
        std::vector<fat_dirent> entries = list_dir(vol, dir);
        fat_dir_close(dir);
        for (const fat_dirent& e : entries) {
            if (all.size() == MAX_ENTRIES)
                break;
            if (is_dot(e.name))
                continue;
            found f{dir_found.path + "/" + e.name, e};
            if ((e.attributes & FAT_ATTR_DIRECTORY) && depth + 1 < MAX_DEPTH)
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
        if (n <= 0 || (total += static_cast<uint32_t>(n)) >= MAX_READ)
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

// The shapes small enough to check after every operation.
constexpr const char* SEQUENCE_SHAPES[] = {"f16-512x1-small", "f16-1024x2-root32", "f32-512x1"};
constexpr unsigned MAX_OPS = 32;

// The input's first byte picks the volume, the rest steers the choices of
// each operation; the checks run after each one and at the end.
void run_sequence(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    static std::vector<fat_model::volume_image> images;
    if (images.empty()) {
        for (const char* name : SEQUENCE_SHAPES) {
            const fat_model::shape* s = fat_model::shape_named(name);
            fat_model::volume_image image;
            image.vshape = s;
            image.base = fat_model::format_volume(*s);
            image.device_bytes = testlib::geometry_of(image.base, 0).volume_bytes();
            images.push_back(std::move(image));
        }
    }
    const fat_model::volume_image& image = images[data[0] % images.size()];
    fat_model::executor x(image);
    x.check_every(8);  // and at the end: the results of every call are checked anyway
    fat_model::rng r(data + 1, size - 1, size);
    bool ok = x.failure().empty();
    unsigned ops = std::min<unsigned>(MAX_OPS, static_cast<unsigned>(size / 4) + 1);
    std::string text;
    for (unsigned i = 0; ok && i < ops; ++i) {
        fat_model::op o = x.generate(r);
        text += fat_model::to_text(o) + "\n";
        ok = x.run(o);
    }
    if (!(ok && x.finish())) {
        std::fprintf(stderr, "shape %s\n%sthe model: %s\n", image.vshape->name, text.c_str(),
                     x.failure().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_card::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    part_handle* part = fuzz_card::open(data, size, VIRTUAL_SIZE);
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
    run_sequence(data, size);
    return 0;
}
