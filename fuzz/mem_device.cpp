/*
 * Keeps one global device that the read and write callbacks share, so load() has to run before
 * open_partition(). Both callbacks check the range, then work page by page: a read prefers the
 * overlay page and falls back to the input, while a write first brings the page into the overlay.
 * The interval callbacks hand their pieces to the same two functions.
 */
#include "fuzz/mem_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "fat/fat_device.h"

namespace fuzzdev {
namespace {

constexpr uint64_t page_size = 4096;
using page = std::array<uint8_t, page_size>;

struct device {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t virtual_size = 0;
    std::unordered_map<uint64_t, page> overlay;  // written pages, by page number
    write_phase phase = write_phase::reference;
    int barriers = 0;
};
// The callbacks get no context argument, so their state lives here and only one device exists at a
// time.
device g;

bool inside(uint64_t offset, uint64_t length)
{
    // Subtracting after the first test avoids the overflow that offset + length could have. With a
    // size of 4096, offset 4090 allows a length of 6 but not 7.
    return offset <= g.virtual_size && length <= g.virtual_size - offset;
}

// Bytes as the device holds them before any write: input, then zeros.
void copy_from_input(uint64_t offset, uint8_t* buffer, uint64_t length)
{
    // For an input of 5000 bytes, offset 4096 and length 4096 give 904 bytes from the input and
    // 3192 zeros.
    uint64_t from_input = offset < g.size ? std::min<uint64_t>(length, g.size - offset) : 0;
    if (from_input)
        std::memcpy(buffer, g.data + offset, from_input);
    std::memset(buffer + from_input, 0, length - from_input);
}

}  // namespace

void load(const uint8_t* data, size_t size, uint64_t virtual_size)
{
    g.data = data;
    g.size = size;
    g.virtual_size = virtual_size;
    g.overlay.clear();
}

int read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    if (!buffer || !inside(offset, length))
        return 0;
    while (length > 0) {
        uint64_t number = offset / page_size;
        uint64_t within = offset % page_size;
        // A piece ends at the page boundary: 10 bytes at offset 4090 become 6 from page 0 and 4
        // from page 1.
        uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(length, page_size - within));
        if (auto it = g.overlay.find(number); it != g.overlay.end()) {
            std::memcpy(buffer, it->second.data() + within, n);
        } else {
            copy_from_input(offset, buffer, n);
        }
        buffer += n;
        offset += n;
        length -= n;
    }
    return 1;
}

int write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    if (!buffer || !inside(offset, length))
        return 0;
    while (length > 0) {
        uint64_t number = offset / page_size;
        uint64_t within = offset % page_size;
        uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(length, page_size - within));
        auto [it, added] = g.overlay.try_emplace(number);
        // A new page takes its old contents first, because the write may cover only part of it and
        // later reads use the overlay page alone.
        if (added)
            copy_from_input(number * page_size, it->second.data(), page_size);
        std::memcpy(it->second.data() + within, buffer, n);
        buffer += n;
        offset += n;
        length -= n;
    }
    return 1;
}

int read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                  read_chunk_fn callback, void* user)
{
    return read_in_intervals(read, offset, buffer, interval, length, callback, user);
}

int write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                   void* user)
{
    return write_in_intervals(write, offset, buffer, length, callback, user);
}

void silence_stdout()
{
    if (std::getenv("FUZZ_LOUD"))
        return;
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("/dev/null");
}

void enter_phase(write_phase phase)
{
    g.phase = phase;
}

int flush()
{
    ++g.barriers;
    return 1;
}

part_handle* open_partition()
{
    part_handle* part = part_open(read, read_interval, write, write_interval, 0);
    if (!part)
        part = part_open(read, read_interval, write, write_interval, -1);
    if (part) {
        part->phase = enter_phase;
        part->flush = flush;
    }
    return part;
}

}  // namespace fuzzdev
