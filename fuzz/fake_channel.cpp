/*
 * Plays the command daemon on a datagram socket in the calling thread. The agent's wait for a
 * reply goes through answering_select, which reads the queued requests, gives each to the current
 * answer rule and sends the results to the requester's address. Only then are the agent's own
 * descriptors polled.
 */
#include "fuzz/fake_channel.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/channel.h"
#include "common/sandbox.h"

namespace fuzz {
namespace {

int g_daemon = -1;
daemon_fn g_answer;
std::unique_ptr<uint8_t[]> g_request(new uint8_t[sizeof(cmdlinerw_t)]);

void answer_pending() {
    for (;;) {
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC returns the datagram's real length, so a request longer than the record fails
        // the size check below instead of passing as a cut one.
        ssize_t n = recvfrom(g_daemon, g_request.get(), sizeof(cmdlinerw_t), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return;
        // Every request goes out as one whole record.
        if (static_cast<size_t>(n) != sizeof(cmdlinerw_t)) std::abort();
        if (!g_answer) continue;
        for (const std::string& reply : g_answer(g_request.get(), static_cast<size_t>(n)))
            sendto(g_daemon, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   from_len);
    }
}

// In place of select(2): the daemon answers first, then the wait sees at once what arrived.
int answering_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval*) {
    answer_pending();
    // A zero timeout replaces the caller's, so a silent daemon shows up as an immediate timeout.
    timeval none{0, 0};
    return ::select(nfds, rd, wr, ex, &none);
}

}  // namespace

void fake_channel_start() {
    if (g_daemon >= 0) return;
    sockaddr_un addr{};
    if (appliance::sandbox_socket_address("/tmp/cmd_daemon", addr) != 0) std::abort();
    ::mkdir(appliance::sandbox_path("/tmp").c_str(), 0755);
    ::unlink(addr.sun_path);
    g_daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_daemon < 0 || bind(g_daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("fake daemon");
        std::abort();
    }
    set_channel_select(answering_select);
}

void fake_channel_answer(daemon_fn fn) { g_answer = std::move(fn); }

void fake_channel_drain() {
    const daemon_fn keep = g_answer;
    // With no rule set, answer_pending reads requests and discards them.
    g_answer = nullptr;
    answer_pending();
    g_answer = keep;
    if (!g_skt_init) return;
    uint8_t scrap[64];
    // An empty datagram returns 0, so the loop goes on until recv fails. Bytes beyond the 64 are
    // dropped with their datagram.
    while (recv(g_skt.sockfd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
    }
}

}  // namespace fuzz
