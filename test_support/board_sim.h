// Runs programs on the simulated board (scripts/board_sim.sh) from tests:
// one simulation folder per board, removed with it.
#pragma once
#include <string>
#include <vector>

namespace board_sim {

// Locations handed to every test by the build.
std::string source_dir();
std::string binary_dir();
// Emulator for the build's programs (qemu-arm in the ARM build), else empty.
std::string emulator();
// Path of a program of the build, e.g. "alert_player/muro_wav".
std::string program(const std::string& relative);

struct result {
    int status;       // exit status of the simulator (the program's, 124 on timeout)
    std::string out;  // the program's standard output
    std::string err;
};

struct played_sound {
    double time;          // when it was written, seconds since the epoch
    std::string samples;  // raw samples as the sound device got them
};

struct timed_line {
    double time;  // seconds since the epoch
    std::string text;
};

class board {
public:
    board();
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& relative) const;
    // Writes a file of the simulation folder, making its folders.
    void write(const std::string& relative, const std::string& content) const;
    // Contents of a file of the simulation folder; empty when it is missing.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    std::string log() const { return read("board.log"); }
    std::vector<timed_line> times() const;
    // Time of the "start" line of board.times: when the program was started.
    double start_time() const;

    // Makes a short 8 kHz 16-bit mono sine tone as a WAV file (with sox).
    void make_sound(const std::string& relative, int hertz) const;
    // The samples of a WAV file of the simulation folder.
    std::string sound_samples(const std::string& relative) const;
    // What the real aplay played (--aplay real), one entry per play, in order.
    std::vector<played_sound> played() const;

    // Shell command that runs argv on the board with the given simulator
    // options (the build's emulator is added), its output going to files.
    std::string command(const std::vector<std::string>& options,
                        const std::vector<std::string>& argv) const;
    // Runs that command and waits for it.
    result run(const std::vector<std::string>& options, const std::vector<std::string>& argv) const;

private:
    std::string dir_;
};

}  // namespace board_sim
