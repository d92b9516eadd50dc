// virtual_olt: a stand-in for the appliance's local command daemon. Binds D/tmp/cmd_daemon,
// answers each request datagram from a device model and logs one line per request on stdout.
// Test switches (command line, or the same words on standard input at run time) make it stay
// silent, answer late, send mismatching replies first, answer empty, or reply from a foreign
// socket. Command line: see sim/vold/README.md.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "sim/sandbox_guard.h"
#include "sim/vold/olt.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct switches {
    bool silent = false;
    bool foreign = false;
    bool empty = false;
    int late_ms = 0;
    int mismatch = 0;  // mismatching replies sent before each real one
};

void usage() {
    std::fprintf(stderr,
                 "usage: virtual_olt --model FILE [--reboot-polls N] [--silent] [--late-ms N]\n"
                 "                   [--mismatch N] [--foreign] [--empty]\n");
}

bool to_int(const char* s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

// One run-time control line: "silent on", "late 500", "mismatch 2", "foreign off", "empty on".
void control(const std::string& line, switches& sw) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    bool on = arg == "on" || arg == "1";
    int n = 0;
    if (word == "silent") sw.silent = on;
    else if (word == "foreign") sw.foreign = on;
    else if (word == "empty") sw.empty = on;
    else if (word == "late" && to_int(arg.c_str(), n)) sw.late_ms = n;
    else if (word == "mismatch" && to_int(arg.c_str(), n)) sw.mismatch = n;
    else if (word == "quit") g_stop = 1;
    else {
        std::printf("ctl unknown: %s\n", line.c_str());
        return;
    }
    std::printf("ctl silent=%d late_ms=%d mismatch=%d foreign=%d empty=%d\n", sw.silent,
                sw.late_ms, sw.mismatch, sw.foreign, sw.empty);
}

int bind_at(const char* fixed, sockaddr_un& addr) {
    if (appliance::sandbox_socket_address(fixed, addr) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(addr.sun_path);  // a path left by an earlier run
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (!sim::sandbox_or_board("virtual_olt")) return 1;
    std::string model_path;
    int reboot_polls = 3;
    switches sw;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_arg = i + 1 < argc;
        if (a == "--model" && has_arg) model_path = argv[++i];
        else if (a == "--reboot-polls" && has_arg && to_int(argv[i + 1], reboot_polls)) ++i;
        else if (a == "--late-ms" && has_arg && to_int(argv[i + 1], sw.late_ms)) ++i;
        else if (a == "--mismatch" && has_arg && to_int(argv[i + 1], sw.mismatch)) ++i;
        else if (a == "--silent") sw.silent = true;
        else if (a == "--foreign") sw.foreign = true;
        else if (a == "--empty") sw.empty = true;
        else {
            usage();
            return 2;
        }
    }
    if (model_path.empty()) {
        usage();
        return 2;
    }
    std::ifstream in(model_path);
    if (!in) {
        std::fprintf(stderr, "virtual_olt: cannot read %s\n", model_path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    vold::model m;
    std::string error;
    if (!vold::parse_model(text.str(), m, error)) {
        std::fprintf(stderr, "virtual_olt: %s: %s\n", model_path.c_str(), error.c_str());
        return 1;
    }
    vold::olt device(std::move(m), reboot_polls);

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The stop signals stay blocked except inside ppoll, which unblocks them atomically: one that
    // came just after the flag was checked still ends the wait instead of waiting for a datagram.
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

    sockaddr_un own{}, foreign_addr{};
    appliance::unique_fd sock(bind_at("/tmp/cmd_daemon", own));
    if (!sock) {
        std::fprintf(stderr, "virtual_olt: cannot bind /tmp/cmd_daemon: %s\n", std::strerror(errno));
        return 1;
    }
    // A second socket of the same process, for replies that must not count as the daemon's.
    appliance::unique_fd foreign(bind_at("/tmp/cmd_daemon.foreign", foreign_addr));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("virtual_olt: listening on %s, product %s\n", own.sun_path,
                device.state().product_code.c_str());

    std::vector<uint8_t> buf(2 * 102401);
    std::string pending_stdin;
    bool stdin_open = true;
    while (!g_stop) {
        pollfd fds[2] = {{sock.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int r = ppoll(fds, stdin_open ? 2 : 1, nullptr, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stdin_open && fds[1].revents) {
            char chunk[512];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) stdin_open = false;
            else pending_stdin.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending_stdin.find('\n')) != std::string::npos) {
                control(pending_stdin.substr(0, nl), sw);
                pending_stdin.erase(0, nl + 1);
            }
        }
        if (!(fds[0].revents & POLLIN)) continue;

        sockaddr_un peer{};
        socklen_t peer_len = sizeof peer;
        ssize_t n = recvfrom(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n < 0) continue;
        std::string log;
        std::vector<uint8_t> reply = device.answer(buf.data(), static_cast<size_t>(n), log);
        if (n != 102401) log += " size=" + std::to_string(n);
        if (peer_len <= offsetof(sockaddr_un, sun_path)) {
            std::printf("%s reply=none (unbound sender)\n", log.c_str());
            continue;
        }
        if (sw.silent) {
            std::printf("%s reply=none (silent)\n", log.c_str());
            continue;
        }
        if (sw.late_ms) {
            // A stop signal cuts the pause short; the reply still goes out.
            timespec late{sw.late_ms / 1000, (sw.late_ms % 1000) * 1000000L};
            ppoll(nullptr, 0, &late, &wait_mask);
        }
        // Never blocks: a client that does not read (its queue full) loses the reply, as it would
        // lose it to a daemon busy elsewhere, and the daemon goes on answering the others.
        auto send_to_peer = [&](int fd, const uint8_t* p, size_t len) {
            return sendto(fd, p, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), peer_len) >= 0 ? 0 : errno;
        };
        int wrong_failed = 0;
        for (int i = 0; i < sw.mismatch; ++i) {
            std::vector<uint8_t> wrong = reply;
            wrong[0] = static_cast<uint8_t>(wrong[0] + 1);
            wrong_failed += send_to_peer(sock.get(), wrong.data(), wrong.size()) != 0;
        }
        if (sw.mismatch) log += " mismatch=" + std::to_string(sw.mismatch);
        if (wrong_failed) log += " mismatch_lost=" + std::to_string(wrong_failed);
        if (sw.late_ms) log += " late_ms=" + std::to_string(sw.late_ms);
        size_t reply_len = sw.empty ? 0 : reply.size();
        int err;
        if (sw.foreign && foreign) {
            err = send_to_peer(foreign.get(), reply.data(), reply_len);
            log += " foreign";
        } else {
            err = send_to_peer(sock.get(), reply.data(), reply_len);
        }
        if (err == EAGAIN || err == EWOULDBLOCK)
            std::printf("%s reply=none (dropped: the client's queue is full)\n", log.c_str());
        else if (err)
            std::printf("%s reply=none (error: sendto: %s)\n", log.c_str(), std::strerror(err));
        else
            std::printf("%s reply=%zu\n", log.c_str(), reply_len);
    }
    unlink(own.sun_path);
    if (foreign) unlink(foreign_addr.sun_path);
    return 0;
}
