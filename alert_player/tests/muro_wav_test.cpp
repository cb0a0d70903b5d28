// The unchanged muro_wav on the simulated board, playing through the real
// aplay into a file, or refusing its argument.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/board_sim.h"

namespace {

std::string muro_wav()
{
    return board_sim::program("alert_player/muro_wav");
}

struct alert_case {
    const char* argument;
    const char* sound;  // the file it must play
    const char* other;  // the file it must not play
    double pause;       // seconds before each play
};

void PrintTo(const alert_case& c, std::ostream* os)
{
    *os << '"' << c.argument << '"';
}

class MuroWavSound : public testing::TestWithParam<alert_case> {};

// Plays until the board is ended after 3 s; a further argument is ignored.
// Timing windows are lower bounds plus generous room for a loaded machine.
TEST_P(MuroWavSound, PlaysItsSoundAfterEachPause)
{
    const alert_case& c = GetParam();
    board_sim::board board;
    board.make_sound("etc/g.wav", 440);
    board.make_sound("etc/bbb.wav", 880);
    auto r = board.run({"--aplay", "real", "--timeout", "3"}, {muro_wav(), c.argument, "x"});
    EXPECT_EQ(r.status, 124) << "plays until it is killed\n" << r.err;

    auto played = board.played();
    ASSERT_GE(played.size(), 2u);
    EXPECT_LE(played.size(), size_t(3 / c.pause) + 1);
    std::string expected = board.sound_samples(c.sound);
    ASSERT_NE(expected, board.sound_samples(c.other));
    for (const auto& sound : played)
        EXPECT_EQ(sound.samples.substr(0, expected.size()), expected);

    // Pause first, then play: the first play comes one pause after start.
    double first = played[0].time - board.start_time();
    EXPECT_GE(first, c.pause - 0.01);
    EXPECT_LT(first, c.pause + 1.5);
    for (size_t i = 1; i < played.size(); ++i) {
        double gap = played[i].time - played[i - 1].time;
        EXPECT_GE(gap, c.pause - 0.01) << "play " << i;
        EXPECT_LT(gap, c.pause + 1.5) << "play " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sounds, MuroWavSound,
                         testing::Values(alert_case{"g", "etc/g.wav", "etc/bbb.wav", 0.5},
                                         alert_case{"b", "etc/bbb.wav", "etc/g.wav", 0.3}),
                         [](const auto& p) { return std::string(p.param.argument); });

TEST(MuroWav, RefusedArgumentsEndAtOnceWithoutPlaying)
{
    const std::vector<std::vector<std::string>> refused = {
        {}, {""}, {"gg"}, {"bb"}, {"g "}, {" b"}, {"G"}, {"B"}, {"bbb"}, {"x", "b"},
    };
    for (const auto& args : refused) {
        board_sim::board board;
        std::vector<std::string> argv{muro_wav()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = board.run({"--timeout", "30"}, argv);
        std::string shown = args.empty() ? "(none)" : "'" + args[0] + "'";
        EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
        EXPECT_EQ(board.log(), "") << shown << ": nothing may be played";
        EXPECT_EQ(r.out, "") << shown;
    }
}

// aplay fails while the sound file is missing; once it is there, the loop,
// still running, plays it.
TEST(MuroWav, MissingSoundFileDoesNotStopTheLoop)
{
    board_sim::board board;
    auto running = std::async(std::launch::async, [&] {
        return board.run({"--aplay", "real", "--timeout", "6"}, {muro_wav(), "b"});
    });
    auto failures = [&] {
        std::string err = board.read("run.err");
        size_t n = 0;
        for (size_t at = err.find("bbb.wav"); at != std::string::npos;
             at = err.find("bbb.wav", at + 1))
            ++n;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (failures() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(failures(), 2u) << board.read("run.err");
    EXPECT_TRUE(board.played().empty());
    board.make_sound("etc/bbb.wav", 880);

    auto r = running.get();
    EXPECT_EQ(r.status, 124);
    auto played = board.played();
    ASSERT_GE(played.size(), 1u) << r.err;
    std::string bbb = board.sound_samples("etc/bbb.wav");
    EXPECT_EQ(played[0].samples.substr(0, bbb.size()), bbb);
}

}  // namespace
