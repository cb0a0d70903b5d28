/*
 * Passes the FAT library's device calls on to one global block device, so callers hold no handle.
 * card_init has to come first, and card_close ends the session by committing what the writes
 * queued. The only state kept here is g_sector_buffer, which card_read and card_write bypass:
 * bytes changed in it reach the queue only through card_flush.
 */
#include "card_tool/card.h"

#include "card_tool/blockdev.h"

sector_buffer g_sector_buffer;

namespace {

constexpr uint64_t NO_SECTOR = ~uint64_t{0};
constexpr uint8_t CARD_FLAG_INIT = 4;

}  // namespace

int card_init(const char* path)
{
    g_sector_buffer.card_flags |= CARD_FLAG_INIT;
    g_sector_buffer.offset = NO_SECTOR;
    // Set before the open, so a failed open or read still leaves a buffer that card_flush skips.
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

// With interval 32 and length 100 the read-ahead covers 100 / 32 * 32 = 96 bytes; interval 0 fails
// the first test, before the division.
int card_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint32_t length,
                       read_chunk_fn callback, void* user)
{
    // A directory's cluster is walked chunk by chunk: read at once.
    if (interval > 0 && length >= interval)
        blockdev_read_ahead(static_cast<int64_t>(offset), interval, length / interval * interval);
    return read_in_intervals(blockdev_read_chunk, offset, buffer, interval, length, callback, user);
}

int card_write_interval(uint64_t offset, uint8_t* buffer, uint32_t length, write_chunk_fn callback,
                        void* user)
{
    return blockdev_write_interval(static_cast<int64_t>(offset), buffer, length, callback, user);
}

int card_flush()
{
    if (g_sector_buffer.clean)
        return 1;
    if (!blockdev_write(static_cast<int64_t>(g_sector_buffer.offset), sizeof g_sector_buffer.data,
                        g_sector_buffer.data))
        return 0;
    // After a failed queuing the buffer stays dirty, so a later call tries again.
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
