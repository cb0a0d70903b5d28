// The unchanged boot_launcher on the simulated board: real firmware packages,
// real tar, the card-detect line flipped while it waits, and the board's
// commands logged by stand-ins.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "test_support/board_sim.h"
#include "test_support/card_image.h"

namespace {

using testlib::shell_quote;

const std::string tool_line = "cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &\n";
const std::string tool_log = "/opt/ipnc/muro_test /dev/mmcblk0p1 (in /opt/ipnc)\n";

class LauncherSim : public testing::Test {
protected:
    board_sim::board board;

    // A firmware package as the card carries it: a gzip-compressed tar
    // archive of the given files.
    void put_package(const std::string& name, const std::map<std::string, std::string>& files)
    {
        board.write("mmc/.keep", "");
        std::string names;
        for (const auto& [file, content] : files) {
            board.write("package/" + file, content);
            names += " " + shell_quote(file);
        }
        auto r = testlib::run("tar -czf " + shell_quote(board.path("mmc/" + name)) + " -C " +
                              shell_quote(board.path("package")) + names + " && rm -r " +
                              shell_quote(board.path("package")));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    board_sim::result run_launcher(std::vector<std::string> options = {})
    {
        options.insert(options.end(), {"--timeout", "60"});
        return board.run(options, {board_sim::program("boot_launcher/boot_launcher")});
    }
};

TEST_F(LauncherSim, CardAtOnceNothingOnIt)
{
    board.write("gio/gio86", "0\n");
    auto r = run_launcher({"--wav", board_sim::program("alert_player/muro_wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tool_line);
    // No alert, no killall, no pause: the tool is the only thing started.
    EXPECT_EQ(board.log(), tool_log);
    EXPECT_EQ(board.read("tmp/sddet"), "0\n");
}

TEST_F(LauncherSim, PlainPackageWithKernelAndFirmware)
{
    board.write("gio/gio86", "0\n");
    put_package("kavohdfw.bin", {{"kavo_kernel.bin", "kernel"}, {"kavo_fw.bin", "firmware"}});
    auto r = run_launcher();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/local/etc/muro_update.sh k f n &\n");
    EXPECT_EQ(board.log(), "/usr/local/etc/muro_update.sh k f n\n");
    EXPECT_EQ(board.read("opt/kavo_kernel.bin"), "kernel");
    EXPECT_EQ(board.read("opt/kavo_fw.bin"), "firmware");
}

TEST_F(LauncherSim, MpPackageWithToolInstalledFormatsAndReboots)
{
    board.write("gio/gio86", "0\n");
    put_package("kavohdfw.bin", {{"kavo_fw.bin", "firmware"}});
    put_package("kavohdfwMP.bin", {{"kavo_cramfs.bin", "cramfs"}});
    auto r = run_launcher();
    EXPECT_EQ(r.status, 137) << "the reboot ends the launcher\n" << r.err;
    EXPECT_EQ(r.out, ">>> yaffs format....");
    EXPECT_EQ(board.log(), "umount /dev/mtdblock4\nflash_eraseall /dev/mtd4\nreboot\n");
    EXPECT_EQ(board.read("gio/gio29"), "1\n");
    EXPECT_EQ(board.read("gio/gio30"), "1\n");
    EXPECT_EQ(board.read("opt/kavo_fw.bin"), "firmware") << "plain package unpacked first";
    EXPECT_FALSE(board.exists("opt/kavo_cramfs.bin")) << "MP package left packed";
}

TEST_F(LauncherSim, MpPackageWithoutToolCarryingAllImages)
{
    board.write("gio/gio86", "0\n");
    put_package("kavohdfwMP.bin",
                {{"kavo_kernel.bin", "k"}, {"kavo_cramfs.bin", "c"}, {"kavo_fw.bin", "f"}});
    auto r = run_launcher({"--tool", "none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/local/etc/muro_update.sh k c f m &\n");
    EXPECT_EQ(board.log(), "/usr/local/etc/muro_update.sh k c f m\n");
    EXPECT_EQ(board.read("opt/kavo_cramfs.bin"), "c");
}

// Reports each write of a file in a folder (one per card-detect read).
class write_watch {
public:
    explicit write_watch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify on " + dir + " failed");
    }
    ~write_watch() { close(fd_); }

    // Waits up to timeout_ms for the next write of name to end.
    bool next(const std::string& name, int timeout_ms)
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return false;
            alignas(inotify_event) char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->len && name == event->name)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

double mtime(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
}

// The card goes in while the launcher waits: the card-detect value is first
// unreadable, then begins with "1", then begins with "0". Times come from
// the file system and the stand-ins' log, in seconds.
TEST_F(LauncherSim, CardInsertedLaterSoundsTheAlertMeanwhile)
{
    board.make_sound("etc/bbb.wav", 880);
    board.make_sound("etc/g.wav", 440);
    board.write("tmp/.keep", "");
    write_watch snapshots(board.path("tmp"));
    auto running = std::async(std::launch::async, [&] {
        return run_launcher(
            {"--aplay", "real", "--wav", board_sim::program("alert_player/muro_wav")});
    });

    // A read writes the snapshot; the launcher's own open for reading and
    // writing ends with a close-after-write event as well, but changes no time.
    std::vector<double> reads;
    auto next_read = [&] {
        double last = reads.empty() ? 0 : reads.back();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!snapshots.next("sddet", 200)) {
                if (running.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    return false;  // the launcher ended early
                continue;
            }
            double written = mtime(board.path("tmp/sddet"));
            if (written > last + 1.0) {
                reads.push_back(written);
                return true;
            }
        }
        return false;
    };
    for (const char* next_value : {"10\n", "01\n", ""}) {
        ASSERT_TRUE(next_read()) << "card-detect read " << reads.size() + 1;
        if (*next_value)
            board.write("gio/gio86", next_value);
    }
    auto r = running.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tool_line);
    ASSERT_EQ(board.log(), "killall muro_wav\n" + tool_log);

    // Reads 2 s, then 4 s apart (with room for a loaded machine).
    EXPECT_GE(reads[1] - reads[0], 1.99);
    EXPECT_LT(reads[1] - reads[0], 3.5);
    EXPECT_GE(reads[2] - reads[1], 3.99);
    EXPECT_LT(reads[2] - reads[1], 5.5);
    // The alert stops on detection; the tool starts 5 s later.
    auto times = board.times();
    ASSERT_EQ(times.size(), 3u);
    double killall = times[1].time, tool = times[2].time;
    EXPECT_GE(killall - reads[2], -0.01);
    EXPECT_LT(killall - reads[2], 1.5);
    EXPECT_GE(tool - killall, 5.0);
    EXPECT_LT(tool - killall, 6.5);

    // The "b" sound, from one player: at most one play per 0.3 s pause, and
    // nothing after the alert was stopped.
    auto played = board.played();
    ASSERT_GE(played.size(), 1u);
    EXPECT_LE(played.size(), size_t((killall - reads[0]) / 0.3) + 2);
    std::string bbb = board.sound_samples("etc/bbb.wav");
    for (const auto& sound : played)
        EXPECT_EQ(sound.samples.substr(0, bbb.size()), bbb);
    EXPECT_LT(played.back().time, killall + 0.5);
}

}  // namespace
