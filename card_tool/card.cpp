#include "card_tool/card.h"

#include <array>
#include <cstring>

#include "card_tool/blockdev.h"
#include "card_tool/blockdev_cache.h"

sector_buffer g_sector_buffer;

namespace {

constexpr uint64_t no_sector = ~uint64_t{0};
constexpr uint8_t card_flag_init = 4;

// A chunk that the block device holds in memory is copied from there: a
// directory walk reads one 32-byte slot a chunk, copied with a fixed size.
int read_from_memory_or_card(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    constexpr uint16_t slot_bytes = 32;
    if (const uint8_t* held = blockdev_cached(static_cast<int64_t>(offset), length)) {
        if (length == slot_bytes)
            std::memcpy(buffer, held, slot_bytes);
        else
            std::memcpy(buffer, held, length);
        return 1;
    }
    return card_read(offset, buffer, length);
}

}  // namespace

int card_init(const char* path)
{
    g_sector_buffer.card_flags |= card_flag_init;
    g_sector_buffer.offset = no_sector;
    g_sector_buffer.clean = 1;
    if (!blockdev_open(path, 1))
        return 0;
    return blockdev_read(0, sizeof g_sector_buffer.data, g_sector_buffer.data) == 1 ? 1 : 0;
}

int card_close()
{
    return blockdev_close(1);
}

int card_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    return blockdev_read(static_cast<int64_t>(offset), length, buffer) == 1 ? 1 : 0;
}

int card_write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    return blockdev_write(static_cast<int64_t>(offset), length, buffer) ? 1 : 0;
}

int card_write_run(uint64_t offset, uint8_t width, uint32_t first, uint32_t step, uint32_t count)
{
    return blockdev_write_run(static_cast<int64_t>(offset), width, first, step, count);
}

int card_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       read_chunk_fn callback, void* user)
{
    // A directory's cluster is walked chunk by chunk: read at once.
    if (interval > 0 && length >= interval &&
        !blockdev_cached(static_cast<int64_t>(offset), interval))
        cache_prefetch(static_cast<int64_t>(offset), length / interval * interval);
    return read_in_intervals(read_from_memory_or_card, offset, buffer, interval, length, callback,
                             user);
}

// The chunks are gathered and queued up to 4 KiB a write: a zero-filled
// cluster, 16 bytes a chunk, becomes one queued record instead of one per
// chunk. Results as write_in_intervals gives them.
int card_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                        void* user)
{
    if (!callback || !buffer)
        return 0;
    std::array<uint8_t, 4096> gathered;
    uint64_t start = offset;
    size_t held = 0;
    auto put_out = [&] {
        const bool ok =
            held == 0 || card_write(start, gathered.data(), static_cast<uint16_t>(held));
        held = 0;
        return ok;
    };
    const bool limited = length != 0;
    for (;;) {
        const uint16_t n = callback(buffer, offset, user);
        if (n == 0)
            return put_out() ? 1 : 0;
        if (limited && n > length) {
            put_out();  // the chunks before it stay written
            return 0;
        }
        if (held + n > gathered.size() && !put_out())
            return 0;
        if (held == 0)
            start = offset;
        if (n > gathered.size()) {
            if (!card_write(offset, buffer, n))
                return 0;
        } else {
            std::memcpy(gathered.data() + held, buffer, n);
            held += n;
        }
        offset += n;
        if (limited) {
            length -= n;
            if (length == 0)
                return put_out() ? 1 : 0;
        }
    }
}

int card_flush()
{
    if (g_sector_buffer.clean)
        return 1;
    if (!blockdev_write(static_cast<int64_t>(g_sector_buffer.offset), sizeof g_sector_buffer.data,
                        g_sector_buffer.data))
        return 0;
    g_sector_buffer.clean = 1;
    return 1;
}

void card_set_phase(write_phase phase)
{
    blockdev_set_phase(phase);
}

int card_barrier()
{
    return blockdev_barrier();
}

int card_check()
{
    return 1;
}
