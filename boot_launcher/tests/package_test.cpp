// The firmware package of this board build (scripts/package.sh) and its whole
// delivery on the simulated board: the unchanged launcher unpacks it with the
// real tar and starts the packaged muro_test, an ARM program that the board
// runs under qemu-arm through its own binfmt_misc registration.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support/board_sim.h"
#include "test_support/card_fixture.h"
#include "test_support/card_image.h"
#include "test_support/files.h"

namespace {

using testlib::shell_quote;

const std::string tool_line = "cd /opt/ipnc; /opt/ipnc/muro_test /dev/mmcblk0p1 &\n";
const std::string format_log = "umount /dev/mtdblock4\nflash_eraseall /dev/mtd4\nreboot\n";
const std::vector<std::string> programs = {"boot_launcher", "i2c_rw", "muro_test", "muro_wav"};

std::string package()
{
    return board_sim::binary_dir() + "/package/kavohdfw.bin";
}

std::string run_ok(const std::string& command)
{
    auto r = testlib::run(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
}

// One line per member: name, mode, owner, group, time; then the time in the
// gzip header.
std::string archive_members(const std::string& path)
{
    const char* script =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
        "    for m in t.getmembers():\n"
        "        print(m.name, oct(m.mode), m.uid, m.gid, m.mtime)\n"
        "print('gzip time', int.from_bytes(open(sys.argv[1], 'rb').read()[4:8], 'little'))\n";
    return run_ok("python3 -c " + shell_quote(script) + " " + shell_quote(path));
}

std::string git(const std::string& args)
{
    std::string out = run_ok("git -C " + shell_quote(board_sim::source_dir()) + " " + args);
    return out.substr(0, out.find('\n'));
}

TEST(Package, HoldsTheStaticArmProgramsUnderIpncWithAManifest)
{
    const std::string t = git("log -1 --format=%ct");
    // Owner 0:0, fixed modes, one time, sorted names; no firmware image
    // (kavo_*.bin), which would make the launcher start the update script.
    EXPECT_EQ(archive_members(package()),
              "ipnc 0o755 0 0 " + t + "\n" + "ipnc/INSTALL 0o644 0 0 " + t + "\n" +
                  "ipnc/MANIFEST 0o644 0 0 " + t + "\n" + "ipnc/boot_launcher 0o755 0 0 " + t +
                  "\n" + "ipnc/i2c_rw 0o755 0 0 " + t + "\n" + "ipnc/muro_test 0o755 0 0 " + t +
                  "\n" + "ipnc/muro_wav 0o755 0 0 " + t + "\n" + "gzip time 0\n");

    testlib::temp_dir unpacked;
    run_ok("tar -xzf " + shell_quote(package()) + " -C " + shell_quote(unpacked.path()));
    for (const auto& name : programs) {
        std::string header = run_ok("readelf -h -l " + shell_quote(unpacked.file("ipnc/" + name)));
        EXPECT_TRUE(std::regex_search(header, std::regex("Class: +ELF32\n"))) << name;
        EXPECT_TRUE(std::regex_search(header, std::regex("Machine: +ARM\n"))) << name;
        EXPECT_EQ(header.find("INTERP"), std::string::npos) << name << " is not static";
        EXPECT_EQ(testlib::slurp(unpacked.file("ipnc/" + name)).find(board_sim::source_dir() + "/"),
                  std::string::npos)
            << name << " names where it was built";
    }
    // Every file but the manifest itself, checked as the note tells.
    EXPECT_EQ(run_ok("cd " + shell_quote(unpacked.path()) + " && sha256sum -c ipnc/MANIFEST"),
              "ipnc/INSTALL: OK\nipnc/muro_test: OK\nipnc/boot_launcher: OK\n"
              "ipnc/muro_wav: OK\nipnc/i2c_rw: OK\n");
    std::string manifest = testlib::slurp(unpacked.file("ipnc/MANIFEST"));
    EXPECT_TRUE(manifest.starts_with("# kavohdfw.bin, source revision " +
                                     git("describe --always --dirty") + "\n"))
        << manifest;
}

TEST(Package, SameBuildGivesTheSameBytes)
{
    testlib::temp_dir out;
    const std::string make = "bash " +
                             shell_quote(board_sim::source_dir() + "/scripts/package.sh") + " " +
                             shell_quote(board_sim::binary_dir()) + " ";
    run_ok(make + shell_quote(out.file("a")));
    run_ok("sleep 1");  // a time that leaked in would differ
    run_ok(make + shell_quote(out.file("b")));
    EXPECT_EQ(testlib::slurp(out.file("a/kavohdfw.bin")),
              testlib::slurp(out.file("b/kavohdfw.bin")));
}

// The launcher on a board with the ARM emulator registered for every ARM
// program, as the board's kernel runs them itself.
board_sim::result boot(const board_sim::board& board, std::vector<std::string> options)
{
    options.insert(options.end(), {"--binfmt", "qemu-arm", "--timeout", "300", "--linger", "200"});
    return board.run(options, {board_sim::program("boot_launcher/boot_launcher")});
}

void put_on_card(const board_sim::board& board, const std::string& name)
{
    board.write("mmc/.keep", "");
    run_ok("cp " + shell_quote(package()) + " " + shell_quote(board.path("mmc/" + name)));
}

// 115 files of 32 MiB, each on one run, as the independent reader sees them.
std::string prepared_files(const testlib::card_image& card)
{
    const char* summary =
        "import json, re, sys\n"
        "d = json.load(sys.stdin)\n"
        "tests = [f for f in d['files'] if re.fullmatch(r'/test\\d+\\.avi', f['path'])]\n"
        "print(len(tests), 'files;', sum(f['size'] == 0x2000000 for f in tests), 'of 32 MiB;',\n"
        "      sum(f['contiguous'] and f['chain_matches_size'] for f in tests), 'on one run;',\n"
        "      len(d['files']) - len(tests), 'others;', len(d['cross_linked']), 'cross-linked')\n";
    return run_ok("python3 " + shell_quote(board_sim::source_dir() + "/scripts/fat_inspect.py") +
                  " " + shell_quote(card.path()) + " | python3 -c " + shell_quote(summary));
}

TEST(PackageDelivery, BoardWithoutToolPreparesTheCardWithThePackagedTool)
{
    board_sim::board board;
    board.write("gio/gio86", "0\n");
    put_on_card(board, "kavohdfw.bin");
    testlib::card_layout layout;
    layout.volume_bytes = 4200ull << 20;  // room for the 115 files
    layout.sectors_per_cluster = 64;
    testlib::card_image card(layout);

    auto r = boot(board, {"--tool", "none", "--card", card.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The launcher's line and the tool's output share the board's output.
    auto at = r.out.find(tool_line);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
    EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << "the launcher's line stands alone";
    std::string tool_out = r.out.erase(at, tool_line.size());
    EXPECT_TRUE(tool_out.starts_with("/dev/mmcblk0p1 open ok:")) << tool_out.substr(0, 200);
    EXPECT_TRUE(tool_out.ends_with("\nsync1\nsync2\nmuro sd end\n")) << tool_out.substr(0, 200);
    EXPECT_EQ(board.log(), "") << "no stand-in ran: no update script, no alert";

    EXPECT_EQ(run_ok("cd " + shell_quote(board.path("opt")) + " && ls -A . ipnc"),
              ".:\nipnc\n\nipnc:\nINSTALL\nMANIFEST\nboot_launcher\ni2c_rw\nmuro_test\nmuro_wav\n");
    EXPECT_EQ(prepared_files(card),
              "115 files; 115 of 32 MiB; 115 on one run; 0 others; 0 cross-linked\n");
    EXPECT_TRUE(testlib::fsck_clean(card));
}

// With muro_test installed (earlier, or by the plain package of the same
// card), the MP package makes the board erase its flash and reboot, and
// nothing else: the MP package stays packed, no update script, no tool.
TEST(PackageDelivery, MpPackageWithToolInstalledFormatsFlashAndReboots)
{
    struct flow {
        const char* how;
        bool installed_before;
        bool plain_package_on_card;
    };
    for (const flow f : {flow{"installed before", true, false},
                         flow{"installed by the card's plain package", false, true}}) {
        SCOPED_TRACE(f.how);
        board_sim::board board;
        board.write("gio/gio86", "0\n");
        board.write("mmc/.keep", "");
        board.write("mp/kavo_fw.bin", "firmware");
        run_ok("tar -czf " + shell_quote(board.path("mmc/kavohdfwMP.bin")) + " -C " +
               shell_quote(board.path("mp")) + " kavo_fw.bin");
        if (f.installed_before)
            run_ok("mkdir " + shell_quote(board.path("opt")) + " && tar -xzf " +
                   shell_quote(package()) + " -C " + shell_quote(board.path("opt")));
        if (f.plain_package_on_card)
            put_on_card(board, "kavohdfw.bin");
        testlib::card_image card(testlib::card_layout{});
        const std::string before = card.digest();

        auto r = boot(board, {"--tool", "none", "--card", card.path()});
        EXPECT_EQ(r.status, 137) << "the reboot ends the launcher\n" << r.err;
        EXPECT_EQ(r.out, ">>> yaffs format....");
        EXPECT_EQ(board.log(), format_log);
        EXPECT_EQ(board.read("gio/gio29"), "1\n");
        EXPECT_EQ(board.read("gio/gio30"), "1\n");
        EXPECT_TRUE(board.exists("opt/ipnc/muro_test"));
        EXPECT_FALSE(board.exists("opt/kavo_fw.bin")) << "MP package left packed";
        EXPECT_EQ(card.digest(), before) << "muro_test did not run";
    }
}

}  // namespace
