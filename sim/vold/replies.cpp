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
        if (n < 0) break;
        std::string log;
        std::vector<uint8_t> reply = ep.device->answer(buf_.data(), static_cast<size_t>(n), log);
        ep.junk.fill(reply, ep.sw.junk, ep.device->state().product_code == "RY9000");
        if (ep.sw.tags_zero) reply[3] = reply[4] = 0;
        if (n != 102401) log += " size=" + std::to_string(n);
        if (peer_len <= offsetof(sockaddr_un, sun_path)) {
            std::printf("%s%s reply=none (unbound sender)\n", ep.prefix.c_str(), log.c_str());
            continue;
        }
        if (ep.sw.silent) {
            if (!quiet_) std::printf("%s%s reply=none (silent)\n", ep.prefix.c_str(), log.c_str());
            continue;
        }
        const int jitter_ms = ep.junk.delay_ms(ep.sw.jitter_ms);
        if (ep.sw.late_ms || jitter_ms) {
            late_.push({now_ms() + static_cast<uint64_t>(ep.sw.late_ms + jitter_ms), index, peer, peer_len,
                        std::move(reply), std::move(log), ep.sw.late_ms, jitter_ms});
            continue;
        }
        send(ep, peer, peer_len, reply, std::move(log), 0, 0);
    }
}

uint64_t replies::due_ms() const { return late_.empty() ? UINT64_MAX : late_.top().due_ms; }

void replies::send_due(std::vector<endpoint>& eps, uint64_t now) {
    while (!late_.empty() && late_.top().due_ms <= now) {
        pending p = late_.top();
        late_.pop();
        send(eps[p.ep], p.peer, p.peer_len, p.reply, std::move(p.log), p.late_ms, p.jitter_ms);
    }
}

void replies::flush(std::vector<endpoint>& eps) { send_due(eps, UINT64_MAX); }

void replies::send(endpoint& ep, const sockaddr_un& peer, socklen_t peer_len, const std::vector<uint8_t>& reply,
                   std::string log, int late_ms, int jitter_ms) const {
    auto send_to_peer = [&](int fd, const uint8_t* p, size_t len) {
        return sendto(fd, p, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), peer_len) >= 0 ? 0 : errno;
    };
    const switches& sw = ep.sw;
    int wrong_failed = 0;
    for (int i = 0; i < sw.mismatch; ++i) {
        std::vector<uint8_t> wrong = reply;
        wrong[0] = static_cast<uint8_t>(wrong[0] + 1);
        wrong_failed += send_to_peer(ep.sock.get(), wrong.data(), wrong.size()) != 0;
    }
    if (sw.mismatch) log += " mismatch=" + std::to_string(sw.mismatch);
    if (wrong_failed) log += " mismatch_lost=" + std::to_string(wrong_failed);
    if (late_ms) log += " late_ms=" + std::to_string(late_ms);
    if (jitter_ms) log += " jitter_ms=" + std::to_string(jitter_ms);
    const size_t reply_len = sw.empty ? 0 : reply.size();
    int err;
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
