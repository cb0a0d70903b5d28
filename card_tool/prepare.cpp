#include "card_tool/prepare.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "card_tool/card.h"
#include "card_tool/part.h"
#include "fat/fat_print.h"

namespace {

// Lists dir from its current position until an entry whose name matches,
// as the library compares names (fat_same_name);
// rewinds the handle on a match (the listing rewinds itself at its end).
// The library's path lookup would not do: it starts at the first entry of
// a directory it opens itself, leaves this handle where it stands, and
// prints a line for every entry it reads.
bool find_by_name(fat_dir_handle* dir, const char* name, fat_dirent* found)
{
    while (fat_dir_read(dir, found)) {
        if (fat_same_name(found->name, name)) {
            fat_dir_rewind(dir);
            return true;
        }
    }
    return false;
}

}  // namespace

int prepare_file(fat_volume* vol, fat_dir_handle* dir, const char* name)
{
    uint32_t target = PREPARED_FILE_SIZE;
    fat_dirent created{};
    if (!fat_file_create(dir, name, &created)) {
        std::fputs("error creating file: ", stdout);
        return 0;
    }
    fat_printf("\n\ncreated %s\n", name);

    // The entry create wrote or found is the one a listing would return when
    // its stored name is the name asked for; a second listing of a large
    // directory for every file would cost more than the rest of the run.
    // Create finds a user's TEST3.AVI for test3.avi, as FAT names compare.
    fat_dirent entry{};
    bool known = std::strcmp(created.name, name) == 0;
    if (known)
        entry = created;
    fat_file_handle* fh =
        known || find_by_name(dir, name, &entry) ? fat_file_open(vol, &entry) : nullptr;
    if (!fh) {
        std::fputs("create error opening ", stdout);
        return 0;
    }
    int grown = fat_file_seek(fh, &target, 0);
    if (!grown)
        std::puts("seek file fail");
    fat_file_close(fh);
    return grown ? 1 : 0;
}

void prepare_files(fat_volume* vol, fat_dir_handle* dir)
{
    char name[16];
    for (int n = 0; n < PREPARED_FILE_COUNT; ++n) {
        std::snprintf(name, sizeof name, "test%d.avi", n);
        prepare_file(vol, dir, name);
    }
}

int write_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const uint8_t* data,
                       int32_t length)
{
    fat_dirent entry{};
    fat_file_handle* fh =
        name && find_by_name(dir, name, &entry) ? fat_file_open(vol, &entry) : nullptr;
    if (!fh) {
        std::fputs("write error opening ", stdout);
        return 0;
    }
    // A negative length would be taken as a huge unsigned one and read far
    // past the end of data.
    bool written = length >= 0 && fat_file_write(fh, data, static_cast<uint32_t>(length)) == length;
    fat_file_close(fh);
    if (!written) {
        std::puts("error writing to file");
        return 0;
    }
    return 1;
}

int delete_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name)
{
    fat_dirent entry{};
    if (!name || !find_by_name(dir, name, &entry))
        return 0;
    return fat_file_delete(vol, &entry) ? 1 : 0;
}

int move_file_by_name(fat_volume* vol, fat_dir_handle* dir, const char* name, const char* new_name)
{
    fat_dirent entry{};
    if (!name || !find_by_name(dir, name, &entry))
        return 0;
    return fat_file_move(vol, &entry, dir, new_name) ? 1 : 0;
}

namespace {

// Opens everything down to the root directory; prints the failure and
// returns null when a step fails.
fat_dir_handle* open_root(const char* path, part_handle** part, fat_volume** vol)
{
    if (!card_init(path)) {
        std::puts("MMC/SD initialization failed");
        return nullptr;
    }
    *part = part_open(card_read, card_read_interval, card_write, card_write_interval, 0);
    if (!*part) {
        std::puts("open partion2");
        *part = part_open(card_read, card_read_interval, card_write, card_write_interval, -1);
        if (!*part) {
            std::puts("opening partition failed");
            return nullptr;
        }
    }
    (*part)->phase = card_set_phase;
    (*part)->barrier = card_barrier;
    (*part)->write_run = card_write_run;
    *vol = fat_mount(*part);
    if (!*vol) {
        std::puts("opening filesystem failed");
        return nullptr;
    }
    // A card a cut run (or another system) left marked is put right first.
    // One with damage a cut does not leave stays marked, and is not ours to
    // clear.
    if (!fat_volume_marked(*vol) || fat_volume_recover(*vol))
        fat_volume_mark(*vol);
    fat_dirent root{};
    if (!fat_get_dir_entry_of_path(*vol, "/", &root)) {
        std::puts("fat_get_dir_entry_of_path error");
        return nullptr;
    }
    fat_dir_handle* dir = fat_dir_open(*vol, &root);
    if (!dir)
        std::puts("opening root directory failed");
    return dir;
}

}  // namespace

bool prepare_until_commit(const char* path)
{
    part_handle* part = nullptr;
    fat_volume* vol = nullptr;
    fat_dir_handle* root = open_root(path, &part, &vol);
    if (!root)
        return false;
    prepare_files(vol, root);
    fat_dir_close(root);
    fat_unmount(vol);
    part_close(part);
    return true;
}

int run_preparation(const char* path)
{
    if (prepare_until_commit(path)) {
        card_close();
        std::puts("sync1");
        std::fflush(stdout);
        sync();
        std::puts("sync2");
    }
    std::puts("muro sd end");
    return 0;
}
