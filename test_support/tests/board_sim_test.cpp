// The board simulator itself: board paths, stand-ins, card devices, sound,
// exit status, and that nothing of it reaches the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/board_sim.h"
#include "test_support/card_image.h"

namespace {

namespace fs = std::filesystem;

// The options come in by value, so the 60-second limit is added to a copy. It ends a script that
// hangs, and the test then fails on its result instead of blocking the run.
board_sim::result sh(const board_sim::board& board, const std::string& script,
                     std::vector<std::string> options = {})
{
    options.insert(options.end(), {"--timeout", "60"});
    return board.run(options, {"sh", "-c", script});
}

// Follows each board path to its folder: /mnt/mmc is mmc, /usr/local/etc is etc and /root is home.
// The files touched inside the script must turn up there, and the script's own exit 7 must come
// back as the status.
TEST(BoardSim, BoardPathsAreFoldersOfTheSimulation)
{
    board_sim::board board;
    board.write("gio/gio86", "0\n");
    auto r = sh(board,
                "cat /proc/gio/gio86; pwd; echo $HOME; "
                "echo 1 > /proc/gio/gio30; touch /mnt/mmc/m /opt/o /usr/local/etc/e /tmp/t "
                "/root/h /board/b; exit 7");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "0\n/board\n/root\n");
    EXPECT_EQ(board.read("gio/gio30"), "1\n");
    for (const char* file : {"mmc/m", "opt/o", "etc/e", "tmp/t", "home/h", "board/b"})
        EXPECT_TRUE(board.exists(file)) << file;
}

TEST(BoardSim, StandInsOnlyLog)
{
    board_sim::board board;
    auto r = sh(board,
                "umount /dev/mtdblock4; flash_eraseall /dev/mtd4; /usr/bin/umount /x; "
                "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000; "
                "/usr/local/etc/muro_update.sh k c f n; cd /opt/ipnc; "
                "/opt/ipnc/muro_test /dev/mmcblk0p1; killall nothing_here; echo $?");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n") << "killall finds nothing";
    EXPECT_EQ(board.log(),
              "umount /dev/mtdblock4\n"
              "flash_eraseall /dev/mtd4\n"
              "umount /x\n"
              "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000\n"
              "/usr/local/etc/muro_update.sh k c f n\n"
              "/opt/ipnc/muro_test /dev/mmcblk0p1 (in /opt/ipnc)\n"
              "killall nothing_here\n");
    auto times = board.times();
    // The seven logged commands follow one start entry, which makes eight. Index 3 is therefore
    // the third command, umount /x.
    ASSERT_EQ(times.size(), 8u);
    EXPECT_EQ(times[0].text.substr(0, 9), "start sh ");
    EXPECT_EQ(times[3].text, "umount /x");
}

TEST(BoardSim, KillallEndsOnlyTheBoardsProcesses)
{
    // Without the redirect, sleep would inherit the shell's output and hold it open for 120
    // seconds, stalling a reader that waits for its end.
    auto host = testlib::run("sleep 120 >/dev/null 2>&1 & echo $!");
    pid_t host_sleep = std::stoi(host.output);
    board_sim::board board;
    // killall only sees the job once it runs sleep, not while it is the
    // shell's fork.
    auto r = sh(board,
                "sleep 120 & until [ \"$(cat /.proc/$!/comm 2>/dev/null)\" = sleep ]; do :; done; "
                "killall sleep; wait; echo ended");
    // wait returns early only because killall ended the job; otherwise the 60-second limit would
    // cut the script off before the echo.
    EXPECT_EQ(r.out, "ended\n") << r.err;
    // Signal 0 delivers nothing and only checks that the process still exists.
    EXPECT_EQ(kill(host_sleep, 0), 0) << "the host's sleep must live on";
    kill(host_sleep, SIGKILL);
}

// 137 is 128 + 9, the shell's way of reporting SIGKILL. If reboot left the foreground sleep
// running, the 60-second limit would give 124 instead, and an echo from either shell would show in
// the output.
TEST(BoardSim, RebootEndsEveryProcessOfTheBoard)
{
    board_sim::board board;
    auto r = sh(board, "sleep 120 & (sleep 120; echo late) & reboot; sleep 120; echo after");
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(board.log(), "reboot\n");
}

// Calls run directly because sh would add a second --timeout. One sleep is in the background and
// one in the foreground, and the limit must end the run with 124 despite both.
TEST(BoardSim, TimeoutEndsTheBoard)
{
    board_sim::board board;
    auto r = board.run({"--timeout", "1"}, {"sh", "-c", "sleep 120 & sleep 120"});
    EXPECT_EQ(r.status, 124);
}

// The script exits at once while its subshell still sleeps. The logged umount proves that the
// board waited for the job, and the status is still the script's 3.
TEST(BoardSim, BackgroundJobsFinishBeforeTheBoardEnds)
{
    board_sim::board board;
    auto r = sh(board, "(sleep 1; umount late) & exit 3");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(board.log(), "umount late\n");
}

// 125 marks a run that could not start, whether from a bad option value, a missing image or a
// missing program, which keeps it apart from the 124 of a timeout.
TEST(BoardSim, UsageErrorsAreReported)
{
    board_sim::board board;
    EXPECT_EQ(board.run({"--aplay", "loud"}, {"true"}).status, 125);
    EXPECT_EQ(board.run({"--card", board.path("no-such.img")}, {"true"}).status, 125);
    EXPECT_EQ(board.run({}, {board.path("no-such-program")}).status, 125);
}

// The image is bound, not copied: what the board writes is in the file.
TEST(BoardSim, CardImageBoundAsPartitionOrWholeCardOrAbsent)
{
    // The first loop prints which device nodes exist, the second writes into each one found. With
    // bs=1 the seek counts bytes, so the text lands at offset 4096, and notrunc keeps the rest of
    // the image. The last true hides the failed test for an absent device.
    const std::string probe =
        "for d in mmcblk0 mmcblk0p1; do [ -e /dev/$d ] && echo $d; done; "
        "for d in mmcblk0 mmcblk0p1; do [ -e /dev/$d ] && "
        "printf board | dd of=/dev/$d bs=1 seek=4096 conv=notrunc status=none; done; true";
    struct card_case {
        const char* option;
        const char* seen;
    };
    for (auto c : {card_case{"--card", "mmcblk0p1\n"}, card_case{"--whole-card", "mmcblk0\n"},
                   card_case{nullptr, ""}}) {
        board_sim::board board;
        std::string image = board.path("card.img");
        testlib::run("truncate -s 64M " + testlib::shell_quote(image));
        std::vector<std::string> options;
        if (c.option)
            options = {c.option, image};
        auto r = sh(board, probe, options);
        EXPECT_EQ(r.out, c.seen) << r.err;
        // truncate leaves the image full of zeros, so with no card bound these five bytes must
        // still be zero. They are built by length because a literal of zeros would convert to an
        // empty string.
        std::string written = board.read("card.img").substr(4096, 5);
        EXPECT_EQ(written, c.option ? "board" : std::string(5, '\0'));
    }
}

// With the real player nothing is logged, and the sound is captured instead. The && makes the one
// status cover both plays. Only the leading part of each capture is compared, so extra samples
// after the sound do not matter.
TEST(BoardSim, RealAplayPlaysIntoAFile)
{
    board_sim::board board;
    board.make_sound("etc/bbb.wav", 880);
    auto r = sh(board,
                "aplay -q -f S16_LE /usr/local/etc/bbb.wav -r 8000 && "
                "aplay -q -f S16_LE /usr/local/etc/bbb.wav -r 8000",
                {"--aplay", "real"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.log(), "");
    auto played = board.played();
    ASSERT_EQ(played.size(), 2u);
    std::string bbb = board.sound_samples("etc/bbb.wav");
    for (const auto& sound : played)
        EXPECT_EQ(sound.samples.substr(0, bbb.size()), bbb);
}

// --tool installs a binary of the build (here muro_wav, which refuses a
// missing argument with 1) as /opt/ipnc/muro_test, under the emulator if any.
TEST(BoardSim, ToolOptionChoosesWhatIsInstalled)
{
    board_sim::board board;
    auto r = sh(board, "/opt/ipnc/muro_test; echo $?",
                {"--tool", board_sim::program("alert_player/muro_wav")});
    EXPECT_EQ(r.out, "1\n") << r.err;

    // With none, even the ipnc folder is absent from /opt.
    board_sim::board bare;
    r = sh(bare, "ls /opt", {"--tool", "none"});
    EXPECT_EQ(r.out, "");
}

// --binfmt: an ARM program that the board finds anywhere (here one built at
// test time and put in /opt) runs under the emulator; without it the board
// cannot run it, unless the host itself runs ARM programs. The registration
// stays the board's: the host's list is the same after.
TEST(BoardSim, BinfmtRunsArmProgramsFoundOnTheBoard)
{
    board_sim::board board;
    board.write("src/probe.c", "#include <stdio.h>\nint main(void) { puts(\"arm\"); return 5; }\n");
    // Puts a file into opt so that the folder exists before the compiler writes the probe there.
    board.write("opt/.keep", "");
    // Linked statically, so the board needs no ARM loader or libraries to run it.
    auto built = testlib::run("arm-linux-gnueabi-gcc -static -o " +
                              testlib::shell_quote(board.path("opt/probe")) + " " +
                              testlib::shell_quote(board.path("src/probe.c")));
    ASSERT_EQ(built.status, 0) << built.output;
    const std::string host_list = "ls /proc/sys/fs/binfmt_misc 2>/dev/null";
    const std::string host_before = testlib::run(host_list).output;

    auto r = sh(board, "/opt/probe; echo $?", {"--binfmt", "qemu-arm"});
    EXPECT_EQ(r.out, "arm\n5\n") << r.err;
    EXPECT_EQ(testlib::run(host_list).output, host_before);
    EXPECT_TRUE(fs::is_empty(board.path("binfmt"))) << "the board's binfmt_misc is gone with it";

    // If the host runs the probe itself, it returns 5 and the check without the emulator is
    // skipped. Otherwise the shell must report 126, the status for a file that is found but cannot
    // be executed.
    if (testlib::run(testlib::shell_quote(board.path("opt/probe"))).status != 5) {
        r = sh(board, "/opt/probe; echo $?");
        EXPECT_EQ(r.out, "126\n") << "not executable without the emulator";
    }
    EXPECT_EQ(board.run({"--binfmt", "no-such-emulator"}, {"true"}).status, 125);
}

TEST(BoardSim, NothingIsLeftOnTheHost)
{
    const std::vector<std::string> board_only = {"/proc/gio",
                                                 "/mnt/mmc",
                                                 "/board",
                                                 "/.board-sim",
                                                 "/.proc",
                                                 "/opt/ipnc",
                                                 "/usr/local/etc/muro_update.sh",
                                                 "/dev/mmcblk0",
                                                 "/dev/mmcblk0p1",
                                                 "/root/.asoundrc",
                                                 "/root/played.raw",
                                                 "/tmp/sddet",
                                                 "/tmp/board-sim-probe"};
    std::vector<bool> before;
    before.reserve(std::size(board_only));
    // The state before the run is recorded rather than assumed absent, since a host may have some
    // of these paths itself. symlink_status does not follow links, so a dangling link counts as
    // present too.
    for (const auto& path : board_only)
        before.push_back(fs::exists(fs::symlink_status(path)));

    board_sim::board board;
    board.make_sound("etc/bbb.wav", 880);
    testlib::run("truncate -s 64M " + testlib::shell_quote(board.path("card.img")));
    // Turns on card, sound, tool and wav together so that the run uses many of the listed paths.
    // muro_test is muro_wav here and fails without an argument, which the final true keeps out of
    // the status.
    auto r = sh(board,
                "touch /tmp/board-sim-probe; echo 0 > /proc/gio/gio86; ./muro_wav b & sleep 1; "
                "killall muro_wav; /opt/ipnc/muro_test; true",
                {"--card", board.path("card.img"), "--aplay", "real", "--tool",
                 board_sim::program("alert_player/muro_wav"), "--wav",
                 board_sim::program("alert_player/muro_wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(board.played().empty()) << "the sandboxed muro_wav played";

    for (size_t i = 0; i < board_only.size(); ++i)
        EXPECT_EQ(fs::exists(fs::symlink_status(board_only[i])), before[i]) << board_only[i];
}

}  // namespace
