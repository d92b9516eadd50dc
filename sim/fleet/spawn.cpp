/*
 * Starts child processes and reports a failed start to the caller at once, and picks a loopback
 * address for a console. The child sends its errno through a close-on-exec pipe, and the parent
 * waits on that pipe until the program runs or the start has failed. The parent therefore blocks
 * for the length of the exec, but not for the life of the program.
 */
#include "sim/fleet/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

namespace fleet {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& out_path, int* stdin_fd) {
    int in_pipe[2] = {-1, -1};
    if (stdin_fd && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    // The child writes its errno here when it cannot start the program; a successful exec closes
    // the pipe with nothing written.
    int err_pipe[2] = {-1, -1};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        if (stdin_fd) close(in_pipe[0]), close(in_pipe[1]);
        errno = e;
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        const int fork_errno = errno;
        // The parent must drop its own write end, or the read below would never see the end of the
        // pipe after a successful exec.
        close(err_pipe[1]);
        int child_errno = 0;
        if (pid > 0) {
            ssize_t n;
            while ((n = read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
            }
            // Only a whole int is an error; an end of file with nothing read leaves 0, which means
            // started.
            if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
        }
        close(err_pipe[0]);
        // A child that failed to start is reaped here, as the caller gets no pid to wait for.
        if (pid > 0 && child_errno != 0) waitpid(pid, nullptr, 0);
        const bool started = pid > 0 && child_errno == 0;
        if (stdin_fd) {
            close(in_pipe[0]);
            *stdin_fd = started ? in_pipe[1] : (close(in_pipe[1]), -1);
        }
        if (started) return pid;
        errno = pid < 0 ? fork_errno : child_errno;
        return -1;
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be written twice.
    auto fail = [&](int e) {
        (void)!write(err_pipe[1], &e, sizeof e);
        _exit(127);
    };
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // checks for itself.
    if (getppid() != parent) _exit(127);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives exec, so it is cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close-on-exec: the program keeps only the copies on 0, 1 and 2 (dup2 clears the flag).
    const int in = stdin_fd ? in_pipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(errno);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) fail(errno);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // putenv keeps the pointer, not a copy; the strings in `extra` last until exec replaces the
    // process.
    for (const auto& e : extra) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    fail(errno);
    return -1;
}

std::string free_loopback_address() {
    std::mt19937 rng(static_cast<unsigned>(getpid() ^ time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "127.%u.%u.%u", unsigned(1 + rng() % 250), unsigned(rng() % 256), unsigned(1 + rng() % 250));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1126);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        // Only a successful bind proves the port free. The socket is closed again so that the
        // console can bind it; after 200 failures the result is empty.
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return addr;
    }
    return "";
}

}  // namespace fleet
