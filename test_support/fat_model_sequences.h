// Sequences run on an image made with the FAT tools, with every check, the
// tools' too; a failing one cut down.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/fat_model.h"
#include "test_support/fat_model_images.h"

namespace fat_model {

// A sequence run with every check, the tools' too.
struct outcome {
    bool ok = true;
    std::string failure;
    std::vector<op> ops;  // those run, up to the failing one
};
// `count` operations generated from the seed.
outcome run_seeded(const made_image& made, uint64_t seed, unsigned count);
// The given operations.
outcome run_ops(const made_image& made, const std::vector<op>& ops);
// The failing sequence cut down: chunks, then single operations dropped
// while it still fails. `failure` gets the last failure seen.
std::vector<op> reduce(const made_image& made, std::vector<op> ops, std::string& failure);
// The shell command that repeats a generated sequence.
std::string repeat_command(const std::string& shape_name, uint64_t seed, unsigned count);

}  // namespace fat_model
