/*
 * Drains an endpoint's socket, has the device answer each request, and sends the reply at once or
 * parks it in a queue ordered by due time. Junk, the tag and the delays are fixed when the request
 * is answered; the mismatch, empty and foreign switches are read when the reply is sent, so a
 * change in between affects replies already held back. The log line travels with its reply and is
 * printed once the outcome is known.
 */
#include "sim/vold/replies.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/vold/event_log.h"

namespace vold {

void replies::answer_queued(std::vector<endpoint>& eps, size_t index) {
    endpoint& ep = eps[index];
    for (;;) {
        sockaddr_un peer{};
        socklen_t peer_len = sizeof peer;
        const ssize_t n = recvfrom(ep.sock.get(), buf_.data(), buf_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
        // An empty queue ends the loop here, as does any other receive error. A datagram of length
        // 0 is not an error and is still answered.
        if (n < 0) break;
        std::string log;
        std::vector<uint8_t> reply = ep.device->answer(buf_.data(), static_cast<size_t>(n), log);
        ep.junk.fill(reply, ep.sw.junk, ep.device->state().product_code == "RY9000");
        if (ep.sw.tags_zero) reply[3] = reply[4] = 0;
        // Mismatching copies without the tail: six copies of the largest datagram would not
        // fit the client's queue, and the reply itself would be lost.
        const size_t stray_len = reply.size();
        ep.junk.lengthen(reply, ep.sw.junk);
        // Only an unusual request size is logged. The buffer holds twice the usual size, so a
        // request that is too long shows its own length up to that limit.
        if (n != 102401) log += " size=" + std::to_string(n);
        // A sender without a bound address cannot be replied to. The device has already handled
        // the request by now, so a set request still takes effect; the same holds for a silent
        // endpoint below.
        if (peer_len <= offsetof(sockaddr_un, sun_path)) {
            std::printf("%s%s reply=none (unbound sender)\n", ep.prefix.c_str(), log.c_str());
            continue;
        }
        if (ep.sw.silent) {
            if (!quiet_) std::printf("%s%s reply=none (silent)\n", ep.prefix.c_str(), log.c_str());
            continue;
        }
        const int jitter_ms = ep.junk.delay_ms(ep.sw.jitter_ms);
        // The endpoint is kept as an index into `eps`, so its position must not change while a
        // reply is held back.
        pending p{now_ms() + static_cast<uint64_t>(ep.sw.late_ms + jitter_ms), index, peer, peer_len, std::move(reply),
                  stray_len, std::move(log), ep.sw.late_ms, jitter_ms};
        if (ep.sw.late_ms || jitter_ms) late_.push(std::move(p));
        else send(ep, p);
    }
}

uint64_t replies::due_ms() const { return late_.empty() ? UINT64_MAX : late_.top().due_ms; }

void replies::send_due(std::vector<endpoint>& eps, uint64_t now) {
    while (!late_.empty() && late_.top().due_ms <= now) {
        // Copied, because top() gives const access and send() appends to the log.
        pending p = late_.top();
        late_.pop();
        send(eps[p.ep], p);
    }
}

// No due time lies beyond UINT64_MAX, so the whole queue goes out.
void replies::flush(std::vector<endpoint>& eps) { send_due(eps, UINT64_MAX); }

void replies::send(endpoint& ep, pending& p) const {
    auto send_to_peer = [&](int fd, const uint8_t* bytes, size_t len) {
        const auto* to = reinterpret_cast<const sockaddr*>(&p.peer);
        return sendto(fd, bytes, len, MSG_DONTWAIT, to, p.peer_len) >= 0 ? 0 : errno;
    };
    const switches& sw = ep.sw;
    const std::vector<uint8_t>& reply = p.reply;
    std::string& log = p.log;
    int wrong_failed = 0;
    for (int i = 0; i < sw.mismatch; ++i) {
        std::vector<uint8_t> wrong(reply.begin(), reply.begin() + static_cast<long>(p.stray_len));
        // One changed byte, wrapping from 255 to 0, sets the copy apart from the real reply.
        wrong[0] = static_cast<uint8_t>(wrong[0] + 1);
        wrong_failed += send_to_peer(ep.sock.get(), wrong.data(), wrong.size()) != 0;
    }
    if (sw.mismatch) log += " mismatch=" + std::to_string(sw.mismatch);
    if (wrong_failed) log += " mismatch_lost=" + std::to_string(wrong_failed);
    // The jitter before late_ms: "late_ms=N reply=" stays one piece for whoever looks for it.
    if (p.jitter_ms) log += " jitter_ms=" + std::to_string(p.jitter_ms);
    if (p.late_ms) log += " late_ms=" + std::to_string(p.late_ms);
    // Empty still sends a datagram, one of length 0; the mismatching copies before it keep their
    // bytes.
    const size_t reply_len = sw.empty ? 0 : reply.size();
    int err;
    // Without a foreign socket the reply leaves from the endpoint's own.
    if (sw.foreign && ep.foreign) {
        err = send_to_peer(ep.foreign.get(), reply.data(), reply_len);
        log += " foreign";
    } else {
        err = send_to_peer(ep.sock.get(), reply.data(), reply_len);
    }
    if (err == EAGAIN || err == EWOULDBLOCK)
        std::printf("%s%s reply=none (dropped: the client's queue is full)\n", ep.prefix.c_str(), log.c_str());
    else if (err)
        std::printf("%s%s reply=none (error: sendto: %s)\n", ep.prefix.c_str(), log.c_str(), std::strerror(err));
    else if (!quiet_)
        std::printf("%s%s reply=%zu\n", ep.prefix.c_str(), log.c_str(), reply_len);
}

}  // namespace vold
