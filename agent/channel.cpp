#include "agent/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "common/clock.h"
#include "common/sandbox.h"

app_socket_t g_skt;
uint8_t g_skt_init = 0;
uint8_t g_sock_rx_buf[MAX_RECV_SOCK_SIZE];

namespace {

constexpr uint64_t kRetryPauseUs = 200000;
constexpr uint8_t kMaxWaitFailures = 9;  // the tenth failed wait ends the request
constexpr uint8_t kMaxTimeLimits = 4;    // the fifth time limit ends it
constexpr uint8_t kMaxMismatches = 4;    // the fifth foreign or mismatching datagram ends it

std::atomic<channel_select_fn> g_select{nullptr};

// The channel is silent unless the agent runs in the foreground.
void chan_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void chan_log(const char* fmt, ...) {
    if (!debug_run.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

enum class wait_result { readable, failed, time_limit, other_fd };

wait_result wait_readable(int fd, int timeout_s, int* ret) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{timeout_s, 0};
    channel_select_fn fn = g_select.load(std::memory_order_acquire);
    *ret = fn ? fn(fd + 1, &rd, nullptr, nullptr, &tv) : ::select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (*ret < 0) return wait_result::failed;
    if (*ret == 0) return wait_result::time_limit;
    return FD_ISSET(fd, &rd) ? wait_result::readable : wait_result::other_fd;
}

// The client path as the appliance names it, /tmp/appdk and the pid in eight digits; the socket
// itself is bound at its mapped place under a sandbox root.
void client_path(char (&path)[64]) {
    std::snprintf(path, sizeof path, "%s%08u", "/tmp/appdk", static_cast<unsigned>(getpid()));
}

bool from_daemon(const sockaddr_un& from, socklen_t from_len) {
    if (from_len <= offsetof(sockaddr_un, sun_path)) return false;  // unbound sender
    return std::strncmp(from.sun_path, g_skt.server_addr.sun_path, sizeof from.sun_path) == 0;
}

}  // namespace

cmd_reply_t cmd_reply_t::from_bytes(const uint8_t* bytes, size_t n) {
    cmd_reply_t r;
    auto* block = static_cast<uint8_t*>(std::malloc(n + 16));
    if (!block) return r;
    if (n) std::memcpy(block, bytes, n);
    std::memset(block + n, 0, 16);
    r.block_.reset(block);
    r.size_ = n;
    return r;
}

void cmd_reply_t::copy(size_t off, void* dst, size_t n) const {
    auto* out = static_cast<uint8_t*>(dst);
    size_t have = off < size_ ? std::min(n, size_ - off) : 0;
    if (have) std::memcpy(out, block_.get() + off, have);
    std::memset(out + have, 0, n - have);
}

uint8_t* cmd_request_init(cmdlinerw_t* req, uint8_t slot, CmdDataType type, uint16_t len) {
    std::memset(req, 0, sizeof *req);
    req->slot = slot;
    auto* hdr = reinterpret_cast<CmdDataHdr*>(req->data);
    put_le16(hdr->type, type);
    put_le16(hdr->len, len);
    return req->data + sizeof(CmdDataHdr);
}

void set_channel_select(channel_select_fn fn) { g_select.store(fn, std::memory_order_release); }

int make_socket(app_socket_t* skt) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    char path[64] = {};
    client_path(path);
    if (appliance::sandbox_socket_address(path, skt->client_addr) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&skt->client_addr), sizeof(sockaddr_un)) != 0 ||
        appliance::sandbox_socket_address("/tmp/cmd_daemon", skt->server_addr) != 0) {
        close(fd);
        return -1;
    }
    skt->sockfd = fd;
    return 0;
}

int send_message(const void* msg, int len, int timeout, cmd_reply_t* rb) {
    static const char* const fn = "send_message";
    sock_guard lock;

    const auto* req = static_cast<const uint8_t*>(msg);
    const uint8_t slot = req[0];
    const uint16_t type = get_le16(req + 1);
    const uint16_t tag = get_le16(req + 3);

    if (!g_skt_init) {
        std::memset(&g_skt, 0, sizeof g_skt);
        if (make_socket(&g_skt) != 0) {
            chan_log("%s: err1\n", fn);
            return -1;
        }
        chan_log("%s: create socket success. %d\n", fn, g_skt.sockfd);
        g_skt_init = 1;
    }

    std::memset(g_sock_rx_buf, 0, sizeof g_sock_rx_buf);
    // Never a blocking send: a daemon that stays bound but stops reading leaves our earlier
    // requests charged to the send buffer (two of them fill it), and a blocking send would then
    // hold this lock for ever. A full buffer is a failed send like any other.
    if (sendto(g_skt.sockfd, msg, static_cast<size_t>(len), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&g_skt.server_addr), sizeof(sockaddr_un)) < 0)
        return -1;

    const int wait_s = timeout ? timeout : CMD_WAIT_S;
    uint8_t retries_cnt = 0;
    for (;;) {
        int ret = 0;
        wait_result w = wait_readable(g_skt.sockfd, wait_s, &ret);
        if (w == wait_result::failed) {
            if (++retries_cnt <= kMaxWaitFailures) {
                appliance::sleep_us(kRetryPauseUs);
                continue;
            }
            chan_log("%s: err3-1. %s,(ret=%d)\n", fn, std::strerror(errno), ret);
            return -1;
        }
        if (w == wait_result::time_limit) {
            if (++retries_cnt <= kMaxTimeLimits) {
                appliance::sleep_us(kRetryPauseUs);
                continue;
            }
            chan_log("%s: err3-2. %s,(ret=%d)\n", fn, std::strerror(errno), ret);
            return -1;
        }
        if (w == wait_result::other_fd) {
            chan_log("%s: err4. %s\n", fn, std::strerror(errno));
            return -1;
        }
        break;
    }

    uint8_t retries = 0;
    for (;;) {
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC reports the datagram's true length, so an oversized one is recognised.
        ssize_t got = recvfrom(g_skt.sockfd, g_sock_rx_buf, sizeof g_sock_rx_buf, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got > static_cast<ssize_t>(MAX_RECV_SOCK_SIZE)) {
            chan_log("%s: ret=%d too larger than MAX_RECV_SOCK_SIZE\n", fn, static_cast<int>(got));
            return -1;
        }
        if (got <= 0) return -1;

        // Header bytes a short datagram did not carry read as zero, not as an earlier one's.
        uint8_t head[5] = {};
        std::memcpy(head, g_sock_rx_buf, std::min<size_t>(sizeof head, static_cast<size_t>(got)));
        const uint8_t r_slot = head[0];
        const uint16_t r_type = get_le16(head + 1);
        const uint16_t r_tag = get_le16(head + 3);
        if (from_daemon(from, from_len) && r_slot == slot && r_type == type && r_tag == tag) {
            cmd_reply_t reply = cmd_reply_t::from_bytes(g_sock_rx_buf, static_cast<size_t>(got));
            if (!reply) {
                chan_log("%s: malloc %d memory failed.\n", fn, static_cast<int>(got));
                return -1;
            }
            *rb = std::move(reply);
            return 0;
        }

        chan_log("%s: do slot %d, type %d, tag %d, return error.(slot %d, type %d, tag %d)\n", fn,
                 slot, type, tag, r_slot, r_type, r_tag);
        if (++retries > kMaxMismatches) {
            chan_log("%s: do slot %d, type %d, tag %d, return error after try %d times\n", fn,
                     slot, type, tag, retries);
            return -1;
        }
        // A daemon that falls silent after a stray datagram must not hold the channel for ever:
        // the next datagram is awaited once, for the request's own wait limit.
        int ret = 0;
        wait_result w = wait_readable(g_skt.sockfd, wait_s, &ret);
        if (w == wait_result::failed) {
            chan_log("%s: err3-1. %s,(ret=%d)\n", fn, std::strerror(errno), ret);
            return -1;
        }
        if (w == wait_result::time_limit) {
            chan_log("%s: err3-2. %s,(ret=%d)\n", fn, std::strerror(errno), ret);
            return -1;
        }
        if (w == wait_result::other_fd) {
            chan_log("%s: err4. %s\n", fn, std::strerror(errno));
            return -1;
        }
    }
}

void clear_sock() {
    sock_guard lock;
    if (!g_skt_init) return;
    close(g_skt.sockfd);
    g_skt.sockfd = -1;
    char bound[sizeof g_skt.client_addr.sun_path + 1] = {};
    std::memcpy(bound, g_skt.client_addr.sun_path, sizeof g_skt.client_addr.sun_path);
    unlink(bound);
    // Like every other message, the line names the appliance's own path.
    char path[64] = {};
    client_path(path);
    std::printf("clear sock: %s\r\n", path);
    std::fflush(stdout);
}
