// Comparison program for agent_link_bench.py: the receive loop as first designed, a 600 us pause and
// a non-blocking read in every pass, on one connection to ADDRESS:1126. A read of 16..2047 bytes
// with a good CRC-16 is written back whole, as the agent returns control frames. Standalone: built
// by the script with the system compiler, linked with nothing of the project.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: poll_receiver ADDRESS\n");
        return 2;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1126);
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) return 2;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return 1;
    }
    uint8_t buf[2048];
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        timespec pause{0, 600000};
        nanosleep(&pause, nullptr);
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 16 || n > 2047) continue;
        const uint16_t got = static_cast<uint16_t>(buf[n - 2] | buf[n - 1] << 8);
        if (crc16(buf, static_cast<size_t>(n - 2)) != got) continue;
        if (write(fd, buf, static_cast<size_t>(n)) < 0) std::perror("write");
    }
}
