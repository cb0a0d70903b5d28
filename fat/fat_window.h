// Internal to the FAT library: the bytes it keeps from one call to the
// next, so that a plain device is not asked for the same sector again: the
// directory chunk a walk read last, and the FAT sector a chain step read
// last. Only fat_dir_read and fat_file_read use and keep them, from one of
// their calls to the next; every other call that reads a chain or a
// directory drops them, as does every write the library makes (fat_write
// and its kind), mount, unmount and opening a handle. So a read never sees
// them stale through the library's own writes; a device written behind the
// library's back between two reads of one handle is not seen again.
#pragma once
#include <cstdint>

#include "fat/fat_device.h"

struct fat_window {
    const part_handle* part = nullptr;  // null: holds nothing
    uint64_t offset = 0;
    uint32_t bytes = 0;
    alignas(8) uint8_t data[4096];
    bool busy = false;  // a walk reads into it now: nested walks keep out

    bool holds(const part_handle* p, uint64_t at, uint32_t n) const
    {
        return part == p && at >= offset && at - offset + n <= bytes;
    }
};
extern fat_window fat_dir_window;
extern fat_window fat_fat_window;
extern bool fat_windows_kept;  // within fat_dir_read or fat_file_read
// Where the last file write left the chain's end: cluster `cluster` is the
// index-th after `first` (0: the first itself). Set after the write's own
// writes, so that only the next write of the file finds it.
struct fat_chain_end {
    const part_handle* part = nullptr;  // null: nothing known
    uint32_t first = 0;
    uint32_t index = 0;
    uint32_t cluster = 0;
};
extern fat_chain_end fat_last_write_end;

// While alive, the windows are used and kept.
struct fat_windows_keep {
    fat_windows_keep() { fat_windows_kept = true; }
    ~fat_windows_keep() { fat_windows_kept = false; }
    fat_windows_keep(const fat_windows_keep&) = delete;
    fat_windows_keep& operator=(const fat_windows_keep&) = delete;
};

inline void fat_windows_drop()
{
    fat_dir_window.part = nullptr;
    fat_fat_window.part = nullptr;
    fat_last_write_end.part = nullptr;
}

// The device's writes, after dropping the windows.
inline int fat_write(const part_handle* part, uint64_t offset, const uint8_t* buffer,
                     uint16_t length)
{
    fat_windows_drop();
    return part->write(offset, buffer, length);
}
inline int fat_write_interval(const part_handle* part, uint64_t offset, uint8_t* buffer,
                              uint32_t length, write_chunk_fn callback, void* user)
{
    fat_windows_drop();
    return part->write_interval(offset, buffer, length, callback, user);
}
inline int fat_write_run(const part_handle* part, uint64_t offset, uint8_t width, uint32_t first,
                         uint32_t step, uint32_t count)
{
    fat_windows_drop();
    return part->write_run(offset, width, first, step, count);
}
