// After a power cut during the commit the board boots again and runs the
// preparation on the same card: that second run must find the card marked,
// put it right, and end as an uncut run ends: the 115 test files, every
// user file unchanged, nothing leaked, the free count right, fsck.fat clean.
// Cuts at every phase boundary and inside each phase (half of its writes, in
// the commit's order, and a random half).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "card_tool/blockdev.h"
#include "card_tool/card.h"
#include "card_tool/commit.h"
#include "card_tool/prepare.h"
#include "fat/fat.h"
#include "test_support/card_fixture.h"
#include "test_support/card_image.h"
#include "test_support/e2e_run.h"
#include "test_support/files.h"
#include "test_support/output.h"
#include "test_support/test_seed.h"

namespace {

using testlib::card_image;
using testlib::card_layout;

constexpr uint64_t MiB = 1ull << 20;

struct write_step {
    int64_t offset;
    std::vector<uint8_t> bytes;
};
// The commit as phases: the writes between two flushes.
using phase_writes = std::vector<write_step>;

std::vector<phase_writes> recorded_phases()
{
    std::vector<phase_writes> phases(1);
    for (const commit_call& c : blockdev_commit_calls(blockdev_queue())) {
        if (c.flush)
            phases.emplace_back();
        else
            phases.back().push_back({c.offset, c.bytes});
    }
    phases.pop_back();  // after the last flush: nothing
    return phases;
}

// Emulated and sanitized builds leave out the cuts after the first half
// of a phase in the commit's order.
bool slow_build()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    const char* emulator = std::getenv("MURO_EMULATOR");
    return emulator && *emulator;
#endif
}

struct user_file {
    std::string path;
    std::vector<uint8_t> bytes;
};

struct card_case {
    const char* name;
    card_layout layout;
    bool whole_set;  // room for every test file
};

std::vector<user_file> put_user_files(const card_image& card)
{
    std::vector<user_file> files = {
        {"/notes.txt", testlib::pattern_bytes(5000, 1)},
        {"/photos/holiday_picture_number_one.jpg", testlib::pattern_bytes(70000, 2)},
    };
    card.make_dir("/photos");
    for (const user_file& f : files)
        card.put_file(f.path, f.bytes);
    return files;
}

// The first run up to its commit, queued in memory and not written.
void first_run_queued(const card_image& card)
{
    alloc_cursor = 3;
    bool reached = false;
    testlib::stdout_of([&] { reached = prepare_until_commit(card.path().c_str()); });
    ASSERT_TRUE(reached);
}

std::string second_run(const card_image& card)
{
    alloc_cursor = 3;
    return testlib::stdout_of([&] {
        if (prepare_until_commit(card.path().c_str()))
            card_close();
    });
}

// What a listing shows of the root: every name with its size, in name
// order (a set torn by the cut is made again elsewhere).
std::string root_listing(const card_image& card)
{
    std::istringstream in(card.mtools("mdir", "-a ::/").output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line + "\n";
    return sorted;
}

void expect_as_uncut(const card_image& card, const std::string& uncut,
                     const std::vector<user_file>& users)
{
    EXPECT_TRUE(testlib::fsck_clean(card));
    EXPECT_EQ(root_listing(card), uncut);
    for (const user_file& f : users)
        EXPECT_EQ(card.get_file(f.path), f.bytes) << f.path;
}

// A power cut: the phases before it landed whole, then some writes of the
// one under way.
struct cut {
    size_t phase;
    std::vector<size_t> landed;
    std::string what;
};

// The cuts of a commit: before each phase, after the first half of its
// writes in the commit's order (left out in the slow builds), and after a
// random half.
std::vector<cut> cuts_of(const std::vector<phase_writes>& phases, std::mt19937& rng)
{
    std::vector<cut> cuts;
    for (size_t p = 0; p < phases.size(); ++p) {
        size_t n = phases[p].size();
        std::vector<size_t> all(n);
        for (size_t k = 0; k < n; ++k)
            all[k] = k;
        cuts.push_back({p, {}, "before phase " + std::to_string(p)});
        std::vector<size_t> half(all.begin(), all.begin() + static_cast<long>(n / 2));
        if (!slow_build())
            cuts.push_back({p, half, "first half of phase " + std::to_string(p)});
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(n / 2);
        cuts.push_back({p, all, "a random half of phase " + std::to_string(p)});
    }
    return cuts;
}

void lay_cut(const card_image& card, const std::vector<phase_writes>& phases, const cut& k)
{
    for (size_t p = 0; p < k.phase; ++p)
        for (const write_step& w : phases[p])
            card.write_bytes(static_cast<uint64_t>(w.offset), w.bytes);
    for (size_t i : k.landed)
        card.write_bytes(static_cast<uint64_t>(phases[k.phase][i].offset),
                         phases[k.phase][i].bytes);
}

// The commit of a run on `card`, recorded and not written.
std::vector<phase_writes> commit_of(const card_image& card)
{
    first_run_queued(card);
    std::vector<phase_writes> phases = recorded_phases();
    EXPECT_EQ(blockdev_close(0), 1);
    return phases;
}

class RerunAfterCut : public testing::TestWithParam<card_case> {
protected:
    // The card as the user had it, and its root as an uncut run leaves it.
    void SetUp() override
    {
        const card_case& c = GetParam();
        card_image original(c.layout);
        users = put_user_files(original);
        before = dir.file("before.img");
        testlib::copy_sparse(original.path(), 0, c.layout.volume_bytes, before);
        std::unique_ptr<card_image> card = fresh();
        second_run(*card);
        ASSERT_TRUE(testlib::fsck_clean(*card));
        uncut = root_listing(*card);
        if (c.whole_set) {
            for (int n = 0; n < PREPARED_FILE_COUNT; ++n)
                EXPECT_EQ(card->get_file("/test" + std::to_string(n) + ".avi").size(),
                          PREPARED_FILE_SIZE);
        }
    }

    // A new card holding what the user's card held before the first run.
    std::unique_ptr<card_image> fresh() const
    {
        auto card = std::make_unique<card_image>(GetParam().layout);
        testlib::copy_sparse(before, 0, GetParam().layout.volume_bytes, card->path());
        return card;
    }

    testlib::temp_dir dir;
    std::vector<user_file> users;
    std::string before;
    std::string uncut;
};

TEST_P(RerunAfterCut, EndsAsAnUncutRunEnds)
{
    std::vector<phase_writes> phases = commit_of(*fresh());
    ASSERT_GE(phases.size(), 3u) << "the mark, the run's phases, the clearing";
    std::mt19937 rng(testlib::test_seed("RerunAfterCut", 1));
    for (const cut& k : cuts_of(phases, rng)) {
        SCOPED_TRACE(std::string(GetParam().name) + ": cut " + k.what);
        std::unique_ptr<card_image> card = fresh();
        lay_cut(*card, phases, k);
        std::string out = second_run(*card);
        if (k.phase > 0) {
            EXPECT_NE(out.find("Card recovered after an unfinished run: "), std::string::npos);
        }
        expect_as_uncut(*card, uncut, users);
    }
}

// The run after a cut is cut too, its recovery's writes included: the run
// after that finds the card still marked, and it ends as an uncut run ends.
TEST_P(RerunAfterCut, ACutDuringTheRecoveryIsPutRightByTheNextRun)
{
    std::vector<phase_writes> first = commit_of(*fresh());
    ASSERT_GE(first.size(), 3u);
    // The first run cut after its allocate phase: its runs all lost.
    const cut first_cut{2, {}, "after the allocate phase"};
    std::vector<phase_writes> second;
    {
        std::unique_ptr<card_image> card = fresh();
        lay_cut(*card, first, first_cut);
        second = commit_of(*card);
    }
    ASSERT_GE(second.size(), 3u) << "the recovery's writes, the run's phases, the clearing";
    std::mt19937 rng(testlib::test_seed("RerunAfterCut recovery", 1));
    for (const cut& k : cuts_of(second, rng)) {
        SCOPED_TRACE(std::string(GetParam().name) + ": second run cut " + k.what);
        std::unique_ptr<card_image> card = fresh();
        lay_cut(*card, first, first_cut);
        lay_cut(*card, second, k);
        std::string out = second_run(*card);
        EXPECT_NE(out.find("Card recovered after an unfinished run: "), std::string::npos) << out;
        expect_as_uncut(*card, uncut, users);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, RerunAfterCut,
    testing::Values(card_case{"fat16", e2e::card_of(16, 1024 * MiB, 64), false},
                    // Room for one set of test files and a third of another.
                    card_case{"fat32_small", e2e::card_of(32, 5000 * MiB, 64), true}),
    [](const testing::TestParamInfo<card_case>& p) { return std::string(p.param.name); });

}  // namespace
