// Every flow of the launcher over a scripted platform: the exact commands,
// sleeps and printed text, in order, without waiting.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot_launcher/launcher.h"

namespace {

using boot_launcher::platform;
using events = std::vector<std::string>;

// Carries the "run " prefix that scripted_board puts before each command in its log, so it can be
// compared with log entries directly.
const std::string card_detect = "run cat /proc/gio/gio86 > /tmp/sddet";
const std::string plain_unpack = "run tar -xzf /mnt/mmc/kavohdfw.bin -C /opt/";
const std::string mp_unpack = "run tar -xzf /mnt/mmc/kavohdfwMP.bin -C /opt/";
// Has no "run " prefix, unlike the commands above, because the flows expect the same text twice:
// once as run and once as printed.
const std::string tool = "cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &";
const std::string format =
    "run umount /dev/mtdblock4; flash_eraseall /dev/mtd4; echo 1 > /proc/gio/gio30; "
    "echo 1 > /proc/gio/gio29; reboot";

const std::string plain_package = "/mnt/mmc/kavohdfw.bin";
const std::string mp_package = "/mnt/mmc/kavohdfwMP.bin";
const std::string kernel = "/opt/kavo_kernel.bin";
const std::string cramfs = "/opt/kavo_cramfs.bin";
const std::string firmware = "/opt/kavo_fw.bin";
const std::string installed_tool = "/opt/ipnc/muro_test";

// Thrown when the scripted board has no more time to give: the launcher
// would sleep on forever.
struct out_of_time {};

// A board whose card-detect line reads the given values one run of the
// card-detect command after another, and whose tar commands bring the
// files their package holds.
class scripted_board : public platform {
public:
    // Paths that exist at the moment. Unpacking a package adds to the set, and nothing removes
    // from it, so a package stays on the card after it is unpacked.
    std::set<std::string> files;
    std::map<std::string, std::vector<std::string>> package_contents;  // package → files
    // Each card-detect command takes one value from the front. Once the queue is empty, every
    // further read is unreadable, which the launcher takes as no new value.
    std::deque<std::string> gio86;  // one value per card-detect command; "" unreadable
    events log;

    // Logs every command but acts on just two kinds: the card-detect command, which moves on to
    // the next scripted value, and the tar command of a known package. Anything else, such as
    // killall or reboot, leaves only its log entry, so the launcher carries on after a reboot
    // command as if it had not taken effect yet.
    void run(const std::string& command) override
    {
        log.push_back("run " + command);
        if ("run " + command == card_detect) {
            // Replaced even when the value is empty, so an unreadable value hides the one before
            // it. A byte kept across such a read can then only come from the launcher's own
            // variable.
            snapshot_ = gio86.empty() ? "" : gio86.front();
            if (!gio86.empty())
                gio86.pop_front();
        }
        // The whole command must match, target folder included, and the package must be in files.
        // A mistyped or needless tar command therefore brings no files, and the steps after it
        // show the difference.
        for (const auto& [package, contents] : package_contents)
            if (command == "tar -xzf " + package + " -C /opt/" && files.count(package))
                files.insert(contents.begin(), contents.end());
    }
    bool exists(const char* path) override { return files.count(path) != 0; }
    bool read_first_byte(const char* path, char& byte) override
    {
        // The snapshot is the only file the launcher reads through this call, so another path
        // fails the test, though the scripted value is still returned.
        EXPECT_STREQ(path, "/tmp/sddet");
        if (snapshot_.empty())
            return false;
        byte = snapshot_[0];
        return true;
    }
    void sleep_seconds(unsigned seconds) override
    {
        // Logged before the limit is checked, so the sleep that throws is in the log as well.
        log.push_back("sleep " + std::to_string(seconds));
        if (++sleeps_ == max_sleeps)
            throw out_of_time{};
    }
    void print(std::string_view text) override { log.push_back("print " + std::string(text)); }

    // Must stay above the number of sleeps in any flow that ends. The longest wait, in
    // UnreadableValueMeansNoCard, sleeps four times (2, 4, 4 and 5 s), so six leaves room while
    // still ending the endless loop after a reboot quickly.
    static constexpr int max_sleeps = 6;

private:
    std::string snapshot_;
    int sleeps_ = 0;
};

// One row of the table: the board at the start, and the full log it must lead to. The name becomes
// part of the test's name, so it has to be unique and made of letters, digits or underscores.
struct flow {
    const char* name;
    std::vector<std::string> gio86;
    std::set<std::string> files;
    std::map<std::string, std::vector<std::string>> package_contents;
    events expected;
    // True where the launcher never returns, so the run has to end in out_of_time instead of a
    // status.
    bool sleeps_forever = false;
};

// The steps, then one-second sleeps for as long as the board gives time.
events forever_after(events steps)
{
    // Adds as many sleeps as the board allows in total, which is right only if the steps before
    // contain none. A flow that first waits for the card would use some of the six up, and fewer
    // one-second sleeps would follow.
    steps.insert(steps.end(), scripted_board::max_sleeps, "sleep 1");
    return steps;
}

// clang-format off
const flow flows[] = {
    {"CardAtOnceNothingOnIt", {"0"}, {installed_tool}, {},
     {card_detect, "run " + tool, "print " + tool + "\n"}},
    {"ToolStartedEvenWhenNotInstalled", {"0"}, {}, {},
     {card_detect, "run " + tool, "print " + tool + "\n"}},
    {"CardInsertedLater", {"1", "1", "0"}, {installed_tool}, {},
     {card_detect, "run ./muro_wav b &", "sleep 2", card_detect, "sleep 4", card_detect,
      "run killall muro_wav", "sleep 5", "run " + tool, "print " + tool + "\n"}},
    {"UnreadableValueMeansNoCard", {"", "1", "", "0"}, {}, {},
     {card_detect, "run ./muro_wav b &", "sleep 2", card_detect, "sleep 4", card_detect,
      "sleep 4", card_detect, "run killall muro_wav", "sleep 5", "run " + tool,
      "print " + tool + "\n"}},
    {"OnlyFirstByteCounts", {"10", "01\n"}, {}, {},
     {card_detect, "run ./muro_wav b &", "sleep 2", card_detect, "run killall muro_wav",
      "sleep 5", "run " + tool, "print " + tool + "\n"}},
    {"PlainPackageKernelAndFirmware", {"0"}, {plain_package, installed_tool},
     {{plain_package, {kernel, firmware}}},
     {card_detect, plain_unpack, "print /usr/local/etc/muro_update.sh k f n &\n",
      "run /usr/local/etc/muro_update.sh k f n &"}},
    {"ImagesAlreadyInOpt", {"0"}, {kernel, cramfs, firmware}, {},
     {card_detect, "print /usr/local/etc/muro_update.sh k c f n &\n",
      "run /usr/local/etc/muro_update.sh k c f n &"}},
    {"PlainPackageWithoutImages", {"0"}, {plain_package}, {{plain_package, {"/opt/readme"}}},
     {card_detect, plain_unpack, "run " + tool, "print " + tool + "\n"}},
    {"MpPackageWithToolInstalled", {"0"}, {plain_package, mp_package, installed_tool},
     {{plain_package, {firmware}}, {mp_package, {kernel}}},
     forever_after({card_detect, plain_unpack, "print >>> yaffs format....", format}),
     true},
    {"MpPackageWithoutToolAllImages", {"0"}, {mp_package},
     {{mp_package, {kernel, cramfs, firmware}}},
     {card_detect, mp_unpack, "print /usr/local/etc/muro_update.sh k c f m &\n",
      "run /usr/local/etc/muro_update.sh k c f m &"}},
    {"MpPackageCramfsAlone", {"0"}, {mp_package}, {{mp_package, {cramfs}}},
     {card_detect, mp_unpack, "print /usr/local/etc/muro_update.sh c m &\n",
      "run /usr/local/etc/muro_update.sh c m &"}},
    {"BothPackagesWithoutTool", {"0"}, {plain_package, mp_package},
     {{plain_package, {firmware}}, {mp_package, {kernel}}},
     {card_detect, plain_unpack, mp_unpack, "print /usr/local/etc/muro_update.sh k f m &\n",
      "run /usr/local/etc/muro_update.sh k f m &"}},
    {"MpPackageBringsTheTool", {"1", "0"}, {mp_package},
     {{mp_package, {installed_tool}}},
     {card_detect, "run ./muro_wav b &", "sleep 2", card_detect, "run killall muro_wav",
      "sleep 5", mp_unpack, "run " + tool, "print " + tool + "\n"}},
};
// clang-format on

// Keeps the case's name, not its bytes, in the test list.
void PrintTo(const flow& f, std::ostream* os)
{
    *os << f.name;
}

class LauncherFlow : public testing::TestWithParam<flow> {};

// Compares the whole log at once, so an extra, missing or reordered step fails as surely as a
// wrong command. It also checks how the run ended, since a log alone does not tell a return from a
// run cut off by the sleep limit.
TEST_P(LauncherFlow, RunsExactlyTheseSteps)
{
    const flow& f = GetParam();
    scripted_board board;
    board.gio86.assign(f.gio86.begin(), f.gio86.end());
    board.files = f.files;
    board.package_contents = f.package_contents;

    bool ran_out_of_time = false;
    // A value the launcher does not return, so a status of 0 can only come from a run that
    // finished.
    int status = -1;
    try {
        status = boot_launcher::run_boot_launcher(board);
    } catch (const out_of_time&) {
        ran_out_of_time = true;
    }
    EXPECT_EQ(board.log, f.expected);
    EXPECT_EQ(ran_out_of_time, f.sleeps_forever);
    if (!f.sleeps_forever) {
        EXPECT_EQ(status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, LauncherFlow, testing::ValuesIn(flows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Launcher, CardDetectValueKeptWhenNothingIsRead)
{
    scripted_board board;
    // The first value is neither '0' nor the initial zero byte, so finding '7' after the second
    // call shows that the failed read left the variable alone, neither clearing it nor taking it
    // for a card.
    board.gio86 = {"7", ""};
    char value = 0;
    EXPECT_FALSE(boot_launcher::read_card_detect(board, value));
    EXPECT_EQ(value, '7');
    EXPECT_FALSE(boot_launcher::read_card_detect(board, value));
    EXPECT_EQ(value, '7');
}

}  // namespace
