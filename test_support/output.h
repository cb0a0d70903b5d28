// Capturing what code under test prints on standard output.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace testlib
