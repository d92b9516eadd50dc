/*
 * Starts a program that leaves a daemon behind, and follows both processes. The constructor makes
 * the test process a subreaper before it forks, so a daemon orphaned by its launcher becomes a
 * child of the test: daemon_pid() can then find it in /proc and wait_pid() can reap it. Until
 * daemon_pid() has found it, signal(), wait_exit() and daemon_cwd() do nothing useful. Two pipes
 * show by their end of file when the processes have let go of them.
 */
#include "tests/support/detached.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/process.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// readlink adds no terminating zero, so the string is built from the returned length. Failure
// gives an empty string.
std::string link_target(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The parent pid from /proc/PID/stat; the command name there may hold blanks and parentheses.
pid_t parent_of(pid_t pid) {
    // In "7 (a b) S 42" the last parenthesis is at 6 and the parent pid 4 further on, at 10. A
    // process that is gone gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return -1;
    return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// A death by signal becomes 128 plus its number, 137 for SIGKILL; no result is negative, which
// leaves -1 for failure.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Looks at least once, even with a timeout of 0. Returns -1 both on timeout and when pid is not a
// child left to reap.
int wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until `fd` reads end of file, discarding (or keeping in `out`) what comes before it.
bool wait_eof(int fd, std::chrono::milliseconds timeout, std::string* out) {
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (out) out->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Detached::Detached(std::vector<std::string> argv, std::vector<std::string> env) {
    // As /proc/PID/exe shows it.
    char* real = ::realpath(argv.at(0).c_str(), nullptr);
    exe_ = real ? real : argv.at(0);
    std::free(real);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
    int out[2], caller[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(caller, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Built before the fork, so the child has nothing to allocate before execve.
    ExecArgs args(std::move(argv), env);

    launcher_ = ::fork();
    if (launcher_ < 0) throw std::runtime_error("fork");
    if (launcher_ == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // dup2 leaves the copy without close-on-exec: inherited, like a caller's stray pipe.
        ::dup2(caller[1], kCallerFd);
        ::execve(args.argv()[0], args.argv(), args.envp());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(caller[1]);
    // The parent's write ends are closed by now; one left open would keep wait_eof() from ever
    // seeing end of file.
    out_fd_ = out[0];
    caller_fd_ = caller[0];
}

Detached::~Detached() {
    // One last scan, for a daemon no test has asked about; it would outlive the test otherwise.
    daemon_pid(std::chrono::milliseconds(0));
    if (daemon_ > 0 && !daemon_reaped_) {
        ::kill(daemon_, SIGKILL);
        wait_pid(daemon_, std::chrono::seconds(10));
    }
    if (launcher_status_ < 0 && launcher_ > 0) {
        ::kill(launcher_, SIGKILL);
        wait_pid(launcher_, std::chrono::seconds(10));
    }
    ::close(out_fd_);
    ::close(caller_fd_);
}

int Detached::launcher_status(std::chrono::milliseconds timeout) {
    // A child can be reaped once, so its status is kept. After a timeout it is still -1 and the
    // next call waits again.
    if (launcher_status_ < 0) launcher_status_ = wait_pid(launcher_, timeout);
    return launcher_status_;
}

bool Detached::read_output(std::string& out, std::chrono::milliseconds timeout) {
    return wait_eof(out_fd_, timeout, &out);
}

bool Detached::caller_pipe_closed(std::chrono::milliseconds timeout) {
    return wait_eof(caller_fd_, timeout, nullptr);
}

pid_t Detached::daemon_pid(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (daemon_ < 0) {
        if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
                // The launcher is a child with the same executable, so it is skipped by pid. Names
                // that are not numbers become 0.
                if (pid <= 0 || pid == launcher_ || parent_of(pid) != ::getpid()) continue;
                if (link_target("/proc/" + std::to_string(pid) + "/exe") == exe_) {
                    daemon_ = pid;
                    break;
                }
            }
            ::closedir(proc);
        }
        if (daemon_ > 0 || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return daemon_;
}

std::string Detached::daemon_cwd() const {
    return daemon_ > 0 ? link_target("/proc/" + std::to_string(daemon_) + "/cwd") : "";
}

void Detached::signal(int sig) const {
    // Once reaped, the pid may belong to another process.
    if (daemon_ > 0 && !daemon_reaped_) ::kill(daemon_, sig);
}

int Detached::wait_exit(std::chrono::milliseconds timeout) {
    if (daemon_ <= 0 || daemon_reaped_) return -1;
    const int status = wait_pid(daemon_, timeout);
    if (status >= 0) daemon_reaped_ = true;
    return status;
}

}  // namespace testing_support
