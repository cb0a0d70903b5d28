// What an executor keeps between operations, and what the package's files
// do with it: run an operation (fat_model_run_*.cpp), look a path up
// (fat_model_lookup.cpp), check the volume (fat_model_checks.cpp), choose
// the next operation (fat_model_generate.cpp).
#pragma once
#include <optional>
#include <string>

#include "fat/fat.h"
#include "test_support/fat_model.h"
#include "test_support/fat_model_raw.h"
#include "test_support/fat_model_tree.h"

namespace fat_model {

struct state {
    explicit state(const volume_image& i) : image(i) {}
    const volume_image& image;
    part_handle part{};
    fat_volume* vol = nullptr;
    model m;
    fat_file_handle* fh = nullptr;  // kept after close: the closed-handle calls use it
    std::string failure;

    // Keeps the first failure; false.
    bool fail(const std::string& what);
    void close_file();
};

// Where a path leads, found as the library should find it: each component
// matched, ASCII case ignored, against the long name or the 8.3 name of the
// entries in directory order, the first match taken.
struct lookup_result {
    bool found = false;
    bool root = false;
    raw_entry entry;
    node* n = nullptr;
    std::string error;    // the raw image and the model disagree
    fat_dirent dirent{};  // as the library found it
    bool directory() const { return root || entry.directory(); }
};
lookup_result predict_lookup(const raw_volume& raw, model& m, const std::string& path);
// A path of `o` looked up by the library and as predicted; null, the
// failure kept, when they differ.
std::optional<lookup_result> look_up(state& s, const raw_volume& raw, const op& o,
                                     const std::string& path);

// Each predicts the result from the model and the raw image, makes the
// library's call, compares, and applies the operation to the model; false
// at a result not predicted.
bool run_create(state& s, const op& o);  // create and mkdir
bool run_remove(state& s, const op& o);
bool run_move(state& s, const op& o);
bool run_list(state& s, const op& o);
bool run_open(state& s, const op& o);
bool run_read(state& s, const op& o);
bool run_write(state& s, const op& o);
bool run_seek_resize(state& s, const op& o);
bool run_stat(state& s, const op& o);
bool run_remount(state& s, const op& o);
// Counts a refusal the raw image shows there was no room for; true.
bool refused_for_room(const op& o);

// The raw image against the model, the library's free space (see
// fat_model_checks.cpp); with_bytes: every known byte too.
bool check_volume(state& s, bool with_bytes);
// Every file's known bytes and last byte read back through the library.
bool check_read_back(state& s);
// After unmount: FAT32's FS-information free count, when kept, right.
bool check_fs_information(state& s);

op generate_op(state& s, rng& r);

// The power cuts of the operation just run, whose writes the cut log kept
// (fat_model_cut_run.cpp); the device is left as the operation left it.
bool check_op_cuts(state& s, const op& o, uint64_t op_number);

}  // namespace fat_model
