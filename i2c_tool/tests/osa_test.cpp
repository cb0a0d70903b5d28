// The OS abstraction layer. nanosleep, gettimeofday and the mutex attribute
// and init calls are reached through link-time wrappers (--wrap), which pass
// through to the C library unless a test arms them.
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "i2c_tool/osa.h"
#include "i2c_tool/osa_mutex.h"

namespace {

// Shared between the nanosleep wrapper and the OsaWait tests. While armed, the wrapper does not
// sleep: it stores the request and returns the preset result. An empty requested means no call was
// made, which differs from a call asking for zero time.
struct SleepSeam {
    bool armed = false;
    std::optional<timespec> requested;
    int result = 0;
} sleepSeam;

// While armed, the gettimeofday wrapper hands out this fixed time and result, so the expected
// milliseconds can be exact.
struct ClockSeam {
    bool armed = false;
    timeval now{};
    int result = 0;
} clockSeam;

struct MutexSeam {
    bool armed = false;
    int attrInitResult = 0;
    int mutexInitResult = 0;
    // These pointers are only compared with each other, never followed, so it does not matter that
    // the attribute object may be gone by then.
    const pthread_mutexattr_t* initialisedAttr = nullptr;
    std::vector<const pthread_mutexattr_t*> destroyedAttrs;
} mutexSeam;

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" {

int __real_nanosleep(const timespec* request, timespec* remaining);
int __real_gettimeofday(timeval* now, void* zone);
int __real_pthread_mutexattr_init(pthread_mutexattr_t* attr);
int __real_pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int __real_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int __wrap_nanosleep(const timespec* request, timespec* remaining);
int __wrap_gettimeofday(timeval* now, void* zone);
int __wrap_pthread_mutexattr_init(pthread_mutexattr_t* attr);
int __wrap_pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);

int __wrap_nanosleep(const timespec* request, timespec* remaining)
{
    // Unarmed calls must still work, because other code linked into this program can reach the
    // same wrapper.
    if (!sleepSeam.armed)
        return __real_nanosleep(request, remaining);
    sleepSeam.requested = *request;
    return sleepSeam.result;
}

int __wrap_gettimeofday(timeval* now, void* zone)
{
    if (!clockSeam.armed)
        return __real_gettimeofday(now, zone);
    *now = clockSeam.now;
    return clockSeam.result;
}

// The real calls run, so the objects are valid; only the results are forged.
int __wrap_pthread_mutexattr_init(pthread_mutexattr_t* attr)
{
    // The result of the real call is dropped when armed, so a test can forge a failure while the
    // attribute object stays usable and can be destroyed properly.
    const int result = __real_pthread_mutexattr_init(attr);
    if (!mutexSeam.armed)
        return result;
    mutexSeam.initialisedAttr = attr;
    return mutexSeam.attrInitResult;
}

int __wrap_pthread_mutexattr_destroy(pthread_mutexattr_t* attr)
{
    // Only the address is recorded; the real destroy still runs and its result is returned, so
    // destruction cannot be forged.
    if (mutexSeam.armed)
        mutexSeam.destroyedAttrs.push_back(attr);
    return __real_pthread_mutexattr_destroy(attr);
}

int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    const int result = __real_pthread_mutex_init(mutex, attr);
    return mutexSeam.armed ? mutexSeam.mutexInitResult : result;
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Standard error of the test process, collected in a temporary file.
class StderrCapture {
public:
    // The swap is made on descriptor 2, so it also catches text that does not go through the
    // stderr stream. The old target is duplicated first to make it restorable.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2))
    {
        // Text already buffered belongs to the old target; without this flush it would end up in
        // the capture.
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns what was collected. Later output goes to the original standard
    // error again, while a second call rereads the same file and gives the same text.
    std::string text()
    {
        restore();
        std::string result;
        // The duplicated descriptor shares its file offset with file_, so after writing the
        // position is at the end of the text.
        std::rewind(file_);
        // An int keeps EOF apart from a byte of value 0xff.
        for (int c; (c = std::fgetc(file_)) != EOF;)
            result += static_cast<char>(c);
        return result;
    }

private:
    // Runs from both text() and the destructor. Setting saved_ to -1 makes the second call do
    // nothing, so the descriptor is closed once.
    void restore()
    {
        if (saved_ < 0)
            return;
        // Must come before dup2, or buffered text would miss the temporary file and appear on the
        // real standard error.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// Replaces each run of digits directly after a '|' with a single N, so "OSA_init|87)" becomes
// "OSA_init|N)". Other digits stay, which keeps the status value in a report comparable while the
// reporting source line may move.
std::string withoutLineNumbers(const std::string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        // The bound is checked before text[i + 1] is read, and the cast is needed because isdigit
        // is undefined for negative char values.
        if (text[i] == '|' && i + 1 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
                ++i;
            result += 'N';
        }
    }
    return result;
}

// Runs first in file order: nothing before it called OSA_init.
TEST(OsaLock, PrintfLockWorksWithoutInit)
{
    // The first trylock proves that the lock is really held, the second that the unlock released
    // it. The last unlock leaves the global lock free for later tests.
    ASSERT_EQ(OSA_mutexLock(&gOSA_printfLock), 0);
    EXPECT_EQ(pthread_mutex_trylock(&gOSA_printfLock), EBUSY);
    EXPECT_EQ(OSA_mutexUnlock(&gOSA_printfLock), 0);
    ASSERT_EQ(pthread_mutex_trylock(&gOSA_printfLock), 0);
    pthread_mutex_unlock(&gOSA_printfLock);
}

struct HexCase {
    const char* text;
    int value;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const HexCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class OsaXstrtoi : public testing::TestWithParam<HexCase> {};

TEST_P(OsaXstrtoi, ReadsEveryCharacterAsAHexDigit)
{
    EXPECT_EQ(xstrtoi(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// A character that is no hex digit counts as 0 but still shifts: "12 " goes from 0x12 to 0x120,
// and the x of "0x50" adds nothing. Only the low 32 bits remain, so the leading 1 of "100000000"
// is lost and "ffffffff" reads as -1.
INSTANTIATE_TEST_SUITE_P(Cases, OsaXstrtoi,
                         testing::Values(HexCase{"", 0}, HexCase{"ff", 255}, HexCase{"FF", 255},
                                         HexCase{"aB", 0xab}, HexCase{"0x50", 0x50},
                                         HexCase{"zz", 0}, HexCase{"-5", 5}, HexCase{"12 ", 0x120},
                                         HexCase{"100000000", 0}, HexCase{"123456789", 0x23456789},
                                         HexCase{"7fffffff", INT_MAX}, HexCase{"ffffffff", -1},
                                         HexCase{"80000000", INT_MIN}));

struct SleepCase {
    std::uint32_t msecs;
    time_t seconds;
    long nanoseconds;
};

void PrintTo(const SleepCase& c, std::ostream* os)
{
    *os << c.msecs << " ms";
}

class OsaWait : public testing::TestWithParam<SleepCase> {
protected:
    // Arming also clears the last request, so a test cannot pass on a value left by the one
    // before.
    void SetUp() override { sleepSeam = {true, std::nullopt, 0}; }
    void TearDown() override { sleepSeam = {}; }
};

TEST_P(OsaWait, OneNanosleepOfSecondsAndNanoseconds)
{
    ASSERT_EQ(OSA_waitMsecs(GetParam().msecs), 0);
    ASSERT_TRUE(sleepSeam.requested.has_value());
    EXPECT_EQ(sleepSeam.requested->tv_sec, GetParam().seconds);
    EXPECT_EQ(sleepSeam.requested->tv_nsec, GetParam().nanoseconds);
}

// The largest case is 4294967295 ms, which splits into 4294967 s and 295 ms, or 295000000 ns;
// multiplying in 32 bits before the split would spoil it.
INSTANTIATE_TEST_SUITE_P(Cases, OsaWait,
                         testing::Values(SleepCase{1500, 1, 500000000}, SleepCase{0, 0, 0},
                                         SleepCase{999, 0, 999000000}, SleepCase{1000, 1, 0},
                                         SleepCase{UINT32_MAX, 4294967, 295000000}));

// A TEST_F on this fixture has no parameter, so GetParam() must not be called here; SetUp avoids
// it too.
TEST_F(OsaWait, InterruptedSleepIsReported)
{
    sleepSeam.result = -1;
    EXPECT_EQ(OSA_waitMsecs(20), -1);
}

struct ClockCase {
    time_t seconds;
    suseconds_t microseconds;
    std::uint32_t msecs;
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.seconds << " s " << c.microseconds << " us";
}

class OsaClock : public testing::TestWithParam<ClockCase> {
protected:
    // There is no SetUp, so each test arms the clock itself.
    void TearDown() override { clockSeam = {}; }
};

// Microseconds are cut off, not rounded: 1 s and 999 us give 1000 ms. In the wrapping case
// 4294968001 ms less 4294967296 leaves 705.
TEST_P(OsaClock, MillisecondsIn32Bits)
{
    clockSeam = {true, {GetParam().seconds, GetParam().microseconds}, 0};
    EXPECT_EQ(OSA_getCurTimeInMsec(), GetParam().msecs);
}

// 4294968 s is just past 2^32 ms: the count wraps.
INSTANTIATE_TEST_SUITE_P(Cases, OsaClock,
                         testing::Values(ClockCase{0, 0, 0}, ClockCase{1, 999, 1000},
                                         ClockCase{1, 999999, 1999},
                                         ClockCase{4294967, 295999, UINT32_MAX},
                                         ClockCase{4294968, 1500, 705}));

TEST_F(OsaClock, UnreadableClockGivesZero)
{
    // The time is set to 5 s, so a zero can only come from the failed result and not from the
    // clock value.
    clockSeam = {true, {5, 0}, -1};
    EXPECT_EQ(OSA_getCurTimeInMsec(), 0u);
}

struct CreateCase {
    int attrInitResult;
    int mutexInitResult;
    int status;
};

void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << "attribute init " << c.attrInitResult << ", mutex init " << c.mutexInitResult;
}

// SetUp reads GetParam(), so this fixture suits TEST_P only.
class OsaMutexCreate : public testing::TestWithParam<CreateCase> {
protected:
    void SetUp() override
    {
        // Assigning a fresh object also empties destroyedAttrs, on which the count of one in the
        // test depends.
        mutexSeam = {};
        mutexSeam.armed = true;
        mutexSeam.attrInitResult = GetParam().attrInitResult;
        mutexSeam.mutexInitResult = GetParam().mutexInitResult;
    }
    void TearDown() override { mutexSeam = {}; }
};

// The 12 and 3 case has no bit in common, so 15 appears only when both results reach the status.
// The mutex is deleted even after a forged failure, since the real init has run on it.
TEST_P(OsaMutexCreate, ReportsAndStillDestroysTheAttributes)
{
    pthread_mutex_t mutex;
    StderrCapture err;
    EXPECT_EQ(OSA_mutexCreate(&mutex), GetParam().status);
    const std::string report = err.text();
    if (GetParam().status == 0)
        EXPECT_EQ(report, "");
    else
        EXPECT_EQ(withoutLineNumbers(report),
                  " ERROR  (osa_mutex|OSA_mutexCreate|N): OSA_mutexCreate() = " +
                      std::to_string(GetParam().status) + " \r\n");
    // Exactly one entry rules out both a forgotten and a repeated destroy.
    ASSERT_EQ(mutexSeam.destroyedAttrs.size(), 1u);
    EXPECT_EQ(mutexSeam.destroyedAttrs[0], mutexSeam.initialisedAttr);
    OSA_mutexDelete(&mutex);
}

// The status is both results ORed together.
INSTANTIATE_TEST_SUITE_P(Cases, OsaMutexCreate,
                         testing::Values(CreateCase{0, 0, 0}, CreateCase{ENOMEM, 0, ENOMEM},
                                         CreateCase{0, EAGAIN, EAGAIN}, CreateCase{12, 3, 15}));

TEST(OsaMutex, CreatedMutexIsOfTheDefaultKind)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(OSA_mutexCreate(&mutex), 0);
    EXPECT_EQ(OSA_mutexLock(&mutex), 0);
    // Trying from the thread that holds the lock is what tells the kinds apart: a recursive mutex
    // would return 0.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);  // not recursive
    EXPECT_EQ(OSA_mutexUnlock(&mutex), 0);
    EXPECT_EQ(OSA_mutexDelete(&mutex), 0);
}

class OsaInit : public testing::Test {
protected:
    // Back to the static initial state for later tests in this process.
    void TearDown() override
    {
        mutexSeam = {};
        // PTHREAD_MUTEX_INITIALIZER is meant for a declaration, so its value reaches the global
        // through a local object.
        const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
        gOSA_printfLock = initial;
    }
};

TEST_F(OsaInit, InitAndExit)
{
    StderrCapture err;
    ASSERT_EQ(OSA_init(), 0);
    EXPECT_EQ(OSA_mutexLock(&gOSA_printfLock), 0);
    EXPECT_EQ(OSA_mutexUnlock(&gOSA_printfLock), 0);
    EXPECT_EQ(OSA_exit(), 0);
    EXPECT_EQ(err.text(), "");
}

// Two lines are expected in this order: first the one from OSA_mutexCreate, ending in " \r\n",
// then the one from OSA_init, ending in a plain "\n".
TEST_F(OsaInit, FailureGivesASecondReport)
{
    mutexSeam.armed = true;
    mutexSeam.mutexInitResult = EAGAIN;
    StderrCapture err;
    EXPECT_EQ(OSA_init(), EAGAIN);
    EXPECT_EQ(
        withoutLineNumbers(err.text()),
        " ERROR  (osa_mutex|OSA_mutexCreate|N): OSA_mutexCreate() = " + std::to_string(EAGAIN) +
            " \r\n"
            " ERROR  (osa|OSA_init|N): OSA_mutexCreate()\n");
}

// volatile sig_atomic_t is a type that a signal handler may portably write.
volatile sig_atomic_t caughtSignal = 0;

void catchSignal(int signal)
{
    caughtSignal = signal;
}

// The signal first gets the opposite settings, a full mask and SA_RESTART, so anything carried
// over from the old action would show in the installed one.
TEST(OsaSignal, InstallsHandlerWithEmptyMaskAndNoFlags)
{
    struct sigaction previous {};
    previous.sa_handler = SIG_IGN;
    sigfillset(&previous.sa_mask);
    previous.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

    EXPECT_EQ(OSA_attachSignalHandler(SIGUSR1, catchSignal), 0);
    struct sigaction installed {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &installed), 0);
    EXPECT_EQ(installed.sa_handler, catchSignal);
    // Only the named flags are tested, because the platform may report flags of its own.
    EXPECT_EQ(installed.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND | SA_NODEFER), 0);
    EXPECT_FALSE(sigismember(&installed.sa_mask, SIGINT));
    // raise() returns only after the handler has run, so the value can be checked at once.
    raise(SIGUSR1);
    EXPECT_EQ(caughtSignal, SIGUSR1);
    signal(SIGUSR1, SIG_DFL);
}

TEST(OsaHostName, MatchesTheSystemName)
{
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    char name[256];
    // With no zero byte in the buffer beforehand, the comparison holds only if the function writes
    // the terminator itself.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(OSA_getHostName(name, sizeof name), 0);
    EXPECT_STREQ(name, expected);
}

TEST(OsaHostName, ZeroSizeLeavesTheBufferAlone)
{
    char name = 'x';
    EXPECT_EQ(OSA_getHostName(&name, 0), -1);
    EXPECT_EQ(name, 'x');
}

}  // namespace
