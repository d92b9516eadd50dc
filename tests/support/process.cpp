/*
 * Starts a program with its standard streams on pipes and lets a test watch, feed, signal and reap
 * it. The constructor forks, then a reader thread appends what arrives on the output pipe to out_,
 * which the searching methods read under the same mutex. Exit is found by polling waitpid without
 * blocking, and its result is kept, so running() and wait_exit() share one state. The reader is
 * stopped and joined before its descriptor is closed.
 */
#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

std::string bin_path(const std::string& name) { return std::string(APPLIANCE_BIN_DIR) + "/" + name; }

std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

ExecArgs::ExecArgs(std::vector<std::string> argv, const std::vector<std::string>& env)
    : argv_(std::move(argv)) {
    // Both string vectors must be complete before the pointers are taken: a later insertion could
    // move the strings and leave cargv_ or cenv_ dangling.
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    env_.insert(env_.end(), env.begin(), env.end());
    for (auto& a : argv_) cargv_.push_back(a.data());
    cargv_.push_back(nullptr);
    for (auto& e : env_) cenv_.push_back(e.data());
    cenv_.push_back(nullptr);
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
    int out[2], in[2];
    // Close-on-exec keeps the raw pipe ends out of the new program; the copies dup2 makes on 0, 1
    // and 2 do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    ExecArgs args(std::move(argv), env);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        setpgid(0, 0);
        execve(args.argv()[0], args.argv(), args.envp());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this write end, the reader could never see end of file.
    close(out[1]);
    close(in[0]);
    out_fd_ = out[0];
    in_fd_ = in[1];
    reader_ = std::thread(&Process::reader, this);
}

Process::~Process() {
    // running() also reaps a program that has already ended, so no signal goes to a pid that was
    // given back.
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    close_stdin();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

void Process::reader() {
    char buf[4096];
    // Children of the program (restarted services, say) may keep the pipe open after it ends, so
    // the reader never blocks for good: it looks at the stop flag between polls.
    while (!stop_) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
    }
}

std::string Process::output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

bool Process::wait_for(const std::string& text, std::chrono::milliseconds timeout, size_t from) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            // The lock covers only the search, so the reader can append during the sleep. The
            // search precedes the deadline test, so a zero timeout still looks once.
            std::lock_guard<std::mutex> lock(mu_);
            if (out_.size() >= from && out_.find(text, from) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

size_t Process::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // Matches do not overlap: "aa" in "aaaa" counts 2.
    for (size_t pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + text.size())) ++n;
    return n;
}

void Process::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

void Process::write_stdin(const std::string& text) const {
    if (in_fd_ < 0) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Process::close_stdin() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

void Process::close_output() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

long Process::cpu_ticks() const {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid_) + "/stat");
    // The command name in parentheses may hold spaces: fields are counted after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " makes the state letter the first word read, which is field 3; user and system
    // time are then fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int k = 3; fields >> field; ++k) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls need the stored status.
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // A program killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Let the reader take what the program wrote last.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::running() {
    if (exited_) return false;
    // Exit results are never negative, so -1 can only mean that no exit was collected.
    return wait_exit(std::chrono::milliseconds(0)) == -1;
}

}  // namespace testing_support
