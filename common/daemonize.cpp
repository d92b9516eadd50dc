/*
 * Detaches the process: the parent exits while the child starts a new session, drops inherited
 * descriptors and sets a fixed umask. Descriptors are closed by one system call where it works,
 * else from the /proc listing, else by trying the numbers in turn.
 */
#include "common/daemonize.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace appliance {

namespace {

void close_from_3() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    // Kernels before 5.9: the descriptors that are open, or failing that every possible one.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The listing's own descriptor is skipped in the loop, as readdir still needs it; closedir
        // releases it.
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) ::close(fd);
        }
        ::closedir(dir);
        return;
    }
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur)
                         : 1024;
    for (long fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

int daemon(int nochdir, int noclose) {
    switch (fork()) {
    case -1:
        return -1;
    case 0:
        break;
    default:
        _exit(0);
    }
    if (setsid() == -1) return -1;
    if (!nochdir && chdir("/") != 0) {
        // Staying in the old directory is harmless for these programs.
    }
    if (!noclose) {
        // Comes before the open below, or it would close the new /dev/null descriptor too.
        close_from_3();
        int fd = open("/dev/null", O_RDWR);
        if (fd != -1) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // If one of 0-2 was closed on entry, open may return that number, which must then stay
            // open.
            if (fd > 2) close(fd);
        }
    }
    umask(027);
    return 0;
}

bool foreground_requested(int argc, const char* const* argv) {
    return argc == 2 && argv[1] != nullptr && std::strncmp(argv[1], "-f", 2) == 0;
}

}  // namespace appliance
