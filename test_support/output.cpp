/*
 * Redirects standard output at descriptor level, and runs code in a forked child whose result is
 * gathered by the parent. The child's output goes to files in a temporary directory, read once the
 * child has been reaped, so large output cannot fill a pipe and stall it.
 */
#include "test_support/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "test_support/files.h"

namespace testlib {

quiet_stdout::quiet_stdout()
{
    // Text still buffered belongs to the old target; the destructor flushes for the same reason
    // before it switches back.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

quiet_stdout::~quiet_stdout()
{
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

child_result run_child(const std::function<void()>& body, const std::string& stdin_data,
                       const std::function<bool()>& stop, std::chrono::seconds limit)
{
    temp_dir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // Text left in the buffers would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        // While the child held this end open, it would never see the end of its own standard
        // input.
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
        // _exit skips the exit handlers and static destructors inherited from the parent, and also
        // stdio's flush, hence the explicit one.
        _exit(0);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first; kill(-pid)
    // depends on it.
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
            // Reaps the killed child; a death by signal is not an exit, so the status becomes -1.
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out_path), slurp(err_path)};
}

}  // namespace testlib
