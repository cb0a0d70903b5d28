// Block device with deferred writes: every write is queued in memory and
// laid over later reads; the card is written only by blockdev_close(commit).
#pragma once
#include <cstdint>

struct pending_write {
    uint8_t* data;
    int64_t offset;
    int32_t length;
    pending_write* next;
};

struct blockdev_state {
    pending_write* pending_head;
    int fd;
    pending_write* pending_tail;
};

struct tracked_block {
    void* block;
    tracked_block* next;
};

extern blockdev_state g_blockdev;

int blockdev_open(const char* path, int writable);
int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer);
// What blockdev_read would give for [offset, offset + size) when the region
// used last holds it all, without copying; null otherwise. Valid until the
// next block device call.
const uint8_t* blockdev_cached(int64_t offset, int32_t size);
int blockdev_write(int64_t offset, int32_t length, const uint8_t* data);
int blockdev_close(int commit);
int blockdev_has_changes();
int blockdev_probe_read(int64_t offset, int32_t size);

extern "C" int64_t llseek(int fd, int64_t offset, int whence);

void* alloc_or_alarm(int size);
[[noreturn]] void play_alarm_forever();
void* tracked_alloc(tracked_block** list, int size);
void tracked_release(tracked_block** list);
unsigned char ask_choice(const char* accepted, const char* prompt);
int32_t min(int32_t a, int32_t b);
