/*
 * Runs the program on a simulated board through shell commands and checks its output and the card
 * image it leaves. run_muro builds one quoted command line, captures both streams in files of the
 * board and returns them with the exit status; output_matches then compares such text with
 * expected patterns, line by line. inspect turns the JSON of fat_inspect.py into an inspection,
 * which the expect functions hold against FILE_SIZE and the expected paths, next to the answers of
 * fsck and mdir. Failures go to gtest, as assertion results or through EXPECT and ASSERT.
 */
#include "test_support/e2e_run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>

#include "test_support/board_sim.h"
#include "test_support/card_fixture.h"

namespace e2e {

using testlib::card_image;
using testlib::shell_quote;

std::string test_name(int n)
{
    return "test" + std::to_string(n) + ".avi";
}

uint32_t file_clusters(const testlib::card_geometry& v)
{
    // Rounds up, so a partial last cluster counts whole: 32 MiB on clusters of 4096 bytes gives
    // 8192.
    return (FILE_SIZE + v.cluster_bytes - 1) / v.cluster_bytes;
}

testlib::card_layout card_of(int fat_bits, uint64_t volume_bytes, int sectors_per_cluster,
                             bool whole_disk)
{
    testlib::card_layout s;
    s.fat_bits = fat_bits;
    s.volume_bytes = volume_bytes;
    s.sectors_per_cluster = sectors_per_cluster;
    s.mbr = whole_disk;
    s.start_sector = 8192;
    return s;
}

// ---- Text ---------------------------------------------------------------

std::string text(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

int low32(uint64_t offset)
{
    // The inner cast drops the upper half, the outer one reads bit 31 as the sign: 0x80000000
    // gives -2147483648, and 4 GiB + 5 gives 5.
    return static_cast<int32_t>(static_cast<uint32_t>(offset));
}

std::string tail(const std::string& s, size_t n)
{
    return s.size() > n ? s.substr(s.size() - n) : s;
}

std::string first_lines(const std::string& s, size_t n)
{
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t line_end = s.find('\n', end);
        // With fewer than n line ends the whole string is returned, an unterminated last line
        // included.
        if (line_end == std::string::npos)
            return s;
        end = line_end + 1;
    }
    return s.substr(0, end);
}

std::string joined(const lines& all)
{
    std::string out;
    for (const auto& line : all)
        out += line + "\n";
    return out;
}

void append(lines& to, const lines& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

lines split_lines(const std::string& text)
{
    lines all;
    std::istringstream in(text);
    // getline drops the line ends and also yields an unterminated last line, so text with and
    // without a final line end splits alike. output_matches therefore looks at the last character
    // itself.
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

bool line_matches(const std::string& actual, const std::string& pattern)
{
    size_t a = 0, p = 0;
    while (p < pattern.size()) {
        // The number takes every digit it meets and gives none back, so a pattern with a digit
        // right after ANY_NUMBER cannot match. "at " followed by ANY_NUMBER accepts "at 7" and "at
        // -12".
        if (pattern.compare(p, ANY_NUMBER.size(), ANY_NUMBER) == 0) {
            size_t digits = a + (a < actual.size() && actual[a] == '-');
            size_t end = digits;
            while (end < actual.size() && isdigit(static_cast<unsigned char>(actual[end])))
                ++end;
            // A lone minus sign, or no digit at all, is not a number.
            if (end == digits)
                return false;
            a = end;
            p += ANY_NUMBER.size();
        } else if (a < actual.size() && actual[a] == pattern[p]) {
            ++a;
            ++p;
        } else {
            return false;
        }
    }
    return a == actual.size();
}

testing::AssertionResult output_matches(const std::string& out, const lines& expected)
{
    const lines got = split_lines(out);
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        const std::string actual = i < got.size() ? got[i] : "<end of output>";
        const std::string wanted = i < expected.size() ? expected[i] : "<end of output>";
        // The length tests come first: the placeholder for a missing line must not match a real
        // line with the same text.
        if (i >= got.size() || i >= expected.size() || !line_matches(actual, wanted))
            return testing::AssertionFailure()
                   << "line " << i + 1 << " differs\n  expected: " << wanted
                   << "\n  got:      " << actual;
    }
    if (!out.empty() && out.back() != '\n')
        return testing::AssertionFailure() << "the output does not end with a line end";
    return testing::AssertionSuccess();
}

// ---- Running the program on the simulated board -------------------------

program this_build()
{
    return {board_sim::program("card_tool/muro_test"), board_sim::emulator()};
}

bool host_has(const char* path)
{
    return access(path, F_OK) == 0;
}

namespace {

std::string sim_options(const card_image* card, slot where, const program& p)
{
    std::string options = " --timeout 300";
    if (!p.emulator.empty())
        options += " --emulator " + shell_quote(p.emulator);
    // With a null card, or with slot::none, neither card option is added.
    if (card && where == slot::partition)
        options += " --card " + shell_quote(card->path());
    if (card && where == slot::whole_card)
        options += " --whole-card " + shell_quote(card->path());
    return options;
}

}  // namespace

muro_run run_muro(const card_image* card, slot where, const program& p,
                  const std::vector<std::string>& args)
{
    board_sim::board board;
    // Taken before the run and compared after it, instead of demanding absence, so the check also
    // works on a host that has such a device itself.
    const bool had_partition = host_has("/dev/mmcblk0p1"), had_disk = host_has("/dev/mmcblk0");
    std::string command = shell_quote(board_sim::source_dir() + "/scripts/board_sim.sh") +
                          " --sim " + shell_quote(board.dir()) + sim_options(card, where, p) +
                          " -- " + shell_quote(p.binary);
    for (const auto& arg : args)
        command += " " + shell_quote(arg);
    command +=
        " >" + shell_quote(board.path("run.out")) + " 2>" + shell_quote(board.path("run.err"));
    // Braced initialisers are evaluated in order, so the command has ended before its two output
    // files are read.
    muro_run r{testlib::run(command).status, board.read("run.out"), board.read("run.err")};
    EXPECT_EQ(host_has("/dev/mmcblk0p1"), had_partition) << "the sandbox reached the host's /dev";
    EXPECT_EQ(host_has("/dev/mmcblk0"), had_disk) << "the sandbox reached the host's /dev";
    return r;
}

// ---- The card as scripts/fat_inspect.py finds it -------------------------

inspection inspect(const card_image& card)
{
    // The JSON document turned into one line per file, for easy reading here.
    const char* flatten =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "print(d['fat_bits'], int(d['fat_copies_equal']), len(d['cross_linked']))\n"
        "for f in d['files']:\n"
        "    print(f['path'], int(f['dir']), f['size'], f['first_cluster'], f['clusters'],\n"
        "          int(f['contiguous']), int(f['chain_matches_size']), sep='\\t')\n";
    // A pipeline's status is that of its last command, so a failing fat_inspect.py shows up here
    // when json.load gets no valid document.
    auto r = testlib::run(
        "python3 " + shell_quote(board_sim::source_dir() + "/scripts/fat_inspect.py") + " " +
        shell_quote(card.path()) + " --offset " + std::to_string(card.volume_offset()) +
        " | python3 -c " + shell_quote(flatten));
    inspection result;
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    int copies_equal = 0;
    in >> result.fat_bits >> copies_equal >> result.cross_linked;
    result.copies_equal = copies_equal != 0;
    std::string line;
    // Takes the rest of the first line; otherwise the loop below would start with an empty
    // remainder and record a file with an empty path.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string path;
        // A path may hold spaces, so it is read up to the tab; the numbers after it are split at
        // white space.
        std::getline(fields, path, '\t');
        inspected_file f{};
        int dir, contiguous, matches;
        fields >> dir >> f.size >> f.first_cluster >> f.clusters >> contiguous >> matches;
        f.dir = dir;
        f.contiguous = contiguous;
        f.chain_matches_size = matches;
        result.files[path] = f;
    }
    return result;
}

void expect_prepared(const inspection& card, const std::string& path)
{
    auto it = card.files.find(path);
    // ASSERT leaves the function on failure, so the iterator is not dereferenced below when it is
    // the end of the map.
    ASSERT_NE(it, card.files.end()) << path << " is missing";
    const inspected_file& f = it->second;
    EXPECT_FALSE(f.dir) << path;
    EXPECT_EQ(f.size, FILE_SIZE) << path;
    EXPECT_TRUE(f.contiguous) << path;
    EXPECT_TRUE(f.chain_matches_size) << path;
}

void expect_sound_volume(const card_image& card, const inspection& seen)
{
    EXPECT_TRUE(seen.copies_equal);
    EXPECT_EQ(seen.cross_linked, 0);
    EXPECT_TRUE(testlib::fsck_clean(card));
}

void expect_listed_by_mdir(const card_image& card)
{
    auto r = card.mtools("mdir", "::/");
    ASSERT_EQ(r.status, 0) << r.output;
    std::set<std::string> listed;  // last word of every line that shows the size
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        // 33554432 is FILE_SIZE, so a file listed with another size counts as not listed. A match
        // also proves that w is not empty, which back() needs.
        if (std::find(w.begin(), w.end(), "33554432") != w.end())
            listed.insert(w.back());
    }
    for (int n = 0; n < FILE_COUNT; ++n)
        EXPECT_TRUE(listed.count(test_name(n))) << test_name(n) << " not listed by mdir";
}

}  // namespace e2e
