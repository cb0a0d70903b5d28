// The device access functions, with open, close and ioctl reached through
// link-time wrappers (--wrap) that record each call and give set results.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "i2c_tool/drv_i2c.h"

namespace {

// One recorded ioctl. The request record need not outlive the call, so its contents are copied
// while the pointer in arg is still good.
struct IoctlCall {
    int fd;
    unsigned long request;
    unsigned long arg;
    DRV_I2cRequest record;  // copy, for read and write requests
    // The same record as raw bytes, so that a test can check offsets without going through the
    // struct's members.
    std::array<unsigned char, sizeof(DRV_I2cRequest)> bytes;
};

// Shared by the wrappers, which append calls and return the set results, and the tests, which set
// and check them. While armed is false the wrappers pass calls on to the real functions, so the
// rest of the test program keeps working.
struct DriverSeam {
    bool armed = false;
    // Not a real descriptor: an armed open only hands out the number, and an armed close records
    // it without closing anything.
    int openResult = 42;
    std::vector<std::string> openedPaths;
    int openFlags = 0;
    std::vector<IoctlCall> ioctls;
    int ioctlResult = 0;
    std::vector<int> closed;
    int closeResult = 0;
} seam;

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" {

// With --wrap=open the linker sends calls of open to __wrap_open, and __real_open reaches the real
// one; the other names work alike.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_open(const char* path, int flags, ...);
int __wrap_open64(const char* path, int flags, ...);
int __wrap_close(int fd);
int __wrap_ioctl(int fd, unsigned long request, ...);

// Serves both open names, as glibc's headers can turn open into open64 when file offsets have 64
// bits.
static int openSeam(const char* path, int flags)
{
    seam.openedPaths.emplace_back(path);
    seam.openFlags = flags;
    return seam.openResult;
}

int __wrap_open(const char* path, int flags, ...)
{
    if (seam.armed)
        return openSeam(path, flags);
    va_list args;
    va_start(args, flags);
    // A caller passes a mode along with O_CREAT or O_TMPFILE. For a plain O_RDWR open, va_arg
    // would read an argument that is not there.
    const unsigned mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, unsigned) : 0;
    va_end(args);
    return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...)
{
    if (seam.armed)
        return openSeam(path, flags);
    va_list args;
    va_start(args, flags);
    const unsigned mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, unsigned) : 0;
    va_end(args);
    return __real_open64(path, flags, mode);
}

int __wrap_close(int fd)
{
    if (!seam.armed)
        return __real_close(fd);
    seam.closed.push_back(fd);
    return seam.closeResult;
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // A number and a pointer are both taken as unsigned long, which is as wide as a pointer on
    // Linux.
    const unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    if (!seam.armed)
        return __real_ioctl(fd, request, arg);
    IoctlCall call{fd, request, arg, {}, {}};
    // For DRV_I2C_SET_ADDR the argument is a number such as 0x50, not a pointer, so it must not be
    // dereferenced; the copies then stay zero.
    if (request != DRV_I2C_SET_ADDR) {
        // NOLINTBEGIN(performance-no-int-to-ptr): ioctl's argument is the request's address
        std::memcpy(&call.record, reinterpret_cast<const void*>(arg), sizeof call.record);
        std::memcpy(call.bytes.data(), reinterpret_cast<const void*>(arg), call.bytes.size());
        // NOLINTEND(performance-no-int-to-ptr)
    }
    seam.ioctls.push_back(call);
    return seam.ioctlResult;
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Gives each test an armed seam with default results and no recorded calls, so nothing carries
// over from the test before.
class DrvI2c : public testing::Test {
protected:
    void SetUp() override
    {
        // The reset has to come first, since a fresh seam has armed false.
        seam = {};
        seam.armed = true;
    }
    // Also disarms the seam, so that calls between tests reach the real functions.
    void TearDown() override { seam = {}; }
};

// Arrays handed to a transfer; the request must point at exactly these.
struct Arrays {
    std::array<std::uint8_t, 3> addr8{1, 2, 3};
    std::array<std::uint16_t, 3> addr16{0x101, 0x102, 0x103};
    std::array<std::uint8_t, 3> value8{};
    std::array<std::uint16_t, 3> value16{};
};

// Puts one transfer function behind a common signature, next to the request number and widths its
// record must carry. The call picks the arrays that fit the function's pointer types.
struct TransferCase {
    const char* name;
    std::function<int(DRV_I2cDevice*, Arrays&, std::uint8_t)> call;
    unsigned long request;
    std::uint8_t dataSize;
    std::uint8_t addrSize;
};

// Covers both directions with both value widths and both address widths. Addr16Read8, for example,
// must send DRV_I2C_READ with dataSize 1 and addrSize 2.
const TransferCase transferCases[] = {
    {"Read8",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2cRead8(d, a.addr8.data(), a.value8.data(), n);
     },
     DRV_I2C_READ, 1, 1},
    {"Write8",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2cWrite8(d, a.addr8.data(), a.value8.data(), n);
     },
     DRV_I2C_WRITE, 1, 1},
    {"Read16",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2cRead16(d, a.addr8.data(), a.value16.data(), n);
     },
     DRV_I2C_READ, 2, 1},
    {"Write16",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2cWrite16(d, a.addr8.data(), a.value16.data(), n);
     },
     DRV_I2C_WRITE, 2, 1},
    {"Addr16Read8",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2c16Read8(d, a.addr16.data(), a.value8.data(), n);
     },
     DRV_I2C_READ, 1, 2},
    {"Addr16Write8",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2c16Write8(d, a.addr16.data(), a.value8.data(), n);
     },
     DRV_I2C_WRITE, 1, 2},
    {"Addr16Read16",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2c16Read16(d, a.addr16.data(), a.value16.data(), n);
     },
     DRV_I2C_READ, 2, 2},
    {"Addr16Write16",
     [](DRV_I2cDevice* d, Arrays& a, std::uint8_t n) {
         return DRV_i2c16Write16(d, a.addr16.data(), a.value16.data(), n);
     },
     DRV_I2C_WRITE, 2, 2},
};

// Keeps the case's name, not its bytes, in the test list.
void PrintTo(const TransferCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds only GetParam; TestWithParam would bring in a second testing::Test base
// beside the one of DrvI2c.
class DrvI2cTransfer : public testing::WithParamInterface<TransferCase>, public DrvI2c {};

TEST_P(DrvI2cTransfer, OneRequestWithTheRecordFilledIn)
{
    const TransferCase& c = GetParam();
    // Differs from the 42 that an armed open returns, so the check on call.fd shows that the
    // descriptor comes from this struct.
    DRV_I2cDevice device{7};
    Arrays arrays;
    for (int result : {0, -1}) {
        // Cleared in each round, so that ioctls[0] is the call just made.
        seam.ioctls.clear();
        seam.ioctlResult = result;
        EXPECT_EQ(c.call(&device, arrays, 3), result);  // passed on unchanged
        // ASSERT, because the next line indexes the vector.
        ASSERT_EQ(seam.ioctls.size(), 1u);
        const IoctlCall& call = seam.ioctls[0];
        EXPECT_EQ(call.fd, 7);
        EXPECT_EQ(call.request, c.request);
        // Byte offsets as the driver reads them.
        EXPECT_EQ(call.bytes[0], c.dataSize);
        EXPECT_EQ(call.bytes[1], 3);
        EXPECT_EQ(call.bytes[2], c.addrSize);
        EXPECT_EQ(call.bytes[3], 0);
        // Only the pointer that fits the address width is set. Comparing pointers also shows that
        // the caller's own array is passed, not a copy.
        EXPECT_EQ(call.record.regAddr8, c.addrSize == 1 ? arrays.addr8.data() : nullptr);
        EXPECT_EQ(call.record.regAddr16, c.addrSize == 2 ? arrays.addr16.data() : nullptr);
        EXPECT_EQ(call.record.regValue, c.dataSize == 1
                                            ? static_cast<void*>(arrays.value8.data())
                                            : static_cast<void*>(arrays.value16.data()));
    }
    seam.ioctls.clear();
    c.call(&device, arrays, 0);  // count 0 still makes a request
    ASSERT_EQ(seam.ioctls.size(), 1u);
    EXPECT_EQ(seam.ioctls[0].record.count, 0);
    // Transfers work on the given descriptor and neither open nor close anything.
    EXPECT_TRUE(seam.closed.empty());
    EXPECT_TRUE(seam.openedPaths.empty());
}

INSTANTIATE_TEST_SUITE_P(Functions, DrvI2cTransfer, testing::ValuesIn(transferCases),
                         [](const testing::TestParamInfo<TransferCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(DrvI2c, OpenBindsTheAddressByValue)
{
    // A leftover value, which the open must overwrite.
    DRV_I2cDevice device{-5};
    EXPECT_EQ(DRV_i2cOpen(&device, 0x50), 0);
    EXPECT_EQ(device.fd, 42);
    ASSERT_EQ(seam.openedPaths, std::vector<std::string>{"/dev/dev_i2c"});
    // The mask leaves just the access mode, so extra flags such as O_CLOEXEC would not fail the
    // test.
    EXPECT_EQ(seam.openFlags & O_ACCMODE, O_RDWR);
    ASSERT_EQ(seam.ioctls.size(), 1u);
    EXPECT_EQ(seam.ioctls[0].fd, 42);
    EXPECT_EQ(seam.ioctls[0].request, DRV_I2C_SET_ADDR);
    EXPECT_EQ(seam.ioctls[0].arg, 0x50u);
    EXPECT_TRUE(seam.closed.empty());

    // A failing close must be reported to the caller, not swallowed.
    seam.closeResult = -1;
    EXPECT_EQ(DRV_i2cClose(&device), -1);
    EXPECT_EQ(seam.closed, std::vector<int>{42});
}

TEST_F(DrvI2c, MissingDeviceFileMakesNoRequest)
{
    seam.openResult = -1;
    // 0 is a valid descriptor number, so the check for a negative fd shows that the failure was
    // stored.
    DRV_I2cDevice device{0};
    EXPECT_EQ(DRV_i2cOpen(&device, 0x50), -1);
    EXPECT_LT(device.fd, 0);
    EXPECT_TRUE(seam.ioctls.empty());
    EXPECT_TRUE(seam.closed.empty());
}

TEST_F(DrvI2c, RefusedAddressClosesTheDescriptor)
{
    // A value other than -1 shows that the driver's own result is returned. The open itself
    // succeeded, so descriptor 42 has to be closed.
    seam.ioctlResult = -6;
    DRV_I2cDevice device{};
    EXPECT_EQ(DRV_i2cOpen(&device, 0x51), -6);
    EXPECT_EQ(seam.closed, std::vector<int>{42});
}

TEST_F(DrvI2c, PositiveSetAddressResultIsPassedOn)
{
    // Only a negative result counts as a refusal: 3 is returned as it is and the descriptor stays
    // open.
    seam.ioctlResult = 3;
    DRV_I2cDevice device{};
    EXPECT_EQ(DRV_i2cOpen(&device, 0x51), 3);
    EXPECT_EQ(device.fd, 42);
    EXPECT_TRUE(seam.closed.empty());
}

}  // namespace
