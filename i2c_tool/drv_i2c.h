// User-space side of the board's I2C character driver, and the i2c_rw
// command line. Functions return 0 on success, non-zero on failure.
#pragma once
#include <cstddef>
#include <cstdint>

struct DRV_I2cDevice {
    int fd;  // negative after a failed open
};

// Request record shared with the driver: its layout must not change.
struct DRV_I2cRequest {
    std::uint8_t dataSize;     // bytes per register value: 1 or 2
    std::uint8_t count;        // registers to transfer
    std::uint8_t addrSize;     // bytes per register address: 1 or 2
    std::uint8_t reserved;     // always 0
    std::uint8_t* regAddr8;    // used when addrSize is 1, else null
    std::uint16_t* regAddr16;  // used when addrSize is 2, else null
    void* regValue;            // count values of dataSize bytes; filled on a read
};

static_assert(offsetof(DRV_I2cRequest, dataSize) == 0);
static_assert(offsetof(DRV_I2cRequest, count) == 1);
static_assert(offsetof(DRV_I2cRequest, addrSize) == 2);
static_assert(offsetof(DRV_I2cRequest, reserved) == 3);
static_assert(offsetof(DRV_I2cRequest, regAddr8) == (sizeof(void*) < 4 ? 4 : sizeof(void*)));
static_assert(offsetof(DRV_I2cRequest, regAddr16) ==
              offsetof(DRV_I2cRequest, regAddr8) + sizeof(void*));
static_assert(offsetof(DRV_I2cRequest, regValue) ==
              offsetof(DRV_I2cRequest, regAddr16) + sizeof(void*));
static_assert(sizeof(void*) != 4 || sizeof(DRV_I2cRequest) == 16,
              "the board's driver expects 16 bytes");

// ioctl requests: type 0x2C, numbers 1 to 3, no direction or size bits.
inline constexpr unsigned long DRV_I2C_SET_ADDR = 0x2C01;  // argument: the bus address itself
inline constexpr unsigned long DRV_I2C_READ = 0x2C02;      // argument: DRV_I2cRequest*
inline constexpr unsigned long DRV_I2C_WRITE = 0x2C03;     // argument: DRV_I2cRequest*

// Opens the device file and binds it to one bus device address. -1 when the
// file cannot be opened; the driver's negative result (descriptor closed)
// when it refuses the address.
int DRV_i2cOpen(DRV_I2cDevice* hndl, int devAddr);
int DRV_i2cClose(DRV_I2cDevice* hndl);

// One request each: count registers at the listed addresses (8-bit register
// addresses for DRV_i2c*, 16-bit for DRV_i2c16*; the number after Read/Write
// is the value width). Results are the ioctl's: 0, or -1 on failure.
int DRV_i2cRead8(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint8_t* value, std::uint8_t count);
int DRV_i2cWrite8(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint8_t* value, std::uint8_t count);
int DRV_i2cRead16(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint16_t* value, std::uint8_t count);
int DRV_i2cWrite16(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint16_t* value,
                   std::uint8_t count);
int DRV_i2c16Read8(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint8_t* value,
                   std::uint8_t count);
int DRV_i2c16Write8(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint8_t* value,
                    std::uint8_t count);
int DRV_i2c16Read16(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint16_t* value,
                    std::uint8_t count);
int DRV_i2c16Write16(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint16_t* value,
                     std::uint8_t count);

// The i2c_rw command line (argv[0] is the program name). -1 after a usage
// error or a refused device address, the open result when the device cannot
// be opened, 0 once it was opened.
int DRV_i2cTestMain(int argc, char** argv);
int DRV_i2cTestShowUsage(const char* programName);
