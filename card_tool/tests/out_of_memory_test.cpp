// The unchanged muro_test program on the simulated board (scripts/board_sim.sh)
// under address-space limits (ulimit -v) on a fresh 8 GiB FAT32 card: at
// every limit from the smallest at which the program starts up to the
// smallest at which its run completes, the run either completes with the
// card fsck-clean, or the stand-in aplay is started within a few seconds and
// the card is byte-identical to before. Never an abort, never a silent loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/board_sim.h"
#include "test_support/card_fixture.h"
#include "test_support/card_image.h"

namespace {

using testlib::card_image;
using testlib::card_layout;
using testlib::MiB;

// Runs the program with its address space limited to limit_kib, its output
// in /tmp, and stops it once the stand-in aplay has logged. Prints
// "ended STATUS" when the program ended by itself, "alarm" when aplay was
// started, "silent" when neither happened within 10 seconds.
const std::string LIMITED_RUN = R"sh(
(ulimit -v "$1"; /opt/ipnc/muro_test >/tmp/out 2>/tmp/err & echo $! >/tmp/pid
 wait $!; echo $? >/tmp/status) 2>/dev/null &
i=0
while [ ! -s /tmp/status ] && ! grep -q '^aplay' /.board-sim/board.log && [ $i -lt 200 ]; do
    sleep 0.05; i=$((i + 1))
done
if [ -s /tmp/status ]; then echo "ended $(cat /tmp/status)"
elif grep -q '^aplay' /.board-sim/board.log; then echo alarm
else echo silent; fi
kill -9 "$(cat /tmp/pid)" 2>/dev/null
exit 0
)sh";

enum class outcome { not_started, completed, alarm, fault };

struct limited_run {
    int64_t limit_kib;
    outcome result;
    std::string what;  // the script's verdict and the program's standard error, or the fault
};

// A program that the system could not even load under the limit: the
// loader's exit status 127 before the program printed anything.
bool not_started(const std::string& verdict, const std::string& out)
{
    return verdict == "ended 127" && out.empty();
}

limited_run run_limited(const card_image& card, int64_t limit_kib)
{
    board_sim::board board;
    auto r = board.run({"--card", card.path(), "--tool", board_sim::program("card_tool/muro_test"),
                        "--timeout", "60", "--linger", "0"},
                       {"sh", "-c", LIMITED_RUN, "sh", std::to_string(limit_kib)});
    std::string verdict = r.out.substr(0, r.out.find('\n'));
    const std::string out = board.read("tmp/out"), err = board.read("tmp/err");
    const std::string aplay = "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000\n";
    limited_run run{limit_kib, outcome::fault, verdict + "\n" + err};
    if (not_started(verdict, out))
        run.result = outcome::not_started;
    else if (verdict == "ended 0" && out.ends_with("sync1\nsync2\nmuro sd end\n") && err.empty())
        run.result = outcome::completed;
    else if (verdict == "alarm" && board.log().starts_with(aplay) && err.empty())
        run.result = outcome::alarm;
    return run;
}

// Runs at limits one after another, each on a fresh card: a run that
// sounds the alarm leaves the card as it was, and the next run takes it.
class card_lane {
public:
    explicit card_lane(const card_layout& layout) : layout_(layout) {}

    limited_run run(int64_t limit_kib)
    {
        if (!card_) {
            card_ = std::make_unique<card_image>(layout_);
            fresh_ = card_->digest();
        }
        limited_run run = run_limited(*card_, limit_kib);
        const bool unchanged = card_->digest() == fresh_;
        if (run.result == outcome::alarm && !unchanged)
            run = {limit_kib, outcome::fault, "the alarm sounded but the card was changed"};
        if (run.result == outcome::completed) {
            if (auto clean = testlib::fsck_clean(*card_); !clean)
                run = {limit_kib, outcome::fault, std::string("completed, but ") + clean.message()};
        }
        if (!unchanged)
            card_.reset();
        return run;
    }

private:
    card_layout layout_;
    std::unique_ptr<card_image> card_;
    std::string fresh_;
};

// The smallest limit in (low, high] at which holds(limit), to step
// precision, given that it fails at low and holds at high; all three are
// multiples of step.
int64_t smallest_limit(int64_t low, int64_t high, int64_t step,
                       const std::function<bool(int64_t)>& holds)
{
    while (high - low > step) {
        int64_t middle = low + (high - low) / 2 / step * step;
        (holds(middle) ? high : low) = middle;
    }
    return high;
}

TEST(OutOfMemory, EveryAddressSpaceLimitCompletesTheRunOrSoundsTheAlarm)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP()
        << "the sanitizer's shadow memory needs far more address space than any limit here";
#endif
    if (!board_sim::emulator().empty())
        GTEST_SKIP() << "qemu-user keeps no address-space limit for the emulated program: it "
                        "accepts and drops the program's own, a limit on qemu-arm reaches only "
                        "the emulator, and a smaller emulated address space (-R) has no room "
                        "for ARM's page of kernel helpers; blockdev_test fills the emulated "
                        "address space instead";
    const card_layout layout = testlib::fat32_layout(8192 * MiB, 8);
    card_lane lane(layout), other_lane(layout);

    std::map<int64_t, limited_run> runs;  // every run made, by limit
    auto run_at = [&](int64_t limit_kib) {
        if (!runs.count(limit_kib))
            runs.emplace(limit_kib, lane.run(limit_kib));
        return runs.at(limit_kib).result;
    };
    // From 1 MiB, which no program starts in, to 256 MiB, which the run
    // needs far less than.
    const int64_t floor_kib = 1024, ceiling_kib = 256 * 1024, step_kib = 16;
    ASSERT_EQ(run_at(floor_kib), outcome::not_started) << runs.at(floor_kib).what;
    ASSERT_EQ(run_at(ceiling_kib), outcome::completed) << runs.at(ceiling_kib).what;
    const int64_t starts = smallest_limit(floor_kib, ceiling_kib, step_kib, [&](int64_t kib) {
        return run_at(kib) != outcome::not_started;
    });
    const int64_t completes = smallest_limit(starts, ceiling_kib, step_kib, [&](int64_t kib) {
        return run_at(kib) == outcome::completed;
    });
    std::cout << "the program starts at " << starts << " KiB and completes at " << completes
              << " KiB\n";

    // Every 128 KiB between the two, and every 16 KiB in the first and the
    // last 256 KiB; two runs at a time.
    std::vector<int64_t> limits;
    for (int64_t kib = starts; kib <= completes; kib += 128)
        limits.push_back(kib);
    for (int64_t kib = 0; kib < 256; kib += step_kib)
        limits.insert(limits.end(), {starts + kib, completes - kib});
    std::sort(limits.begin(), limits.end());
    limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
    std::erase_if(limits, [&](int64_t kib) { return runs.count(kib) != 0; });
    for (size_t i = 0; i < limits.size(); i += 2) {
        auto other = std::async(std::launch::async, [&] {
            return i + 1 < limits.size() ? other_lane.run(limits[i + 1]) : limited_run{};
        });
        limited_run first = lane.run(limits[i]);
        runs.emplace(first.limit_kib, first);
        if (limited_run second = other.get(); i + 1 < limits.size())
            runs.emplace(second.limit_kib, second);
    }

    int alarms = 0;
    for (const auto& [kib, run] : runs) {
        if (kib < starts)
            continue;
        EXPECT_TRUE(run.result == outcome::completed || run.result == outcome::alarm)
            << "at " << kib << " KiB: " << run.what;
        alarms += run.result == outcome::alarm;
    }
    std::cout << runs.size() << " runs, " << alarms << " with the alarm\n";
}

}  // namespace
