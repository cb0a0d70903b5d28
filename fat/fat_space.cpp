// Volume size and free space, counted from the FAT.
#include <array>

#include "fat/fat.h"
#include "fat/fat_table.h"
#include "fat/le.h"

namespace {

constexpr uint32_t CHUNK_SIZE = 32;

}  // namespace

int count_free16(uint8_t* buffer, uint64_t, void* user)
{
    auto* counter = static_cast<free_counter*>(user);
    for (uint32_t i = 0; i + 2 <= counter->chunk_bytes; i += 2)
        counter->count += get_le16(buffer + i) == 0;
    return 1;
}

int count_free32(uint8_t* buffer, uint64_t, void* user)
{
    auto* counter = static_cast<free_counter*>(user);
    for (uint32_t i = 0; i + 4 <= counter->chunk_bytes; i += 4)
        counter->count += (get_le32(buffer + i) & 0x0FFFFFFF) == 0;  // top four bits reserved
    return 1;
}

uint64_t fat_volume_size(const fat_volume* vol)
{
    if (!vol)
        return 0;
    return uint64_t{fat_entry_count(vol) - 2} * vol->bytes_per_cluster;
}

uint64_t fat_volume_free(const fat_volume* vol)
{
    if (!vol)
        return 0;
    read_chunk_fn count = vol->ops->count_free;
    free_counter counter{0, CHUNK_SIZE};
    std::array<uint8_t, CHUNK_SIZE> buffer;
    // Whole chunks in one chunked read, then the entries of a last part
    // shorter than a chunk, which the chunked reader leaves out.
    uint32_t whole = vol->fat_length / CHUNK_SIZE * CHUNK_SIZE;
    if (whole > 0 && !vol->part->read_interval(vol->fat_start, buffer.data(), CHUNK_SIZE, whole,
                                               count, &counter))
        return 0;
    uint32_t rest = vol->fat_length - whole;
    if (rest > 0) {
        if (!vol->part->read(vol->fat_start + whole, buffer.data(), static_cast<uint16_t>(rest)))
            return 0;
        counter.chunk_bytes = rest;
        count(buffer.data(), vol->fat_start + whole, &counter);
    }
    return uint64_t{counter.count} * vol->bytes_per_cluster;
}
