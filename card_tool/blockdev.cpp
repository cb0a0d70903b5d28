#include "card_tool/blockdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

blockdev_state g_blockdev;

namespace {

constexpr const char* fallback_path = "/dev/mmcblk0";
constexpr const char* alarm_command = "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000";

int open_device(const char* path, int writable)
{
    return open(path, writable ? O_RDWR : O_RDONLY);
}

// A failed seek returns -1, which must not pass for a request of offset -1.
bool seek_to(int64_t offset)
{
    const int64_t position = llseek(g_blockdev.fd, offset, SEEK_SET);
    return position >= 0 && position == offset;
}

// Lays the queued writes over buffer, which holds [offset, offset + size);
// newer records are applied later and so win where records overlap.
void overlay_pending(int64_t offset, int32_t size, uint8_t* buffer)
{
    const int64_t end = offset + size;
    for (const pending_write* p = g_blockdev.pending_head; p; p = p->next) {
        const int64_t p_end = p->offset + p->length;
        if (!(p->offset < end && p_end > offset))
            continue;
        if (p->offset >= offset) {
            int32_t n = min(p->length, static_cast<int32_t>(end - p->offset));
            std::memcpy(buffer + (p->offset - offset), p->data, n);
        } else {
            int32_t n = min(size, static_cast<int32_t>(p_end - offset));
            std::memcpy(buffer, p->data + (offset - p->offset), n);
        }
    }
}

void commit_record(const pending_write* p)
{
    const long long at = p->offset;
    if (!seek_to(p->offset)) {
        std::fprintf(stderr, "Seek to %lld failed: %s\n  Did not write %d bytes.\n", at,
                     std::strerror(errno), p->length);
        return;
    }
    ssize_t n = write(g_blockdev.fd, p->data, static_cast<size_t>(p->length));
    if (n < 0)
        std::fprintf(stderr, "Writing %d bytes at %lld failed: %s\n", p->length, at,
                     std::strerror(errno));
    else if (n != p->length)
        std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %lld.\n", static_cast<int>(n),
                     p->length, at);
}

void free_record(pending_write* p)
{
    std::free(p->data);
    std::free(p);
}

}  // namespace

extern "C" int64_t llseek(int fd, int64_t offset, int whence)
{
    return lseek64(fd, offset, whence);
}

int blockdev_open(const char* path, int writable)
{
    const char* opened = path;
    g_blockdev.fd = open_device(path, writable);
    if (g_blockdev.fd < 0) {
        std::puts("Change to /dev/mmcblk0");
        opened = fallback_path;
        g_blockdev.fd = open_device(fallback_path, writable);
        if (g_blockdev.fd < 0) {
            std::printf("%s open fail\n", fallback_path);
            return 0;
        }
    }
    std::printf("%s open ok:%d\n", opened, g_blockdev.fd);
    g_blockdev.pending_head = nullptr;
    g_blockdev.pending_tail = nullptr;
    struct stat st;
    if (fstat(g_blockdev.fd, &st) != 0) {
        std::puts("fstat fail");
        return 0;
    }
    return 1;
}

int blockdev_read(int64_t offset, int32_t size, uint8_t* buffer)
{
    const long long at = offset;
    if (!seek_to(offset)) {
        std::printf("aaaaSeek to %ld fd:%d", static_cast<long>(offset), g_blockdev.fd);
        return 0;
    }
    // A negative size would let read() run past the caller's buffer.
    ssize_t n = size < 0 ? -1 : read(g_blockdev.fd, buffer, static_cast<size_t>(size));
    if (n < 0) {
        std::printf("Read %d bytes at %lld", size, at);
        return 0;
    }
    if (n != size) {
        std::printf("Got %d bytes instead of %d at %lld", static_cast<int>(n), size, at);
        return 0;
    }
    overlay_pending(offset, size, buffer);
    return 1;
}

int blockdev_write(int64_t offset, int32_t length, const uint8_t* data)
{
    if (length < 0)
        return 0;
    auto* p = static_cast<pending_write*>(alloc_or_alarm(sizeof(pending_write)));
    p->data = static_cast<uint8_t*>(alloc_or_alarm(length));
    p->offset = offset;
    p->length = length;
    if (length > 0)
        std::memcpy(p->data, data, static_cast<size_t>(length));
    p->next = nullptr;
    if (g_blockdev.pending_tail)
        g_blockdev.pending_tail->next = p;
    else
        g_blockdev.pending_head = p;
    g_blockdev.pending_tail = p;
    return 1;
}

int blockdev_close(int commit)
{
    const bool had_changes = g_blockdev.pending_head != nullptr;
    while (pending_write* p = g_blockdev.pending_head) {
        g_blockdev.pending_head = p->next;
        if (commit)
            commit_record(p);
        free_record(p);
    }
    g_blockdev.pending_tail = nullptr;
    if (close(g_blockdev.fd) != 0) {
        std::printf("closing file system");
        return 0;
    }
    return had_changes ? 1 : 0;
}

int blockdev_has_changes()
{
    return g_blockdev.pending_head ? 1 : 0;
}

int blockdev_probe_read(int64_t offset, int32_t size)
{
    if (!seek_to(offset))
        play_alarm_forever();
    void* block = alloc_or_alarm(size);
    ssize_t n = read(g_blockdev.fd, block, static_cast<size_t>(size));
    std::free(block);
    return n == size ? 1 : 0;
}

void play_alarm_forever()
{
    for (;;) {
        [[maybe_unused]] int ignored = std::system(alarm_command);
        sleep(1);
    }
}

void* alloc_or_alarm(int size)
{
    // Negative sizes count as exhausted memory; a zero size still gets a
    // block, so that no C library may answer it with null.
    void* block = size < 0 ? nullptr : std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!block)
        play_alarm_forever();
    return block;
}

void* tracked_alloc(tracked_block** list, int size)
{
    auto* record = static_cast<tracked_block*>(alloc_or_alarm(sizeof(tracked_block)));
    record->block = nullptr;
    record->next = *list;
    *list = record;
    record->block = alloc_or_alarm(size);
    return record->block;
}

void tracked_release(tracked_block** list)
{
    while (tracked_block* record = *list) {
        *list = record->next;
        std::free(record->block);
        std::free(record);
    }
}

unsigned char ask_choice(const char* accepted, const char* prompt)
{
    for (;;) {
        if (prompt)
            std::printf("%s ", prompt);
        std::fflush(stdout);
        int c;
        do
            c = std::getchar();
        while (c == ' ' || c == '\t');
        if (c == EOF)
            std::exit(1);
        const bool ok = c != '\0' && std::strchr(accepted, c) != nullptr;
        // An empty line has already been consumed; skipping to the next line
        // end would swallow the answer typed after it.
        for (int rest = c; rest != '\n';) {
            rest = std::getchar();
            if (rest == EOF)
                std::exit(1);
        }
        if (ok)
            return static_cast<unsigned char>(c);
        std::puts("Invalid input.");
    }
}

int32_t min(int32_t a, int32_t b)
{
    return b < a ? b : a;
}
