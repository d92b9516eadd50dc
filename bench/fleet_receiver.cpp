// The least a fleet's server can do, for fleet_scale.py to measure the console against:
//   fleet_receiver ADDRESS STATS_FILE
// listens on ADDRESS:1126, and for every connection cuts the stream into uplink frames by their
// type's fixed length (no CRC, no decoding, nothing kept), with the console's 2 ms gather before
// each wait. Every second it rewrites STATS_FILE with "accepted N", "frames_rx N" and "end", as
// the console's --stats file begins. Ends on SIGTERM or SIGINT. Built by the script.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

size_t frame_length(uint8_t head, uint8_t type) {
    if (head != 0xA0) return 0;
    switch (type) {
    case 0x01: return 99;
    case 0x02: return 82;
    case 0x03: return 442;
    case 0x04:
    case 0x05: return 60;
    case 0x06: return 103;
    case 0x09: return 52;
    default: return 0;
    }
}

struct Conn {
    int fd = -1;
    uint8_t held[442];  // the start of a frame that the last read cut
    size_t held_len = 0;
};

unsigned long long g_frames = 0, g_accepted = 0;

// Frames in held + data; the incomplete rest is held for the next read.
void cut(Conn& c, const uint8_t* data, size_t n) {
    size_t at = 0;
    while (c.held_len > 0 && at < n) {
        c.held[c.held_len++] = data[at++];
        const size_t len = c.held_len >= 2 ? frame_length(c.held[0], c.held[1]) : 1;
        if (c.held_len >= 2 && len == 0) {  // not a frame: drop its first byte
            std::memmove(c.held, c.held + 1, --c.held_len);
        } else if (c.held_len == len) {
            ++g_frames;
            c.held_len = 0;
        }
    }
    while (at < n) {
        if (n - at < 2) break;
        const size_t len = frame_length(data[at], data[at + 1]);
        if (len == 0) {
            ++at;
            continue;
        }
        if (n - at < len) break;
        ++g_frames;
        at += len;
    }
    std::memcpy(c.held + c.held_len, data + at, n - at);
    c.held_len += n - at;
}

void write_stats(const std::string& path) {
    const std::string tmp = path + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "accepted %llu\nframes_rx %llu\nend\n", g_accepted, g_frames);
        if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fleet_receiver ADDRESS STATS_FILE\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1126);
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "fleet_receiver: a loopback address only: %s\n", argv[1]);
        return 2;
    }
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
        std::perror("fleet_receiver: listen");
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::printf("listening\n");
    std::fflush(stdout);

    static uint8_t buf[65536];
    epoll_event ready[256];
    timespec last{};
    clock_gettime(CLOCK_MONOTONIC, &last);
    while (!g_stop) {
        timespec gather{0, 2000000};
        nanosleep(&gather, nullptr);
        const int n = epoll_wait(ep, ready, 256, 1000);
        for (int i = 0; i < n; ++i) {
            if (!ready[i].data.ptr) {
                for (int k = 0; k < 64; ++k) {
                    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    Conn* c = new Conn;
                    c->fd = fd;
                    ++g_accepted;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.ptr = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            Conn* c = static_cast<Conn*>(ready[i].data.ptr);
            const ssize_t got = recv(c->fd, buf, sizeof buf, 0);
            if (got > 0) {
                cut(*c, buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(c->fd);  // no other event of this batch names it: one event per descriptor
                delete c;
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec != last.tv_sec) {
            write_stats(argv[2]);
            last = now;
        }
    }
    write_stats(argv[2]);
    return 0;
}
