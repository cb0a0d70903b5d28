// Helpers shared by the card tool's tests: image files, console capture and
// child processes for code that exits, reads standard input or never returns.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/card_image.h"
#include "test_support/output.h"

namespace card_test {

// A private temporary directory, removed with everything in it.
class temp_dir {
public:
    temp_dir()
    {
        char templ[] = "/tmp/muro-cardtool-XXXXXX";
        if (!mkdtemp(templ))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~temp_dir() { testlib::run("rm -rf " + testlib::shell_quote(path_)); }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    if (n != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write to " + path);
}

// Bytes of the file at [offset, offset + length); what lies past its end is
// left out.
inline std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A new file of the given size, starting with pattern_length pattern bytes;
// sparse beyond them.
inline void make_file(const std::string& path, uint64_t size, size_t pattern_length = 0,
                      uint32_t seed = 1)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0)
        close(fd);
    if (!sized)
        throw std::runtime_error("cannot create " + path);
    if (pattern_length)
        write_at(path, 0, testlib::pattern_bytes(pattern_length, seed));
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testlib::stdout_of;

struct child_result {
    int status;  // exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs body in a child process of its own process group, with stdin_data as
// its standard input and its two output streams collected; the child ends
// with status 0 when body returns, 70 when it throws. The whole group is killed once stop()
// says so (body never returns), or when it is still running after limit.
inline child_result run_child(const std::function<void()>& body, const std::string& stdin_data = "",
                              const std::function<bool()>& stop = nullptr,
                              std::chrono::seconds limit = std::chrono::seconds(60))
{
    temp_dir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        close(in_pipe[1]);
        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // Nothing may unwind into the test runner's copy in this process.
        try {
            body();
        } catch (...) {
            std::fflush(nullptr);
            _exit(70);
        }
        std::fflush(nullptr);
        _exit(0);
    }
    setpgid(pid, pid);
    close(in_pipe[0]);
    // A child that stops reading early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (!stdin_data.empty()) {
        [[maybe_unused]] ssize_t n = write(in_pipe[1], stdin_data.data(), stdin_data.size());
    }
    close(in_pipe[1]);

    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if ((stop && stop()) || std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out_path), slurp(err_path)};
}

}  // namespace card_test
