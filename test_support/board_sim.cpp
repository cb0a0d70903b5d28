/*
 * Gives each board a temporary folder, runs programs against it through a shell script and reads
 * the outcome back from files there. command() builds one quoted shell line that sends output to
 * run.out and run.err; run() executes it and returns both files with the exit status. A later run
 * on the same board replaces those two files. Timing comes from board.times and from the
 * modification times of the recordings in home. The script, build and emulator locations are taken
 * from environment variables.
 */
#include "test_support/board_sim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support/card_image.h"

namespace board_sim {

namespace fs = std::filesystem;

namespace {

// An unset variable gives an empty string, as building a std::string from a null pointer is
// undefined. An unset emulator therefore means that no --emulator option is passed.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Every word gets a leading space, so the result can be appended straight after the program path
// or another quoted list.
std::string quoted(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& word : words)
        line += " " + testlib::shell_quote(word);
    return line;
}

}  // namespace

std::string source_dir()
{
    return env("MURO_SOURCE_DIR");
}
std::string binary_dir()
{
    return env("MURO_BINARY_DIR");
}
std::string emulator()
{
    return env("MURO_EMULATOR");
}
std::string program(const std::string& relative)
{
    return binary_dir() + "/" + relative;
}

board::board()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char templ[] = "/tmp/muro-board-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
}

board::~board()
{
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
    // just leaves the folder behind.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string board::path(const std::string& relative) const
{
    return dir_ + "/" + relative;
}

void board::write(const std::string& relative, const std::string& content) const
{
    fs::path file = path(relative);
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before a program is started.
    std::ofstream(file, std::ios::binary) << content;
}

std::string board::read(const std::string& relative) const
{
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool board::exists(const std::string& relative) const
{
    return fs::exists(path(relative));
}

// Splits each line at its first space: "12.5 start x" gives time 12.5 and text "start x". Lines
// without a space are skipped, and std::stod throws if the first word is not a number.
std::vector<timed_line> board::times() const
{
    std::vector<timed_line> lines;
    std::istringstream in(read("board.times"));
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        if (space != std::string::npos)
            lines.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
    }
    return lines;
}

double board::start_time() const
{
    for (const auto& line : times())
        if (line.text.starts_with("start "))
            return line.time;
    throw std::runtime_error("the program was not started");
}

// 0.05 s at 8000 samples a second is 400 samples, or 800 bytes of data.
void board::make_sound(const std::string& relative, int hertz) const
{
    fs::create_directories(fs::path(path(relative)).parent_path());
    auto r =
        testlib::run("sox -n -r 8000 -b 16 -c 1 -e signed " + testlib::shell_quote(path(relative)) +
                     " synth 0.05 sine " + std::to_string(hertz));
    if (r.status != 0)
        throw std::runtime_error("sox failed: " + r.output);
}

std::string board::sound_samples(const std::string& relative) const
{
    // The chunks after the RIFF header: 4-byte id, 4-byte little-endian size.
    std::string wav = read(relative);
    for (size_t at = 12; at + 8 <= wav.size();) {
        size_t size = 0;
        // Runs from the highest byte down, so the bytes 20 03 00 00 (hex) give 0x320, which is
        // 800.
        for (int i = 3; i >= 0; --i)
            size = size * 256 + static_cast<unsigned char>(wav[at + 4 + i]);
        if (wav.compare(at, 4, "data") == 0)
            return wav.substr(at + 8, size);
        // RIFF chunks are padded to an even length: one of size 5 takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no sound data in " + relative);
}

std::vector<played_sound> board::played() const
{
    std::vector<std::string> names;
    // directory_iterator would throw on a missing folder; here it simply means that nothing was
    // played.
    if (!exists("home"))
        return {};
    for (const auto& entry : fs::directory_iterator(path("home")))
        if (entry.path().filename().string().starts_with("played.raw"))
            names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the sort by name is what puts the entries in play order.
    std::sort(names.begin(), names.end());  // played.raw, played.raw.0001, ...
    std::vector<played_sound> sounds;
    for (const auto& name : names) {
        struct stat status;
        if (stat(path("home/" + name).c_str(), &status) != 0)
            throw std::runtime_error("cannot stat " + name);
        sounds.push_back({double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9,
                          read("home/" + name)});
    }
    return sounds;
}

std::string board::command(const std::vector<std::string>& options,
                           const std::vector<std::string>& argv) const
{
    std::vector<std::string> sim_options{"--sim", dir_};
    if (!emulator().empty())
        sim_options.insert(sim_options.end(), {"--emulator", emulator()});
    sim_options.insert(sim_options.end(), options.begin(), options.end());
    // Ends the simulator's options, so options in argv go to the program.
    sim_options.push_back("--");
    // Braces, so that redirections added by the caller do not override these.
    return "{ " + testlib::shell_quote(source_dir() + "/scripts/board_sim.sh") +
           quoted(sim_options) + quoted(argv) + " >" + testlib::shell_quote(path("run.out")) +
           " 2>" + testlib::shell_quote(path("run.err")) + "; }";
}

result board::run(const std::vector<std::string>& options,
                  const std::vector<std::string>& argv) const
{
    int status = testlib::run(command(options, argv)).status;
    return {status, read("run.out"), read("run.err")};
}

}  // namespace board_sim
