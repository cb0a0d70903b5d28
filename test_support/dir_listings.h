// A directory listed two ways, for the checks that both agree: through
// fat_dir_read (the library's directory walk), and by handing the
// directory's slots, read one at a time in chain order, to fat_entry_decode
// as a reading call does, with a fresh state for each entry. No GoogleTest
// here: the fuzz target uses it too.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "fat/fat.h"

namespace dir_listings {

struct listing {
    std::vector<fat_dirent> entries;
    // False: a device read failed and the listing stops there.
    bool every_read_done = true;
};

// At most `cap` entries from the handle's position on.
listing by_walk(fat_dir_handle* dir, size_t cap);
// At most `cap` entries of the directory `dir` from its start.
listing by_decoder(const fat_volume* vol, const fat_dirent& dir, size_t cap);

// Empty when the listings agree: the same entries (name, attributes, first
// cluster, size, offset) in the same order. The walk reads larger pieces
// than one slot, so when the slot reads met a failure it may have stopped
// earlier: then its listing need only begin the other. Otherwise the first
// difference, in words.
std::string difference(const listing& walked, const listing& decoded);

}  // namespace dir_listings
