/*
 * Builds a fill from single writes, sending each chunk before asking the callback for the next.
 */
#include "fat/fat_device.h"

int write_in_intervals(part_write_fn write, uint64_t offset, uint8_t* buffer, uint32_t length,
                       write_chunk_fn callback, void* user)
{
    if (!callback || !buffer)
        return 0;
    // Latched before the countdown, since 0 means unlimited only on entry.
    const bool limited = length != 0;
    for (;;) {
        const uint16_t n = callback(buffer, offset, user);
        if (n == 0)
            return 1;
        if (limited && n > length)
            return 0;
        if (!write(offset, buffer, n))
            return 0;
        if (limited) {
            // Cannot wrap: n is at most length here.
            length -= n;
            if (length == 0)
                return 1;
        }
        offset += n;
    }
}
