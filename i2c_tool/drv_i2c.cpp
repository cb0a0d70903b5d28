/*
 * Sends register reads and writes to an I2C driver through ioctl, with a small command line on
 * top. The public transfer functions share one template, which takes the address and data widths
 * from the pointer types. The command line parses its arguments into global buffers, opens the
 * device, runs a read or a write with read-back on those buffers, prints from them and closes the
 * device. Because the buffers are shared, only one command can run at a time.
 */
#include "i2c_tool/drv_i2c.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "i2c_tool/osa.h"
#include "i2c_tool/osa_mutex.h"

// After a negative result nothing is left open: either open() failed or the descriptor was closed
// again here. The caller must then not call DRV_i2cClose, as hndl->fd may still hold the old
// number.
int DRV_i2cOpen(DRV_I2cDevice* hndl, int devAddr)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/%s", "dev_i2c");
    hndl->fd = open(path, O_RDWR);
    if (hndl->fd < 0)
        return -1;
    // The address goes by value; as unsigned long it fills the whole argument
    // word that the driver reads.
    const int status = ioctl(hndl->fd, DRV_I2C_SET_ADDR, static_cast<unsigned long>(devAddr));
    if (status < 0)
        close(hndl->fd);
    return status;
}

int DRV_i2cClose(DRV_I2cDevice* hndl)
{
    return close(hndl->fd);
}

namespace {

// One request; the widths of Reg and Value give addrSize and dataSize.
template <class Reg, class Value>
int transfer(DRV_I2cDevice* hndl, unsigned long request, Reg* reg, Value* value, std::uint8_t count)
{
    // Cleared first, so that a field not set below does not carry leftover stack contents to the
    // driver.
    DRV_I2cRequest req{};
    req.dataSize = sizeof(Value);
    // Counts registers, not bytes: three 16-bit values give dataSize 2 and count 3.
    req.count = count;
    req.addrSize = sizeof(Reg);
    if constexpr (sizeof(Reg) == 1)
        req.regAddr8 = reg;
    else
        req.regAddr16 = reg;
    // The request holds pointers to the caller's arrays, so a read fills them directly; both need
    // room for count entries.
    req.regValue = value;
    return ioctl(hndl->fd, request, &req);
}

}  // namespace

int DRV_i2cRead8(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint8_t* value, std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_READ, reg, value, count);
}

int DRV_i2cWrite8(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint8_t* value, std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_WRITE, reg, value, count);
}

int DRV_i2cRead16(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint16_t* value, std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_READ, reg, value, count);
}

int DRV_i2cWrite16(DRV_I2cDevice* hndl, std::uint8_t* reg, std::uint16_t* value, std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_WRITE, reg, value, count);
}

int DRV_i2c16Read8(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint8_t* value, std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_READ, reg, value, count);
}

int DRV_i2c16Write8(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint8_t* value,
                    std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_WRITE, reg, value, count);
}

int DRV_i2c16Read16(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint16_t* value,
                    std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_READ, reg, value, count);
}

int DRV_i2c16Write16(DRV_I2cDevice* hndl, std::uint16_t* reg, std::uint16_t* value,
                     std::uint8_t count)
{
    return transfer(hndl, DRV_I2C_WRITE, reg, value, count);
}

namespace {

// Buffers of the command line. Each run clears entry 0 and sets every entry
// it prints.
std::array<std::uint8_t, 256> regAddr;
// 256 entries are enough for the largest 8-bit count, 255.
std::array<std::uint8_t, 256> regValue8;
std::array<std::uint16_t, 256> regValue16;

// Every console line is one puts or printf under gOSA_printfLock.
void showLine(const char* text)
{
    // The lock covers one line only, so output from another thread that takes it may come between
    // two lines of a command.
    OSA_mutexLock(&gOSA_printfLock);
    std::puts(text);
    OSA_mutexUnlock(&gOSA_printfLock);
}

template <class... Args>
void showFormatted(const char* format, Args... args)
{
    OSA_mutexLock(&gOSA_printfLock);
    std::printf(format, args...);
    OSA_mutexUnlock(&gOSA_printfLock);
}

void showRegister(std::uint8_t regSize, int i)
{
    if (regSize == 1)
        showFormatted(" I2C: 0x%02x = 0x%02x \n", regAddr[i], regValue8[i]);
    else
        showFormatted(" I2C: 0x%02x = 0x%04x \n", regAddr[i], regValue16[i]);
}

// regSize is 1 or 2, since parseCommand changes the default only for a size argument of 2. The
// other code therefore treats whatever is not 1 as 16-bit.
struct Command {
    bool write;
    std::uint8_t devAddr;
    std::uint8_t regSize;
    std::uint8_t count;
};

// Decimal as strtol reads it, kept to 8 bits.
std::uint8_t decimalArg(const char* text)
{
    // Text without a number gives 0, and larger numbers wrap: "300" becomes 44.
    return static_cast<std::uint8_t>(std::strtol(text, nullptr, 10));
}

// Reads the optional arguments in their fixed order; entry 0 of each buffer
// gets the register address or the value.
Command parseCommand(int argc, char** argv)
{
    // Needs argc of at least 3, which DRV_i2cTestMain checks. Without further arguments the
    // command covers one-byte registers from address 0, and a read takes 4 of them.
    Command cmd{std::string_view(argv[1]) == "-w", static_cast<std::uint8_t>(xstrtoi(argv[2])), 1,
                4};
    regAddr[0] = 0;
    regValue8[0] = 0;
    regValue16[0] = 0;
    if (argc > 3)
        regAddr[0] = static_cast<std::uint8_t>(xstrtoi(argv[3]));
    // The size comes last on the command line but is read before the value, because it decides
    // which buffer the value goes to.
    if (argc > 5 && decimalArg(argv[5]) == 2)
        cmd.regSize = 2;
    if (argc > 4) {
        // The same argument is a decimal register count for a read and the value to store for a
        // write.
        if (!cmd.write)
            cmd.count = decimalArg(argv[4]);
        else if (cmd.regSize == 1)
            regValue8[0] = static_cast<std::uint8_t>(xstrtoi(argv[4]));
        else
            regValue16[0] = static_cast<std::uint16_t>(xstrtoi(argv[4]));
    }
    return cmd;
}

// Consecutive registers from entry 0 of regAddr, wrapping past 0xff, in one
// transfer.
void readRegisters(DRV_I2cDevice* device, const Command& cmd)
{
    // The driver gets an address for each register, so the list is filled before the transfer.
    // Start 0xfe with count 4 gives 0xfe, 0xff, 0x00, 0x01.
    for (int i = 1; i < cmd.count; ++i)
        regAddr[i] = static_cast<std::uint8_t>(regAddr[0] + i);
    const int status = cmd.regSize == 1
                           ? DRV_i2cRead8(device, regAddr.data(), regValue8.data(), cmd.count)
                           : DRV_i2cRead16(device, regAddr.data(), regValue16.data(), cmd.count);
    showLine(" ");
    // After a failed read the value buffer may hold old contents, so nothing is printed from it.
    if (status != 0) {
        showLine(" I2C: Read ERROR !!!");
        return;
    }
    for (int i = 0; i < cmd.count; ++i)
        showRegister(cmd.regSize, i);
}

// Writes one register and shows what the device gives back for it.
void writeRegister(DRV_I2cDevice* device, const Command& cmd)
{
    showLine(" ");
    int status = cmd.regSize == 1 ? DRV_i2cWrite8(device, regAddr.data(), regValue8.data(), 1)
                                  : DRV_i2cWrite16(device, regAddr.data(), regValue16.data(), 1);
    // The read-back overwrites the value that was sent, so the line printed shows the device's
    // answer. The two are not compared, and a failure of either step ends in the same message.
    if (status == 0)
        status = cmd.regSize == 1 ? DRV_i2cRead8(device, regAddr.data(), regValue8.data(), 1)
                                  : DRV_i2cRead16(device, regAddr.data(), regValue16.data(), 1);
    if (status != 0)
        showLine(" I2C: Write ERROR !!!");
    else
        showRegister(cmd.regSize, 0);
}

}  // namespace

int DRV_i2cTestShowUsage(const char* programName)
{
    showLine(" ");
    showLine(" I2C Test Utility, \r");
    showFormatted(
        " Usage: %s -r|-w <devAddrInHex> <regAddrInHex> <regValueInHex or numRegsToReadInDec> "
        "<regSizeInBytes>\r\n",
        programName);
    showLine(" ");
    return 0;
}

int DRV_i2cTestMain(int argc, char** argv)
{
    // An empty argument vector has no program name to show.
    const char* programName = argc > 0 ? argv[0] : "i2c_rw";
    // Mode and device address are required; this test also makes argv[1] and argv[2] valid to read
    // below.
    if (argc < 3) {
        DRV_i2cTestShowUsage(programName);
        return -1;
    }
    const std::string_view mode = argv[1];
    if (mode != "-r" && mode != "-w") {
        DRV_i2cTestShowUsage(programName);
        return -1;
    }
    const Command cmd = parseCommand(argc, argv);
    // parseCommand keeps only the low 8 bits, so an address such as 0x100 also ends here, before
    // the device is opened.
    if (cmd.devAddr == 0) {
        showLine(" I2C: Invalid device address");
        DRV_i2cTestShowUsage(programName);
        return -1;
    }
    DRV_I2cDevice device{};
    const int status = DRV_i2cOpen(&device, cmd.devAddr);
    if (status != 0) {
        OSA_printError(__func__, "DRV_i2cOpen(" + std::to_string(cmd.devAddr) + ")");
        return status;
    }
    // Both functions report transfer errors on the console and return nothing, so the 0 below says
    // only that the device was opened and the command was tried.
    if (cmd.write)
        writeRegister(&device, cmd);
    else
        readRegisters(&device, cmd);
    showLine(" ");
    DRV_i2cClose(&device);
    return 0;
}
