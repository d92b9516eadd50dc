// Server end for agent_link_bench.py: listens on ADDRESS:1126, accepts one connection, prints
// "accepted", keeps the connection idle for IDLE seconds, prints "idle done", then sends FRAMES
// copies of a 16-byte control frame 5 ms apart and prints p50 and p99 of the time from each send
// to the whole frame's return, in microseconds. Standalone; built by the script.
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
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

static double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rtt_probe ADDRESS IDLE_SECONDS FRAMES\n");
        return 2;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1126);
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) return 2;
    const int idle = std::atoi(argv[2]), frames = std::atoi(argv[3]);
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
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
    const uint16_t crc = crc16(f, 14);
    f[14] = static_cast<uint8_t>(crc);
    f[15] = static_cast<uint8_t>(crc >> 8);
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
