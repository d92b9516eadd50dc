// A program under test in its own process: standard output and error collected into one text,
// waits with a deadline, signals by pid. The destructor kills what is still running.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testing_support {

// The folder where the build puts the programs and simulators.
std::string bin_path(const std::string& name);

// A file under /proc of a process that may end while it is read: what could be read, "" when
// nothing (an ifstream read through an iterator throws when the process goes mid-read).
std::string read_proc_file(const std::string& path);

// The argument and environment arrays for execve, made before fork: this process's environment
// with `env` entries ("NAME=value") added.
class ExecArgs {
public:
    ExecArgs(std::vector<std::string> argv, const std::vector<std::string>& env);
    char* const* argv() { return cargv_.data(); }
    char* const* envp() { return cenv_.data(); }

private:
    std::vector<std::string> argv_, env_;
    std::vector<char*> cargv_, cenv_;
};

class Process {
public:
    // argv[0] is the program path; `env` entries ("NAME=value") are added to the environment.
    explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the output holds `text` (from byte `from` on); true when it did in time.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const;
    // How often `text` occurs in the output so far.
    size_t count(const std::string& text) const;
    void signal(int sig) const;
    // Writes to the program's standard input.
    void write_stdin(const std::string& text) const;
    void close_stdin();
    // Stops reading the program's output and closes the pipe's read end, as a pager or a log
    // collector that goes away does: the program's next write fails with EPIPE.
    void close_output();
    // CPU time the process has used so far (all its threads, user and system), in clock ticks;
    // -1 once it has gone.
    long cpu_ticks() const;
    // Waits for the exit; returns the exit status, 128+signal when killed, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);
    bool running();

private:
    void reader();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::string out_;
    std::thread reader_;
};

}  // namespace testing_support
