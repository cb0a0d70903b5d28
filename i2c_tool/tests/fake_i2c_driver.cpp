// Stand-in for the board's I2C character driver, for tests: preloaded into
// i2c_rw, it answers the open of /dev/dev_i2c and the driver's ioctl requests
// on a simulated bus, and logs what reached it.
//
// Bus: 0x50 has 256 registers of 8 bits, 0x60 256 registers of 16 bits; on
// both, register 0x80 is read-only (writes are taken and ignored). 0x70
// accepts its address and fails every transfer. Every other address is
// refused. A transfer whose value width differs from the device's fails.
//
// Environment:
//   I2C_FAKE_LOG           file that gets one line per request
//   I2C_FAKE_CONSOLE_LOG   file that gets one line per mutex lock or unlock
//                          and per puts or printf to standard output
//   I2C_FAKE_ABSENT        when set, the device file does not exist
//   I2C_FAKE_FAIL_TRANSFER n: the n-th transfer (from 1) fails

// open and open64 are both defined here, so the header must not alias them.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "i2c_tool/drv_i2c.h"

namespace {

template <class F>
F* next(const char* name)
{
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

[[gnu::format(printf, 2, 3)]] void logTo(const char* envName, const char* format, ...)
{
    const char* path = std::getenv(envName);
    if (path == nullptr)
        return;
    FILE* file = std::fopen(path, "a");
    if (file == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

struct Chip {
    unsigned long busAddr;
    unsigned dataSize;
    bool failsTransfers;
    std::array<std::uint16_t, 256> regs;
};

constexpr unsigned readOnlyReg = 0x80;

std::array<Chip, 3> makeBus()
{
    std::array<Chip, 3> bus{{{0x50, 1, false, {}}, {0x60, 2, false, {}}, {0x70, 1, true, {}}}};
    for (unsigned r = 0; r < 256; ++r) {
        bus[0].regs[r] = static_cast<std::uint16_t>(r ^ 0xa5);
        bus[1].regs[r] = static_cast<std::uint16_t>(r << 8 | (0xff - r));
    }
    return bus;
}

std::array<Chip, 3> bus = makeBus();
int deviceFd = -1;
Chip* selected = nullptr;
int transfers = 0;

constexpr char devicePath[] = "/dev/dev_i2c";

int openFile(const char* realName, const char* path, int flags, mode_t mode)
{
    if (std::strcmp(path, devicePath) != 0)
        return next<int(const char*, int, ...)>(realName)(path, flags, mode);
    if (std::getenv("I2C_FAKE_ABSENT") != nullptr) {
        logTo("I2C_FAKE_LOG", "open %s flags=0x%x -> -1", path, static_cast<unsigned>(flags));
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that close and descriptor numbers behave.
    deviceFd = next<int(const char*, int, ...)>(realName)("/dev/null", O_RDWR);
    selected = nullptr;
    logTo("I2C_FAKE_LOG", "open %s flags=0x%x -> ok", path, static_cast<unsigned>(flags));
    return deviceFd;
}

mode_t modeArg(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

int setAddress(unsigned long busAddr)
{
    selected = nullptr;
    for (Chip& chip : bus)
        if (chip.busAddr == busAddr)
            selected = &chip;
    const int result = selected != nullptr ? 0 : -1;
    if (result != 0)
        errno = ENXIO;
    logTo("I2C_FAKE_LOG", "set_addr 0x%lx -> %d", busAddr, result);
    return result;
}

std::string hexList(const void* values, unsigned width, unsigned count)
{
    if (values == nullptr)
        return "null";
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        char item[8];
        const unsigned value = width == 1 ? static_cast<const std::uint8_t*>(values)[i]
                                          : static_cast<const std::uint16_t*>(values)[i];
        std::snprintf(item, sizeof item, i == 0 ? "%0*x" : ",%0*x", static_cast<int>(width * 2),
                      value);
        text += item;
    }
    return text;
}

unsigned regAt(const DRV_I2cRequest& req, unsigned i)
{
    return req.addrSize == 1 ? req.regAddr8[i] : req.regAddr16[i];
}

// errno of a transfer that cannot be done, 0 when it can.
int transferError(const DRV_I2cRequest& req)
{
    if (selected == nullptr)
        return EINVAL;
    const char* failAt = std::getenv("I2C_FAKE_FAIL_TRANSFER");
    if (++transfers == (failAt != nullptr ? std::atoi(failAt) : 0) || selected->failsTransfers)
        return EIO;
    if (req.dataSize != selected->dataSize || (req.addrSize != 1 && req.addrSize != 2))
        return EINVAL;
    if (req.count == 0)
        return 0;
    if ((req.addrSize == 1 ? static_cast<const void*>(req.regAddr8) : req.regAddr16) == nullptr ||
        req.regValue == nullptr)
        return EFAULT;
    for (unsigned i = 0; i < req.count; ++i)
        if (regAt(req, i) > 0xff)
            return EINVAL;
    return 0;
}

void setValueAt(const DRV_I2cRequest& req, unsigned i, std::uint16_t value)
{
    if (req.dataSize == 1)
        static_cast<std::uint8_t*>(req.regValue)[i] = static_cast<std::uint8_t>(value);
    else
        static_cast<std::uint16_t*>(req.regValue)[i] = value;
}

std::uint16_t valueAt(const DRV_I2cRequest& req, unsigned i)
{
    return req.dataSize == 1 ? static_cast<const std::uint8_t*>(req.regValue)[i]
                             : static_cast<const std::uint16_t*>(req.regValue)[i];
}

void perform(const DRV_I2cRequest& req, bool write)
{
    for (unsigned i = 0; i < req.count; ++i) {
        const unsigned reg = regAt(req, i);
        if (!write)
            setValueAt(req, i, selected->regs[reg]);
        else if (reg != readOnlyReg)
            selected->regs[reg] = valueAt(req, i);
    }
}

int transfer(const DRV_I2cRequest& req, bool write)
{
    const int error = transferError(req);
    if (error == 0)
        perform(req, write);
    const bool showValues = write || error == 0;
    const unsigned width = req.dataSize == 2 ? 2 : 1;
    logTo(
        "I2C_FAKE_LOG",
        "%s dataSize=%u count=%u addrSize=%u reserved=%u regAddr8=%s regAddr16=%s values=%s -> %d",
        write ? "write" : "read", req.dataSize, req.count, req.addrSize, req.reserved,
        req.addrSize == 1 ? hexList(req.regAddr8, 1, req.count).c_str()
                          : (req.regAddr8 ? "non-null" : "null"),
        req.addrSize == 2 ? hexList(req.regAddr16, 2, req.count).c_str()
                          : (req.regAddr16 ? "non-null" : "null"),
        showValues ? hexList(req.regValue, width, req.count).c_str() : "-", error == 0 ? 0 : -1);
    errno = error;
    return error == 0 ? 0 : -1;
}

// Console events: which mutex, by order of first use.
int mutexId(const pthread_mutex_t* mutex)
{
    static std::array<const pthread_mutex_t*, 16> seen{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == nullptr)
            seen[i] = mutex;
        if (seen[i] == mutex)
            return static_cast<int>(i + 1);
    }
    return 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArg(flags, args);
    va_end(args);
    return openFile("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArg(flags, args);
    va_end(args);
    return openFile("open64", path, flags, mode);
}

int close(int fd)
{
    if (fd >= 0 && fd == deviceFd) {
        logTo("I2C_FAKE_LOG", "close");
        deviceFd = -1;
        selected = nullptr;
    }
    return next<int(int)>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    const unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    if (fd < 0 || fd != deviceFd)
        return next<int(int, unsigned long, ...)>("ioctl")(fd, request, arg);
    if (request == DRV_I2C_SET_ADDR)
        return setAddress(arg);
    if (request == DRV_I2C_READ || request == DRV_I2C_WRITE)
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ioctl's argument is the request's address
        return transfer(*reinterpret_cast<const DRV_I2cRequest*>(arg), request == DRV_I2C_WRITE);
    logTo("I2C_FAKE_LOG", "ioctl 0x%lx -> -1", request);
    errno = ENOTTY;
    return -1;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    const int result = next<int(pthread_mutex_t*)>("pthread_mutex_lock")(mutex);
    logTo("I2C_FAKE_CONSOLE_LOG", "lock %d -> %d", mutexId(mutex), result);
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept
{
    logTo("I2C_FAKE_CONSOLE_LOG", "unlock %d", mutexId(mutex));
    return next<int(pthread_mutex_t*)>("pthread_mutex_unlock")(mutex);
}

int puts(const char* text)
{
    logTo("I2C_FAKE_CONSOLE_LOG", "puts");
    return next<int(const char*)>("puts")(text);
}

int vprintf(const char* format, va_list args)
{
    logTo("I2C_FAKE_CONSOLE_LOG", "printf");
    return next<int(const char*, va_list)>("vprintf")(format, args);
}

int vfprintf(FILE* stream, const char* format, va_list args)
{
    if (stream == stdout)
        logTo("I2C_FAKE_CONSOLE_LOG", "printf");
    return next<int(FILE*, const char*, va_list)>("vfprintf")(stream, format, args);
}

int printf(const char* format, ...)
{
    logTo("I2C_FAKE_CONSOLE_LOG", "printf");
    va_list args;
    va_start(args, format);
    const int result = next<int(const char*, va_list)>("vprintf")(format, args);
    va_end(args);
    return result;
}

}  // extern "C"
