// Preloaded into the card tool's program on the simulated board (host builds
// only: the board build is static): fails one call on the card's descriptor,
// as a card that stops taking writes or cannot flush would.
//   MURO_FAIL_CARD=write:N      the Nth write to the card (write, pwrite) fails with EIO
//   MURO_FAIL_CARD=fdatasync:N  the Nth fdatasync of the card fails with EIO
// The card is whatever was opened as /dev/mmcblk0...; every other call passes.
// open and open64 are both interposed: without the build's 64-bit alias.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int card_fd = -1;
int writes = 0;
int flushes = 0;

// The call of this kind (write or fdatasync) to fail, 0 for none.
int fail_at(const char* kind)
{
    const char* what = std::getenv("MURO_FAIL_CARD");
    const size_t n = std::strlen(kind);
    if (!what || std::strncmp(what, kind, n) != 0 || what[n] != ':')
        return 0;
    return std::atoi(what + n + 1);
}

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int note_open(const char* path, int fd)
{
    if (fd >= 0 && std::strncmp(path, "/dev/mmcblk0", 12) == 0)
        card_fd = fd;
    return fd;
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...);
int open64(const char* path, int flags, ...);

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return note_open(path, next<int (*)(const char*, int, ...)>("open")(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return note_open(path, next<int (*)(const char*, int, ...)>("open64")(path, flags, mode));
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    if (fd == card_fd && card_fd >= 0 && ++writes == fail_at("write")) {
        errno = EIO;
        return -1;
    }
    return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset);
ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset);

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (fd == card_fd && card_fd >= 0 && ++writes == fail_at("write")) {
        errno = EIO;
        return -1;
    }
    return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    if (fd == card_fd && card_fd >= 0 && ++writes == fail_at("write")) {
        errno = EIO;
        return -1;
    }
    return next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, buffer, count,
                                                                            offset);
}

int fdatasync(int fd)
{
    if (fd == card_fd && card_fd >= 0 && ++flushes == fail_at("fdatasync")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fdatasync")(fd);
}
}
