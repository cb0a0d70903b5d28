// Fuzz target: the whole preparation sequence of muro_test over an arbitrary
// image, through in-memory callbacks in place of the card: partition, mount,
// the recovery of a marked volume and the mark, root lookup, the 115 files,
// and the close order of the run.
#include <cstdint>

#include "card_tool/part.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "fuzz/fuzz_card.h"

namespace {

// Room for every prepared file; only the first bytes are ever stored.
constexpr uint64_t VIRTUAL_SIZE = 4ull << 30;
static_assert(VIRTUAL_SIZE > uint64_t{PREPARED_FILE_COUNT} * PREPARED_FILE_SIZE);

void prepare_all(fat_volume* vol)
{
    fat_dirent root{};
    if (!fat_get_dir_entry_of_path(vol, "/", &root))
        return;
    fat_dir_handle* dir = fat_dir_open(vol, &root);
    if (!dir)
        return;
    prepare_files(vol, dir);
    fat_dir_close(dir);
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
        // As the preparation run opens a card: a marked one recovered first.
        if (!fat_volume_marked(vol) || fat_volume_recover(vol))
            fat_volume_mark(vol);
        prepare_all(vol);
        fat_unmount(vol);
    }
    part_close(part);
    return 0;
}
