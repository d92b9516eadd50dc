#include "common/daemonize.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appliance {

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
        int fd = open("/dev/null", O_RDWR);
        if (fd != -1) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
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
