// syslog_sink: the system log of a sandbox. Binds the datagram socket D/dev/log
// (D = APPLIANCE_ROOT; on the emulated board, APPLIANCE_BOARD=1 and no root: /dev/log), making
// D/dev when missing, and writes every datagram it receives as one line on standard output,
// flushed at once. Ends on SIGTERM or SIGINT and removes its socket. Takes no arguments but
// --help and --version.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "sim/version.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A path left by a sink that was killed is taken over; one that a live sink holds is not.
int bind_log(const sockaddr_un& addr) {
    appliance::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (bind(fd.get(), sa, sizeof addr) == 0) return fd.release();
    if (errno != EADDRINUSE) return -1;
    appliance::unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe || connect(probe.get(), sa, sizeof addr) == 0 || errno != ECONNREFUSED) {
        errno = EADDRINUSE;
        return -1;
    }
    unlink(addr.sun_path);
    if (bind(fd.get(), sa, sizeof addr) != 0) return -1;
    return fd.release();
}

// One datagram, one line: the line ends of the message itself (and a C string's terminator)
// are dropped, any inside it become blanks.
void print_line(char* msg, size_t n) {
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r' || msg[n - 1] == '\0')) --n;
    for (size_t i = 0; i < n; ++i)
        if (msg[i] == '\n' || msg[i] == '\r' || msg[i] == '\0') msg[i] = ' ';
    msg[n] = '\n';
    std::fwrite(msg, 1, n + 1, stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: syslog_sink (APPLIANCE_ROOT names the sandbox)\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::fputs(std::strcmp(argv[1], "--help") == 0 ? usage : "syslog_sink " SIM_VERSION "\n", stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (appliance::sandbox_check() != 0) return 1;
    const char* board = std::getenv("APPLIANCE_BOARD");
    if (appliance::sandbox_root().empty() && !(board && std::strcmp(board, "1") == 0)) {
        std::fprintf(stderr, "syslog_sink: set APPLIANCE_ROOT to the sandbox directory\n");
        return 1;
    }
    const std::string dev = appliance::sandbox_path("/dev");
    if (mkdir(dev.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "syslog_sink: %s: %s\n", dev.c_str(), std::strerror(errno));
        return 1;
    }
    sockaddr_un addr;
    if (appliance::sandbox_socket_address("/dev/log", addr) != 0) return 1;

    // SIGTERM and SIGINT reach the loop only inside ppoll, so none is lost between a look at
    // the flag and the wait.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t stop_signals, waiting;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    appliance::unique_fd fd(bind_log(addr));
    if (!fd) {
        std::fprintf(stderr, "syslog_sink: %s: %s\n", addr.sun_path, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "syslog_sink: listening on %s\n", addr.sun_path);

    // The largest datagram a Unix socket takes, and room for the line end.
    static char msg[65536 + 1];
    while (!g_stop) {
        pollfd p{fd.get(), POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &waiting) <= 0) continue;
        const ssize_t n = recv(fd.get(), msg, sizeof msg - 1, MSG_DONTWAIT);
        if (n >= 0) print_line(msg, static_cast<size_t>(n));
    }
    unlink(addr.sun_path);
    return 0;
}
