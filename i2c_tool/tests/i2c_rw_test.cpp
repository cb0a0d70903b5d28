// i2c_rw as a whole: the program runs as a child process with the stand-in
// driver preloaded; standard output, standard error, the exit status, the
// requests that reached the driver and the console locking are compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Starts a command-line I2C tool as a child process and compares what it leaves behind with texts
// computed here. For each row of cliCases, runTool joins commandLine and environment, spawns the
// child with its output going to files in a fresh ScratchDir, waits, and reads the files into an
// Outcome before the folder goes. The expected texts come from small builders: chip50 and chip60
// give register contents, line8 and line16 the printed lines, request and session the driver log.
// Runs share no files, so the order of the tests does not matter.
extern char** environ;

namespace {

// Empty means that the program runs directly on this machine. commandLine, environment and runTool
// each branch on it and have to agree on who sets LD_PRELOAD and on what cmd[0] is.
constexpr std::string_view EMULATOR = I2C_EMULATOR;
// The expected usage text spells out the same name, so the two have to change together.
constexpr const char* argv0 = "./i2c_rw";

struct Outcome {
    std::string out;
    std::string err;
    // The exit code, or 128 plus the signal number when a signal ended the child: signal 11 gives
    // 139, so a crash cannot pass for exit status 0.
    int status;
    std::string requests;  // one line per request that reached the driver
    std::string console;   // lock, unlock and output calls of the program
};

// A file that cannot be opened gives an empty string and no error, so a run that leaves no log
// compares equal to an expected empty text.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns one folder for the length of one run. Copying is deleted because two owners would both
// remove the same folder.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string; the
        // finished name is in pattern only after the call succeeds.
        std::string pattern = testing::TempDir() + "i2c_rw_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // Only joins the names; the file need not exist yet.
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The command that runs the program, under the emulator in the ARM build.
std::vector<std::string> commandLine(bool preload, const std::vector<std::string>& args)
{
    std::vector<std::string> cmd;
    // One program in the builds whose i2c_rw preloads as it is.
    // NOLINTNEXTLINE(bugprone-branch-clone): the two names may be the same program
    const char* program = preload ? I2C_RW_PRELOADABLE : I2C_RW_PROGRAM;
    if (EMULATOR.empty()) {
        // Two entries for one program: the path to start and the argv[0] it is to see. runTool
        // copies the first and then erases it.
        cmd = {program, argv0};
    } else {
        // Here cmd[0] is the emulator and stays in its own argument list; its -0 option hands
        // argv0 to the emulated program instead. The emulator's options must all come before the
        // program's path, and the program's own arguments after it.
        cmd = {std::string(EMULATOR), "-0", argv0};
        if (preload)
            cmd.insert(cmd.end(),
                       {"-L", I2C_SYSROOT, "-E", std::string("LD_PRELOAD=") + I2C_FAKE_DRIVER});
        cmd.push_back(program);
    }
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

std::vector<std::string> environment(bool preload, const ScratchDir& dir,
                                     const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** var = environ; *var != nullptr; ++var) {
        const std::string_view entry = *var;
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("I2C_FAKE_"))
            env.emplace_back(entry);
    }
    env.push_back("I2C_FAKE_LOG=" + dir.file("requests"));
    env.push_back("I2C_FAKE_CONSOLE_LOG=" + dir.file("console"));
    // Under the emulator the preload goes in through its -E option instead, which sets it for the
    // emulated program; set here, it would apply to the emulator process itself.
    if (preload && EMULATOR.empty()) {
        env.push_back(std::string("LD_PRELOAD=") + I2C_FAKE_DRIVER);
        // The stand-in comes before the sanitizer runtime in the load order.
        if (I2C_SANITIZED)
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer to the characters inside strings, so that vector must outlive the result and
// must not be changed meanwhile. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

Outcome runTool(const std::vector<std::string>& args, const std::vector<std::string>& fakeEnv = {},
                bool preload = true)
{
    // Declared first and so destroyed last: the return value, with all four files read, is
    // complete before the folder is removed.
    ScratchDir dir;
    std::vector<std::string> cmd = commandLine(preload, args);
    std::vector<std::string> env = environment(preload, dir, fakeEnv);
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input, so the child can neither wait for the terminal nor take the test
    // runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files instead of pipes: the child can write any amount while the parent only waits, with no
    // pipe to fill up and block both.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Host build: run the program by its path with the given argv[0].
    const std::string path = cmd[0];
    // Must come before pointers(cmd), because erasing moves the remaining strings and would leave
    // earlier pointers wrong.
    if (EMULATOR.empty())
        cmd.erase(cmd.begin());
    std::vector<char*> argv = pointers(cmd);
    std::vector<char*> envp = pointers(env);
    pid_t pid = 0;
    // The result is an error number, not -1 with errno; pid is meaningful only when it is 0.
    const int spawned =
        posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + path);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {readFile(outPath), readFile(errPath),
            WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus),
            readFile(dir.file("requests")), readFile(dir.file("console"))};
}

// The line number of an error report depends on the source layout.
std::string withoutLineNumber(const std::string& err)
{
    // Turns "|123): " into "|N): ", the form openError builds. Text without such a part passes
    // unchanged, so an empty error output stays empty.
    return std::regex_replace(err, std::regex(R"(\|[0-9]+\): )"), "|N): ");
}

// Each output line is exactly one output call between a lock and an unlock
// of the one mutex of the program.
void expectEveryLineLocked(const Outcome& run)
{
    // Takes the console log three lines at a time: lock, output, unlock. The usage text has four
    // newlines and so needs four such groups; a run that prints nothing to standard output needs
    // an empty log.
    std::istringstream events(run.console);
    std::string lock;
    std::string output;
    std::string unlock;
    std::size_t lines = 0;
    while (std::getline(events, lock)) {
        // An incomplete last group ends the check here, since the lines compared below would not
        // all have been read.
        ASSERT_TRUE(std::getline(events, output) && std::getline(events, unlock)) << run.console;
        EXPECT_EQ(lock, "lock 1 -> 0");
        EXPECT_TRUE(output == "puts" || output == "printf") << output;
        EXPECT_EQ(unlock, "unlock 1");
        ++lines;
    }
    // Ties the groups to the real output: a line printed without being logged, or one call
    // printing two lines, makes the counts differ.
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')))
        << run.console;
}

// Expected texts.

const std::string blank = " \n";
// Compared byte for byte: the two middle lines end in \r\n, the outer two in \n alone. This and
// the other text constants must stay above cliCases, which is built from them during start-up in
// order of definition.
const std::string usage =
    " \n"
    " I2C Test Utility, \r\n"
    " Usage: ./i2c_rw -r|-w <devAddrInHex> <regAddrInHex> <regValueInHex or numRegsToReadInDec> "
    "<regSizeInBytes>\r\n"
    " \n";
const std::string invalidAddress = " I2C: Invalid device address\n" + usage;
// Transfer errors go to standard output between the two blank lines, unlike a failed open, which
// is reported on standard error.
const std::string readError = blank + " I2C: Read ERROR !!!\n" + blank;
const std::string writeError = blank + " I2C: Write ERROR !!!\n" + blank;

std::string openError(int devAddr)
{
    // The address appears in decimal although the user types hex: 50 is reported as 80. There is
    // no newline at the end.
    return " ERROR  (drv_i2c|DRV_i2cTestMain|N): DRV_i2cOpen(" + std::to_string(devAddr) + ")";
}

// Register contents of the stand-in's two devices.
unsigned chip50(unsigned reg)
{
    // Register 0x80 holds 0x80 ^ 0xa5 = 0x25.
    return reg ^ 0xa5;
}
unsigned chip60(unsigned reg)
{
    // Register 0x10 holds 0x10ef. The two bytes differ for every register, so swapped bytes would
    // show. reg must not exceed 0xff, which the mask in consecutive ensures.
    return reg << 8 | (0xff - reg);
}

std::string format(const char* fmt, unsigned a, unsigned b)
{
    // snprintf would cut longer text silently; the lines built here have about 20 characters. fmt
    // must take exactly two unsigned values.
    char text[64];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

std::string line8(unsigned reg, unsigned value)
{
    return format(" I2C: 0x%02x = 0x%02x \n", reg, value);
}
std::string line16(unsigned reg, unsigned value)
{
    return format(" I2C: 0x%02x = 0x%04x \n", reg, value);
}

// Joins with commas and no spaces: fe, ff, 0 with two digits gives "fe,ff,00". An empty list gives
// an empty string, as the request with count 0 expects.
std::string hexList(const std::vector<unsigned>& values, int digits)
{
    std::string text;
    for (unsigned v : values) {
        // Room for a comma, four digits and the closing null, the widest item used here.
        char item[8];
        std::snprintf(item, sizeof item, "%s%0*x", text.empty() ? "" : ",", digits, v);
        text += item;
    }
    return text;
}

// Registers from first, count of them, wrapping past 0xff.
std::vector<unsigned> consecutive(unsigned first, unsigned count)
{
    // From 0xfe, a count of 4 gives fe, ff, 00, 01; a count of 0 gives an empty list.
    std::vector<unsigned> regs;
    for (unsigned i = 0; i < count; ++i)
        regs.push_back((first + i) & 0xff);
    return regs;
}

std::vector<unsigned> valuesOf(const std::vector<unsigned>& regs, unsigned (*chip)(unsigned))
{
    std::vector<unsigned> values;
    values.reserve(regs.size());
    for (unsigned r : regs)
        values.push_back(chip(r));
    return values;
}

// One request line as the stand-in logs it; values "-" after a failed read.
std::string request(const char* op, unsigned dataSize, const std::vector<unsigned>& regs,
                    const std::string& values, int result)
{
    // For a one-byte read of register 0x10 holding 0x5a: "read dataSize=1 count=1 addrSize=1
    // reserved=0 regAddr8=10 regAddr16=null values=5a -> 0".
    return std::string(op) + " dataSize=" + std::to_string(dataSize) +
           " count=" + std::to_string(regs.size()) +
           " addrSize=1 reserved=0 regAddr8=" + hexList(regs, 2) +
           " regAddr16=null values=" + values + " -> " + std::to_string(result) + "\n";
}

const std::string openOk = "open /dev/dev_i2c flags=0x2 -> ok\n";

std::string setAddr(unsigned devAddr, int result)
{
    char text[48];
    std::snprintf(text, sizeof text, "set_addr 0x%x -> %d\n", devAddr, result);
    return text;
}

// The full log of a run whose device accepted the address; the close is expected after failed
// transfers as well.
std::string session(unsigned devAddr, const std::string& transfers)
{
    return openOk + setAddr(devAddr, 0) + transfers + "close\n";
}

// A refused address allows no transfer, but the opened device must still be closed.
std::string refused(unsigned devAddr)
{
    return openOk + setAddr(devAddr, -1) + "close\n";
}

std::string read8(unsigned first, unsigned count)
{
    // All registers are expected in one request, not one request per register.
    const auto regs = consecutive(first, count);
    return request("read", 1, regs, hexList(valuesOf(regs, chip50), 2), 0);
}

std::string read16(unsigned first, unsigned count)
{
    const auto regs = consecutive(first, count);
    return request("read", 2, regs, hexList(valuesOf(regs, chip60), 4), 0);
}

std::string lines8(unsigned first, unsigned count)
{
    std::string text;
    for (unsigned r : consecutive(first, count))
        text += line8(r, chip50(r));
    return text;
}

std::string lines16(unsigned first, unsigned count)
{
    std::string text;
    for (unsigned r : consecutive(first, count))
        text += line16(r, chip60(r));
    return text;
}

struct CliCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // settings of the stand-in
    std::string out;
    std::string err;       // line number of the report as N
    std::string requests;  // what reached the driver
};

// GoogleTest finds this by its name and shows the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string caseName(const testing::TestParamInfo<CliCase>& info)
{
    return info.param.name;
}

// Addresses and write values are hex, count and size decimal, and each is cut to its width: device
// 150 becomes 0x50 and 100 becomes 0, count 258 becomes 2, value 12345 becomes 0x2345. A size
// other than 2 counts as 1. In ShowsTheValueReadBack, register 0x80 gets 12 but still answers 25,
// so the printed value must come from the read after the write. In ReadBackFails, transfer 2 is
// that read, and the tool reports a write error.
const CliCase cliCases[] = {
    // Usage errors: nothing reaches the driver.
    {"NoArguments", {}, {}, usage, "", ""},
    {"ModeOnly", {"-r"}, {}, usage, "", ""},
    {"UnknownMode", {"-x", "50"}, {}, usage, "", ""},
    {"ModeWithMoreCharacters", {"-rw", "50"}, {}, usage, "", ""},
    {"ModeWithoutDash", {"w", "50", "10", "1"}, {}, usage, "", ""},
    // Device addresses that read as 0.
    {"DeviceZero", {"-r", "0"}, {}, invalidAddress, "", ""},
    {"DeviceMultipleOf100", {"-r", "100"}, {}, invalidAddress, "", ""},
    {"DeviceNotHex", {"-w", "zz", "10", "5"}, {}, invalidAddress, "", ""},
    {"DeviceEmpty", {"-r", ""}, {}, invalidAddress, "", ""},
    // The device cannot be opened: a report on standard error only.
    {"DeviceFileMissing",
     {"-r", "50"},
     {"I2C_FAKE_ABSENT=1"},
     "",
     openError(80),
     "open /dev/dev_i2c flags=0x2 -> -1\n"},
    {"AddressRefused", {"-r", "51"}, {}, "", openError(81), refused(0x51)},
    {"AddressRefusedAfterWrap", {"-w", "1ff", "0", "1"}, {}, "", openError(255), refused(0xff)},
    // Reads.
    {"ReadDefaults",
     {"-r", "50"},
     {},
     blank + lines8(0, 4) + blank,
     "",
     session(0x50, read8(0, 4))},
    {"DeviceAddressWraps",
     {"-r", "150", "10", "1"},
     {},
     blank + lines8(0x10, 1) + blank,
     "",
     session(0x50, read8(0x10, 1))},
    {"RegistersWrapPastFF",
     {"-r", "50", "fe", "4"},
     {},
     blank + lines8(0xfe, 4) + blank,
     "",
     session(0x50, read8(0xfe, 4))},
    {"RegisterAddressKeptTo8Bits",
     {"-r", "50", "1fe", "2"},
     {},
     blank + lines8(0xfe, 2) + blank,
     "",
     session(0x50, read8(0xfe, 2))},
    {"CountZero", {"-r", "50", "10", "0"}, {}, blank + blank, "", session(0x50, read8(0x10, 0))},
    {"CountKeptTo8Bits",
     {"-r", "50", "fe", "258"},
     {},
     blank + lines8(0xfe, 2) + blank,
     "",
     session(0x50, read8(0xfe, 2))},
    {"CountAsStrtolReadsIt",
     {"-r", "50", "10", " 3x"},
     {},
     blank + lines8(0x10, 3) + blank,
     "",
     session(0x50, read8(0x10, 3))},
    {"Read16",
     {"-r", "60", "fe", "4", "2"},
     {},
     blank + lines16(0xfe, 4) + blank,
     "",
     session(0x60, read16(0xfe, 4))},
    {"Read255Registers16",
     {"-r", "60", "80", "255", "2"},
     {},
     blank + lines16(0x80, 255) + blank,
     "",
     session(0x60, read16(0x80, 255))},
    {"SizeThreeMeansOne",
     {"-r", "50", "10", "2", "3"},
     {},
     blank + lines8(0x10, 2) + blank,
     "",
     session(0x50, read8(0x10, 2))},
    {"SizeZeroMeansOne",
     {"-r", "50", "10", "2", "0"},
     {},
     blank + lines8(0x10, 2) + blank,
     "",
     session(0x50, read8(0x10, 2))},
    {"SizeKeptTo8Bits",
     {"-r", "60", "10", "1", "258"},
     {},
     blank + lines16(0x10, 1) + blank,
     "",
     session(0x60, read16(0x10, 1))},
    {"FurtherArgumentsIgnored",
     {"-r", "50", "10", "1", "1", "junk"},
     {},
     blank + lines8(0x10, 1) + blank,
     "",
     session(0x50, read8(0x10, 1))},
    {"ReadFails",
     {"-r", "70"},
     {},
     readError,
     "",
     session(0x70, request("read", 1, consecutive(0, 4), "-", -1))},
    {"ReadWrongValueWidth",
     {"-r", "60", "10", "1"},
     {},
     readError,
     "",
     session(0x60, request("read", 1, {0x10}, "-", -1))},
    // Writes, each read back.
    {"Write8",
     {"-w", "50", "10", "5a"},
     {},
     blank + line8(0x10, 0x5a) + blank,
     "",
     session(0x50, request("write", 1, {0x10}, "5a", 0) + request("read", 1, {0x10}, "5a", 0))},
    {"WriteMissingValueWritesZero",
     {"-w", "50", "10"},
     {},
     blank + line8(0x10, 0) + blank,
     "",
     session(0x50, request("write", 1, {0x10}, "00", 0) + request("read", 1, {0x10}, "00", 0))},
    {"WriteDeviceOnly",
     {"-w", "50"},
     {},
     blank + line8(0, 0) + blank,
     "",
     session(0x50, request("write", 1, {0}, "00", 0) + request("read", 1, {0}, "00", 0))},
    {"WriteFourDigitsSize1WritesLowByte",
     {"-w", "50", "10", "beef"},
     {},
     blank + line8(0x10, 0xef) + blank,
     "",
     session(0x50, request("write", 1, {0x10}, "ef", 0) + request("read", 1, {0x10}, "ef", 0))},
    {"WriteSize3MeansOne",
     {"-w", "50", "10", "1ff", "3"},
     {},
     blank + line8(0x10, 0xff) + blank,
     "",
     session(0x50, request("write", 1, {0x10}, "ff", 0) + request("read", 1, {0x10}, "ff", 0))},
    {"Write16",
     {"-w", "60", "10", "beef", "2"},
     {},
     blank + line16(0x10, 0xbeef) + blank,
     "",
     session(0x60, request("write", 2, {0x10}, "beef", 0) + request("read", 2, {0x10}, "beef", 0))},
    {"Write16KeptTo16Bits",
     {"-w", "60", "10", "12345", "2"},
     {},
     blank + line16(0x10, 0x2345) + blank,
     "",
     session(0x60, request("write", 2, {0x10}, "2345", 0) + request("read", 2, {0x10}, "2345", 0))},
    {"ShowsTheValueReadBack",
     {"-w", "50", "80", "12"},
     {},
     blank + line8(0x80, chip50(0x80)) + blank,
     "",
     session(0x50, request("write", 1, {0x80}, "12", 0) + request("read", 1, {0x80}, "25", 0))},
    {"WriteFails",
     {"-w", "70", "10", "1"},
     {},
     writeError,
     "",
     session(0x70, request("write", 1, {0x10}, "01", -1))},
    {"ReadBackFails",
     {"-w", "50", "10", "1"},
     {"I2C_FAKE_FAIL_TRANSFER=2"},
     writeError,
     "",
     session(0x50, request("write", 1, {0x10}, "01", 0) + request("read", 1, {0x10}, "-", -1))},
    {"WriteWrongValueWidth",
     {"-w", "60", "10", "1"},
     {},
     writeError,
     "",
     session(0x60, request("write", 1, {0x10}, "01", -1))},
};

class I2cRw : public testing::TestWithParam<CliCase> {};

TEST_P(I2cRw, OutputStatusAndRequests)
{
    const CliCase& c = GetParam();
    const Outcome run = runTool(c.args, c.env);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(withoutLineNumber(run.err), c.err);
    // Holds for every row, including usage errors and failed transfers: the tool reports failure
    // by text, not by exit status.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.requests, c.requests);
    expectEveryLineLocked(run);
}

// Gives names such as Cases/I2cRw.OutputStatusAndRequests/Write8, which can be used to run a
// single row.
INSTANTIATE_TEST_SUITE_P(Cases, I2cRw, testing::ValuesIn(cliCases), caseName);

// The table tests replace the number by N, so it is checked here. regex_match must cover the whole
// error output, so extra text or a final newline fails, as does a number starting with 0.
TEST(I2cRwReport, LineNumberIsAPositiveNumber)
{
    const Outcome run = runTool({"-r", "51"});
    EXPECT_TRUE(std::regex_match(
        run.err,
        std::regex(R"( ERROR  \(drv_i2c\|DRV_i2cTestMain\|[1-9][0-9]*\): DRV_i2cOpen\(81\))")))
        << run.err;
}

// The shipped program (static in the board build), with no stand-in: the
// paths that need no driver, and a real open of the absent device file.
TEST(I2cRwShippedProgram, WorksWithoutDriver)
{
    const Outcome usageRun = runTool({"-w"}, {}, false);
    EXPECT_EQ(usageRun.out, usage);
    EXPECT_EQ(usageRun.status, 0);

    // Hex 100 keeps only its low 8 bits, which are 0, so the tool stops before opening the device.
    const Outcome zeroRun = runTool({"-r", "100"}, {}, false);
    EXPECT_EQ(zeroRun.out, invalidAddress);
    EXPECT_EQ(zeroRun.status, 0);

    // On a machine with this file, the read below would go to real hardware. The checks above need
    // no device and have already run.
    if (access("/dev/dev_i2c", F_OK) == 0)
        GTEST_SKIP() << "this machine has an I2C device file";
    const Outcome missing = runTool({"-r", "50"}, {}, false);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(withoutLineNumber(missing.err), openError(80));
    EXPECT_EQ(missing.status, 0);
}

}  // namespace
