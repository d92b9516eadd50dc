#include "agent/channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/link.h"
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
constexpr int kMaxStale = 64;            // queued datagrams dropped before a send, at most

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

// The exit pipe is watched beside the socket: termination ends the wait at once, as something
// readable that is not the socket.
wait_result wait_readable(int fd, uint64_t limit_us, int* ret) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    const int exit_fd = exit_wake_fd();
    if (exit_fd >= 0) FD_SET(exit_fd, &rd);
    const int nfds = std::max(fd, exit_fd) + 1;
    timeval tv{static_cast<time_t>(limit_us / 1000000), static_cast<suseconds_t>(limit_us % 1000000)};
    channel_select_fn fn = g_select.load(std::memory_order_acquire);
    *ret = fn ? fn(nfds, &rd, nullptr, nullptr, &tv) : ::select(nfds, &rd, nullptr, nullptr, &tv);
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

// What identifies a datagram as the answer to a request: the slot, type and tag it repeats.
struct datagram_key {
    uint8_t slot = 0;
    uint16_t type = 0;
    uint16_t tag = 0;
};

// The tag of the next request, and whether the daemon has ever echoed one: a daemon that answers
// every request with tag 0 is still taken at its word on slot and type alone, as long as it has
// never shown that it echoes. Both guarded by pon_sock_mutex; what is known of the daemon starts
// again with each socket.
uint16_t g_last_tag = 0;
bool g_tags_echoed = false;

// Never 0, so that an echo is told from a daemon that leaves the field zero.
uint16_t next_tag() {
    if (++g_last_tag == 0) g_last_tag = 1;
    return g_last_tag;
}

// The key of the datagram in g_sock_rx_buf; bytes a short datagram did not carry read as zero,
// not as an earlier one's.
datagram_key received_key(ssize_t got) {
    uint8_t head[5] = {};  // slot, type, tag
    std::memcpy(head, g_sock_rx_buf, std::min<size_t>(sizeof head, static_cast<size_t>(got)));
    return {head[0], get_le16(head + 1), get_le16(head + 3)};
}

// Sends the request with `tag` in place of its corrTag bytes; the caller's record is left as it
// is. Never a blocking send: a daemon that stays bound but stops reading leaves our earlier
// requests charged to the send buffer (two of them fill it), and a blocking send would then hold
// pon_sock_mutex for ever. A full buffer is a failed send like any other.
ssize_t send_request(const uint8_t* req, size_t len, uint16_t tag) {
    constexpr size_t kTagAt = 1 + offsetof(CmdDataHdr, corrTag);
    if (len < kTagAt + 2) {  // no header to carry a tag: sent as it is
        return sendto(g_skt.sockfd, req, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&g_skt.server_addr),
                      sizeof(sockaddr_un));
    }
    uint8_t tag_bytes[2];
    put_le16(tag_bytes, tag);
    iovec iov[3] = {{const_cast<uint8_t*>(req), kTagAt},
                    {tag_bytes, sizeof tag_bytes},
                    {const_cast<uint8_t*>(req + kTagAt + 2), len - kTagAt - 2}};
    msghdr mh{};
    mh.msg_name = &g_skt.server_addr;
    mh.msg_namelen = sizeof(sockaddr_un);
    mh.msg_iov = iov;
    mh.msg_iovlen = 3;
    return sendmsg(g_skt.sockfd, &mh, MSG_DONTWAIT);
}

void log_mismatch(const datagram_key& want, const datagram_key& got) {
    chan_log("send_message: do slot %d, type %d, tag %d, return error.(slot %d, type %d, tag %d)\n",
             want.slot, want.type, want.tag, got.slot, got.type, got.tag);
}

// The receiving side of one request: the stale datagrams dropped before its send, then the
// waits within its budget and the datagrams taken. The budget is the waits and pauses of a
// daemon that does not answer (five attempts of the request's wait with a pause after each of
// the first four, ten when the waits themselves fail). A datagram that is not the reply leaves
// the current attempt running: the next wait is for what is left of it, so stray datagrams
// neither cut a request short (a reply that is merely slow still counts) nor stretch it beyond
// its budget.
class exchange {
public:
    exchange(const uint8_t* req, uint16_t tag, int timeout_s)
        : want_{req[0], get_le16(req + 1), tag},
          attempt_us_(static_cast<uint64_t>(timeout_s > 0 ? timeout_s : CMD_WAIT_S) * 1000000) {}

    // Datagrams queued before the send answer earlier requests (a reply that came after its
    // request gave up, copies, other senders): taken off unread and logged as strays. At most
    // kMaxStale of them, so that a sender that keeps the queue full cannot hold the channel;
    // any left over are strays of the request like those that come after its send. The error
    // number is left as it was, for the lines that print it.
    void drop_stale() const {
        const int saved = errno;
        for (int i = 0; i < kMaxStale; ++i) {
            ssize_t got = recv(g_skt.sockfd, g_sock_rx_buf, sizeof g_sock_rx_buf, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) break;
            log_mismatch(want_, received_key(got));
        }
        errno = saved;
    }

    // Waits for the socket to become readable. False, with its line printed, once the budget is
    // spent or the wait cannot go on.
    bool readable() {
        for (;;) {
            const uint64_t now = appliance::now_us();
            if (!attempt_end_) attempt_end_ = now + attempt_us_;
            int ret = 0;
            wait_result w = wait_readable(g_skt.sockfd, attempt_end_ > now ? attempt_end_ - now : 0, &ret);
            if (w == wait_result::readable) return true;
            if (w == wait_result::other_fd) {
                chan_log("send_message: err4. %s\n", std::strerror(errno));
                return false;
            }
            attempt_end_ = 0;
            const bool failed = w == wait_result::failed;
            if (++retries_cnt_ <= (failed ? kMaxWaitFailures : kMaxTimeLimits)) {
                appliance::sleep_us(kRetryPauseUs);
                continue;
            }
            chan_log(failed ? "send_message: err3-1. %s,(ret=%d)\n" : "send_message: err3-2. %s,(ret=%d)\n",
                     std::strerror(errno), ret);
            return false;
        }
    }

    enum class taken { reply, stray, failed };

    // Receives the datagram that made the socket readable; a reply goes to *rb, a stray is logged.
    taken receive(cmd_reply_t* rb) const {
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC reports the datagram's true length, so an oversized one is recognised.
        ssize_t got = recvfrom(g_skt.sockfd, g_sock_rx_buf, sizeof g_sock_rx_buf, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got > static_cast<ssize_t>(MAX_RECV_SOCK_SIZE)) {
            chan_log("send_message: ret=%d too larger than MAX_RECV_SOCK_SIZE\n", static_cast<int>(got));
            return taken::failed;
        }
        if (got <= 0) return taken::failed;
        const datagram_key key = received_key(got);
        if (!from_daemon(from, from_len) || !answers(key)) {
            log_mismatch(want_, key);
            return taken::stray;
        }
        cmd_reply_t reply = cmd_reply_t::from_bytes(g_sock_rx_buf, static_cast<size_t>(got));
        if (!reply) {
            chan_log("send_message: malloc %d memory failed.\n", static_cast<int>(got));
            return taken::failed;
        }
        *rb = std::move(reply);
        if (key.tag == want_.tag) g_tags_echoed = true;
        return taken::reply;
    }

    const datagram_key& want() const { return want_; }

private:
    // Slot, type and the request's own tag; tag 0 too from a daemon that has never echoed one.
    bool answers(const datagram_key& got) const {
        if (got.slot != want_.slot || got.type != want_.type) return false;
        return got.tag == want_.tag || (got.tag == 0 && !g_tags_echoed);
    }

    const datagram_key want_;
    const uint64_t attempt_us_;
    uint64_t attempt_end_ = 0;  // 0 between attempts
    uint8_t retries_cnt_ = 0;   // failed waits and time limits, on one counter
};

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
    sock_guard lock;

    if (!g_skt_init) {
        std::memset(&g_skt, 0, sizeof g_skt);
        if (make_socket(&g_skt) != 0) {
            chan_log("send_message: err1\n");
            return -1;
        }
        chan_log("send_message: create socket success. %d\n", g_skt.sockfd);
        g_skt_init = 1;
        g_tags_echoed = false;
    }

    const auto* req = static_cast<const uint8_t*>(msg);
    const uint16_t tag = next_tag();
    exchange x(req, tag, timeout);
    x.drop_stale();
    std::memset(g_sock_rx_buf, 0, sizeof g_sock_rx_buf);
    if (send_request(req, static_cast<size_t>(len), tag) < 0) return -1;

    for (uint8_t strays = 0;;) {
        if (!x.readable()) return -1;
        switch (x.receive(rb)) {
        case exchange::taken::reply: return 0;
        case exchange::taken::failed: return -1;
        case exchange::taken::stray: break;
        }
        if (++strays > kMaxMismatches) {
            const datagram_key& k = x.want();
            chan_log("send_message: do slot %d, type %d, tag %d, return error after try %d times\n",
                     k.slot, k.type, k.tag, strays);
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
