// Peers for agent_link_bench.py, built by the script with the agent's frame routines:
//   link_peer poll ADDRESS
//     the receive loop as first designed: a 600 us pause and a non-blocking read in every pass on
//     one connection to ADDRESS:1126; a read of 16..2047 bytes with a good CRC is written back.
//   link_peer echo ADDRESS
//     the least a receiver can do: one connection to ADDRESS:1126, a blocking poll() on it, one
//     read, the CRC check of a read of 16..2047 bytes and the write back of a good frame.
//   link_peer probe ADDRESS IDLE_SECONDS FRAMES
//     listens on ADDRESS:1126, accepts one connection, prints "accepted", keeps it idle for
//     IDLE_SECONDS, prints "idle done", then sends FRAMES 16-byte control frames 5 ms apart and
//     prints p50 and p99 of the time from each send to the whole frame's return (microseconds).
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "agent/frame.h"

namespace {

double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A connected socket, or -1 after the error line.
int connect_to(const sockaddr_in& a) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return -1;
    }
    return fd;
}

int poll_loop(const sockaddr_in& a) {
    const int fd = connect_to(a);
    if (fd < 0) return 1;
    uint8_t buf[2048];
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        timespec pause{0, 600000};
        nanosleep(&pause, nullptr);
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 16 || n > 2047) continue;
        if (!frame_crc_ok(buf, static_cast<size_t>(n))) continue;
        if (write(fd, buf, static_cast<size_t>(n)) < 0) std::perror("write");
    }
}

int echo_loop(const sockaddr_in& a) {
    const int fd = connect_to(a);
    if (fd < 0) return 1;
    uint8_t buf[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) != 1) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return 0;
        if (n < 16 || n > 2047) continue;
        if (!frame_crc_ok(buf, static_cast<size_t>(n))) continue;
        if (write(fd, buf, static_cast<size_t>(n)) < 0) std::perror("write");
    }
}

int probe(const sockaddr_in& a, int idle, int frames) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(ls, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    const int c = accept(ls, nullptr, nullptr);
    if (c < 0) return 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::printf("accepted\n");
    std::fflush(stdout);
    sleep(static_cast<unsigned>(idle));
    std::printf("idle done\n");
    std::fflush(stdout);

    // OLT opcode 3 ("save OLT configuration") for an all-zero MAC: returned, logged, nothing else.
    uint8_t f[16] = {0x5A, 0x01, 0, 0, 0, 0, 0, 0, 0x03};
    frame_seal(f, sizeof f);
    std::vector<double> rtt;
    uint8_t back[64];
    for (int i = 0; i < frames; ++i) {
        const double t0 = now_us();
        if (write(c, f, sizeof f) != sizeof f) break;
        size_t got = 0;
        while (got < sizeof f) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) break;
            const ssize_t n = read(c, back + got, sizeof back - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        const double t1 = now_us();
        if (got == sizeof f && std::memcmp(back, f, sizeof f) == 0) rtt.push_back(t1 - t0);
        const double rest = 5000 - (now_us() - t0);
        if (rest > 0) usleep(static_cast<useconds_t>(rest));
    }
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) {
        std::printf("rtt n=0\n");
        return 1;
    }
    std::printf("rtt n=%zu p50=%.1f p99=%.1f\n", rtt.size(), rtt[rtt.size() / 2],
                rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1126);
    if (argc < 3 || inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) mode.clear();
    if (mode == "poll" && argc == 3) return poll_loop(a);
    if (mode == "echo" && argc == 3) return echo_loop(a);
    if (mode == "probe" && argc == 5) return probe(a, std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: link_peer poll ADDRESS | link_peer echo ADDRESS | link_peer probe ADDRESS IDLE_SECONDS FRAMES\n");
    return 2;
}
