// What code under test prints: captured, thrown away, or collected from a
// child process for code that exits, reads standard input or never returns.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace testlib {

// Standard output of f, which is run in this process.
template <class F>
std::string stdout_of(F&& f)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Standard error of f, which is run in this process.
template <class F>
std::string stderr_of(F&& f)
{
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Throws standard output away while it lives: cheaper than capturing it,
// for the many runs whose lines are not compared.
class quiet_stdout {
public:
    quiet_stdout();
    ~quiet_stdout();
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

template <class F>
void quietly(F&& f)
{
    quiet_stdout quiet;
    f();
}

struct child_result {
    int status;  // exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs body in a child process of its own process group, with stdin_data as
// its standard input and its two output streams collected; the child ends
// with status 0 when body returns, 70 when it throws. The whole group is
// killed once stop() says so (body never returns), or when it is still
// running after limit.
child_result run_child(const std::function<void()>& body, const std::string& stdin_data = "",
                       const std::function<bool()>& stop = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testlib
