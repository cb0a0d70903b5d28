// The model's volumes made with the FAT tools, and the checks by the tools
// after a sequence: fsck.fat finds nothing, and mtools lists exactly the
// model's tree with its names and bytes.
#pragma once
#include <memory>
#include <string>

#include "test_support/fat_model.h"
#include "test_support/files.h"

namespace fat_model {

struct made_image {
    testlib::temp_dir dir;
    std::string path;  // the image as made, before the sequence
    volume_image image;
};

// The shape's image: mkfs.fat (or format_volume), then mtools' files when
// the shape is prefilled. Throws std::runtime_error when a tool fails.
std::unique_ptr<made_image> make_image(const shape& s);

// The shape's start state (start_state) laid on the image at `path`
// (fat_model_start_states.cpp); `entries` become what the volume holds once
// the executor has put it right, those with long chains marked.
void lay_start_state(const shape& s, const std::string& path, std::vector<initial_entry>& entries);

// After a sequence run by `x` on `made` (its writes still on the in-memory
// device): on a shape with top bits, every FAT32 entry that had them still
// has them; then the image written out, fsck.fat -n and mtools' listing and
// bytes against the model. Empty when all agree, else what differs.
std::string check_with_tools(const made_image& made, const executor& x);

}  // namespace fat_model
