/*
 * Puts a FIFO, a link to an endless device or a directory where a test wants one, and runs a
 * reader in a forked child under an alarm, so that a hang ends the child and not the test.
 */
#include "tests/support/strange_file.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

void make_strange_file(const std::string& path, StrangeKind kind) {
    ::unlink(path.c_str());
    int rc = -1;
    switch (kind) {
    case StrangeKind::fifo_without_writer:
        rc = ::mkfifo(path.c_str(), 0644);
        break;
    case StrangeKind::link_to_dev_zero:
        rc = ::symlink("/dev/zero", path.c_str());
        break;
    case StrangeKind::directory:
        rc = ::mkdir(path.c_str(), 0755);
        break;
    }
    if (rc != 0) throw std::runtime_error("cannot make " + path);
}

int run_with_limit(const std::function<int()>& fn, std::chrono::seconds limit) {
    // Empties the buffers before the fork; otherwise the child's own flush would print the pending
    // text a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The default action of SIGALRM ends the child; a reader blocked in open or read is
        // interrupted no other way.
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(static_cast<unsigned>(limit.count()));
        const int result = fn();
        std::fflush(nullptr);
        ::_exit(result & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by SIGALRM, or by another signal, has no exit status and yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
