#include "common/broken_output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace appliance {

namespace {

// A pipe without readers polls as POLLERR, a socket shut down both ways as POLLHUP.
bool broken(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void on_sigpipe(int) {
    const int saved_errno = errno;
    output_to_null();
    errno = saved_errno;
}

}  // namespace

bool output_broken() { return broken(STDOUT_FILENO) || broken(STDERR_FILENO); }

void output_to_null() {
    if (broken(STDOUT_FILENO)) fd_to_null(STDOUT_FILENO);
    if (broken(STDERR_FILENO)) fd_to_null(STDERR_FILENO);
}

void fd_to_null(int fd) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    dup2(null_fd, fd);  // dup2 leaves close-on-exec off on fd: the commands run still inherit it
    if (null_fd != fd) close(null_fd);
}

void survive_broken_output() {
    struct sigaction sa {};
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace appliance
