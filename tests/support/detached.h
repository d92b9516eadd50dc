// A program started without "-f", as the appliance starts it. The test process makes itself the
// reaper of orphaned descendants, so the daemon that stays behind when the program's first
// process exits becomes a child of the test: found among its children by executable, signalled
// and waited for by pid, never by name. The program also gets a caller's descriptor it must not
// keep: the write end of a pipe at descriptor 251, not close-on-exec.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class Detached {
public:
    // argv[0] is the program path; `env` entries ("NAME=value") are added to the environment.
    explicit Detached(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Detached();  // the daemon, if still running, is killed by pid and reaped
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    static constexpr int kCallerFd = 251;

    // Exit status of the process as started (0 once it has detached), -1 on time-out.
    int launcher_status(std::chrono::milliseconds timeout);
    // What the program wrote to its standard output and error until both were closed; false
    // when they were still open after `timeout`.
    bool read_output(std::string& out, std::chrono::milliseconds timeout);
    // True once no process holds the write end of the caller's pipe any more.
    bool caller_pipe_closed(std::chrono::milliseconds timeout);
    // The pid of the daemon left behind: a child of the test that runs the program's executable;
    // -1 when none appeared in time.
    pid_t daemon_pid(std::chrono::milliseconds timeout);
    // The daemon's current directory, "" when it cannot be read.
    std::string daemon_cwd() const;
    void signal(int sig) const;
    // Waits for the daemon's end; returns its exit status, 128+signal when killed, -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);

private:
    std::string exe_;
    pid_t launcher_ = -1;
    int launcher_status_ = -1;
    pid_t daemon_ = -1;
    bool daemon_reaped_ = false;
    int out_fd_ = -1;
    int caller_fd_ = -1;
};

}  // namespace testing_support
