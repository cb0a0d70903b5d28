#include "card_tool/card.h"

#include "card_tool/blockdev.h"

sector_buffer g_sector_buffer;

namespace {
constexpr uint64_t no_sector = ~uint64_t{0};
constexpr uint8_t card_flag_init = 4;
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

// Hands whole chunks only: a remainder shorter than interval is never read.
int card_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       read_chunk_fn callback, void* user)
{
    if (!buffer || interval == 0 || !callback || length < interval)
        return 0;
    for (;;) {
        if (!card_read(offset, buffer, interval))
            return 0;
        if (!callback(buffer, offset, user))
            return 1;
        length -= interval;
        if (length < interval)
            return 1;
        offset += interval;
    }
}

// length 0 means no limit: the producer decides when to stop.
int card_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                        void* user)
{
    if (!callback || !buffer)
        return 0;
    const bool limited = length != 0;
    for (;;) {
        const uint16_t n = callback(buffer, offset, user);
        if (n == 0)
            return 1;
        if (limited && n > length)
            return 0;
        if (!card_write(offset, buffer, n))
            return 0;
        if (limited) {
            length -= n;
            if (length == 0)
                return 1;
        }
        offset += n;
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

int card_check()
{
    return 1;
}
