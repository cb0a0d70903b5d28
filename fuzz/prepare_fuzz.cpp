// Fuzz target: the whole preparation sequence of muro_test over an arbitrary
// image, through in-memory callbacks in place of the card: partition, mount,
// root lookup, the 115 files, and the close order of the run.
#include <cstdint>
#include <cstdio>

#include "card_tool/part.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "fuzz/mem_device.h"

namespace {

// Room for all 115 files of 32 MiB; only the first bytes are ever stored.
constexpr uint64_t virtual_size = 4ull << 30;

void prepare_all(fat_volume* vol)
{
    fat_dirent root{};
    if (!fat_get_dir_entry_of_path(vol, "/", &root))
        return;
    fat_dir_handle* dir = fat_dir_open(vol, &root);
    if (!dir)
        return;
    char name[16];
    for (int n = 0; n < 115; ++n) {
        std::snprintf(name, sizeof name, "test%d.avi", n);
        prepare_file(vol, dir, name);
    }
    fat_dir_close(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzdev::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzdev::load(data, size, virtual_size);
    alloc_cursor = 3;  // as at program start
    part_handle* part = fuzzdev::open_partition();
    if (!part)
        return 0;
    if (fat_volume* vol = fat_mount(part)) {
        prepare_all(vol);
        fat_unmount(vol);
    }
    part_close(part);
    return 0;
}
