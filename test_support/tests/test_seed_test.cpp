// The seed of random tests: fixed unless MURO_TEST_SEED gives another,
// always printed, and a value that is no seed stops the test rather than
// quietly running another sequence.
#include "test_support/test_seed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets MURO_TEST_SEED (or unsets it) for one test and puts it back after.
class seed_variable {
public:
    explicit seed_variable(const char* value)
    {
        if (const char* old = std::getenv(NAME))
            saved_ = old;
        if (value)
            setenv(NAME, value, 1);
        else
            unsetenv(NAME);
    }
    ~seed_variable()
    {
        if (saved_)
            setenv(NAME, saved_->c_str(), 1);
        else
            unsetenv(NAME);
    }
    seed_variable(const seed_variable&) = delete;
    seed_variable& operator=(const seed_variable&) = delete;

private:
    static constexpr const char* NAME = "MURO_TEST_SEED";
    std::optional<std::string> saved_;
};

struct seed_case {
    const char* variable;  // null: unset
    unsigned fixed, expected;
};

const seed_case SEED_CASES[] = {
    {nullptr, 1, 1}, {nullptr, 7001, 7001},          {"", 5, 5},
    {"42", 1, 42},   {"4294967295", 1, 4294967295U}, {"0", 9, 0},
};

TEST(TestSeed, FixedUnlessTheVariableGivesAnotherAndAlwaysPrinted)
{
    for (const seed_case& c : SEED_CASES) {
        seed_variable set(c.variable);
        testing::internal::CaptureStdout();
        const unsigned seed = testlib::test_seed("cache", c.fixed);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string shown = c.variable ? c.variable : "(unset)";
        EXPECT_EQ(seed, c.expected) << "MURO_TEST_SEED=" << shown;
        EXPECT_EQ(printed, "cache: seed " + std::to_string(c.expected) +
                               " (MURO_TEST_SEED=" + std::to_string(c.expected) + " repeats it)\n")
            << "MURO_TEST_SEED=" << shown;
    }
}

TEST(TestSeed, AValueThatIsNoSeedStopsTheTest)
{
    for (const char* bad : {"abc", "12x", "-1", "4294967296", " 3"}) {
        seed_variable set(bad);
        EXPECT_DEATH(testlib::test_seed("cache"), "not a seed") << "MURO_TEST_SEED=" << bad;
    }
}

}  // namespace
