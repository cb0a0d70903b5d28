/*
 * Serves reads and writes from a fixed base image and a map of the pages written since. A read
 * takes each piece from its overlay page if there is one, else from the base; the first write to a
 * page copies the whole page into the overlay and then changes it. All state sits in one global
 * that load resets, so load comes first: until then the size is 0 and a request for one byte or
 * more fails.
 */
#include "test_support/mem_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "fat/fat_device.h"
#include "test_support/card_image.h"

namespace mem_device {
namespace {

using page = std::array<uint8_t, PAGE_BYTES>;

struct device {
    std::span<const uint8_t> base;
    uint64_t size = 0;
    // Written pages, by page number; hashed, as the fuzz targets read through
    // it at every step.
    std::unordered_map<uint64_t, page> overlay;
    write_phase phase = write_phase::reference;
    int barriers = 0;
};
device g;

bool inside(uint64_t offset, uint64_t length)
{
    // Subtracts instead of adding, so a huge offset plus length cannot wrap and pass. With size
    // 4096, offset 4095 and length 2 fails, as 2 > 1; offset 4096 with length 0 passes.
    return offset <= g.size && length <= g.size - offset;
}

// Bytes as the device holds them before any write: base, then zeros.
void copy_from_base(uint64_t offset, uint8_t* buffer, uint64_t length)
{
    // An offset at or past the base's end takes nothing from it, which also keeps the subtraction
    // from wrapping. With a base of 100 bytes, offset 90 and length 20 give 10 base bytes and 10
    // zeros.
    uint64_t from_base =
        offset < g.base.size() ? std::min<uint64_t>(length, g.base.size() - offset) : 0;
    if (from_base)
        std::memcpy(buffer, g.base.data() + offset, from_base);
    std::memset(buffer + from_base, 0, length - from_base);
}

// Calls visit(page number, offset within the page, offset from `offset`, n)
// for each piece of [offset, offset + length) that lies in one page.
template <class Visit>
void for_each_page_piece(uint64_t offset, uint64_t length, Visit visit)
{
    for (uint64_t done = 0; done < length;) {
        uint64_t at = offset + done;
        uint64_t within = at % PAGE_BYTES;
        // Stops at the page's end: offset 4000 and length 200 give 96 bytes of page 0, then 104
        // from the start of page 1.
        uint64_t n = std::min(length - done, PAGE_BYTES - within);
        visit(at / PAGE_BYTES, within, done, n);
        done += n;
    }
}

void copy_out(uint64_t offset, uint8_t* buffer, uint64_t length)
{
    for_each_page_piece(offset, length,
                        [&](uint64_t number, uint64_t within, uint64_t done, uint64_t n) {
                            if (auto it = g.overlay.find(number); it != g.overlay.end())
                                std::memcpy(buffer + done, it->second.data() + within, n);
                            else
                                copy_from_base(offset + done, buffer + done, n);
                        });
}

}  // namespace

void load(std::span<const uint8_t> base, uint64_t size)
{
    g.base = base;
    g.size = size;
    g.overlay.clear();
    g.phase = write_phase::reference;
    g.barriers = 0;
}

int read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    if (!buffer || !inside(offset, length))
        return 0;
    copy_out(offset, buffer, length);
    return 1;
}

namespace {

int put(uint64_t offset, const uint8_t* buffer, uint64_t length)
{
    // The whole range is checked before any page is touched, so a refused write changes nothing.
    if (!buffer || !inside(offset, length))
        return 0;
    for_each_page_piece(offset, length,
                        [&](uint64_t number, uint64_t within, uint64_t done, uint64_t n) {
                            // A page already present is left alone and keeps its earlier writes. A
                            // new one must be filled from the base first, since the write may
                            // cover only part of it.
                            auto [it, added] = g.overlay.try_emplace(number);
                            if (added)
                                copy_from_base(number * PAGE_BYTES, it->second.data(), PAGE_BYTES);
                            std::memcpy(it->second.data() + within, buffer + done, n);
                        });
    return 1;
}

}  // namespace

int write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    return put(offset, buffer, length);
}

int write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count)
{
    if (width != 2 && width != 4)
        return 0;
    const std::vector<uint8_t> bytes = testlib::run_bytes(width, first, step, count);
    // data() of an empty vector may be null, which put would refuse.
    const uint8_t none = 0;  // a run of no entries is taken too
    return put(offset, bytes.empty() ? &none : bytes.data(), bytes.size());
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

void enter_phase(write_phase phase)
{
    g.phase = phase;
}

int barrier()
{
    ++g.barriers;
    return 1;
}

int barriers()
{
    return g.barriers;
}

std::vector<uint64_t> changed_pages()
{
    std::vector<uint64_t> out;
    page before;
    for (const auto& [number, now] : g.overlay) {
        copy_from_base(number * PAGE_BYTES, before.data(), PAGE_BYTES);
        // Compares contents, so a page rewritten with the base's own bytes is not reported.
        if (now != before)
            out.push_back(number * PAGE_BYTES);
    }
    // The hashed overlay has no order of its own.
    std::sort(out.begin(), out.end());
    return out;
}

void restore()
{
    // The phase and the barrier count stay as they are; only load resets those.
    g.overlay.clear();
}

std::vector<uint8_t> bytes(uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    copy_out(offset, out.data(), length);
    return out;
}

}  // namespace mem_device
