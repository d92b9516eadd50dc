// A small local command daemon for the channel and cache tests: binds D/tmp/cmd_daemon in the
// current sandbox, records every request, and answers through a handler that says what to send
// back and from which socket; it can also stop reading while staying bound. Also a scripted reply-wait seam, so that time limits and failed
// waits are decided by the test while the fake clock takes the pauses.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/channel.h"
#include "common/sandbox.h"

namespace agent_test {

using bytes = std::vector<uint8_t>;

enum class sender { daemon, foreign, unbound };

struct send_item {
    bytes data;
    sender from = sender::daemon;
};

class fake_daemon {
public:
    using handler = std::function<std::vector<send_item>(const bytes& request)>;

    explicit fake_daemon(handler h = echo_header) : handler_(std::move(h)) {
        own_ = bind_at("/tmp/cmd_daemon", own_addr_);
        foreign_ = bind_at("/tmp/foreign_sender", foreign_addr_);
        unbound_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_daemon() {
        stop_ = true;
        thread_.join();
        close(own_);
        close(foreign_);
        close(unbound_);
        unlink(own_addr_.sun_path);
        unlink(foreign_addr_.sun_path);
    }

    std::vector<bytes> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    size_t request_count() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_.size();
    }
    // Waits (real time, bounded) until `n` requests have come in.
    bool wait_requests(size_t n) const {
        for (int i = 0; i < 200; ++i) {
            if (request_count() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // With false the daemon stays bound but reads nothing more: requests pile up unread in its
    // queue and in the sender's buffer, as with a daemon that hangs or is stopped. True resumes.
    // Once it has returned false, no request sent after it is read, even by a read under way.
    void set_reading(bool on) {
        reading_ = on;
        if (!on) std::lock_guard<std::mutex> cycle_done(cycle_mu_);
    }
    // Stops reading once it has handled `n` requests.
    void stop_reading_after(size_t n) { read_limit_ = n; }

    // Sends to the client that sent the last request.
    void send(const send_item& item) {
        sockaddr_un peer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            peer = peer_;
        }
        int fd = item.from == sender::daemon ? own_ : item.from == sender::foreign ? foreign_ : unbound_;
        if (::sendto(fd, item.data.data(), item.data.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     sizeof peer) < 0)
            std::perror("fake_daemon: sendto");
    }

    // A reply that repeats the request's slot, type and tag, then len, retCode 0 and payload.
    static bytes reply_to(const bytes& req, const bytes& payload = {}, uint16_t ret = 0) {
        bytes r(req.begin(), req.begin() + 5);
        r.push_back(static_cast<uint8_t>(payload.size() & 0xff));
        r.push_back(static_cast<uint8_t>(payload.size() >> 8));
        r.push_back(static_cast<uint8_t>(ret & 0xff));
        r.push_back(static_cast<uint8_t>(ret >> 8));
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }
    static std::vector<send_item> echo_header(const bytes& req) { return {{reply_to(req)}}; }

private:
    static int bind_at(const char* fixed, sockaddr_un& addr) {
        appliance::sandbox_socket_address(fixed, addr);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        unlink(addr.sun_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        bytes buf(2 * sizeof(cmdlinerw_t));
        while (!stop_) {
            std::unique_lock<std::mutex> cycle(cycle_mu_);
            if (!reading_) {
                cycle.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{own_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_un peer{};
            socklen_t len = sizeof peer;
            ssize_t n = recvfrom(own_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (n < 0) continue;
            bytes req(buf.begin(), buf.begin() + n);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(req);
                peer_ = peer;
            }
            for (const send_item& item : handler_(req)) send(item);
            if (request_count() >= read_limit_) reading_ = false;
        }
    }

    handler handler_;
    int own_ = -1, foreign_ = -1, unbound_ = -1;
    sockaddr_un own_addr_{}, foreign_addr_{};
    sockaddr_un peer_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<size_t> read_limit_{SIZE_MAX};
    mutable std::mutex mu_;
    std::mutex cycle_mu_;  // held through each poll and read
    std::vector<bytes> requests_;
    std::thread thread_;
};

// The reply-wait seam driven by a script: 'T' time limit, 'F' failed wait (EINTR), 'O' something
// other than the socket readable, 'R' a real wait (bounded to a short real time, so that "no reply"
// is decided quickly). Once the script is used up every wait is 'R'. A hook may act at a given
// wait (send a datagram, move the fake clock on as if the wait had lasted a while).
class scripted_wait {
public:
    scripted_wait() {
        instance_ = this;
        set_channel_select(&select_hook);
    }
    ~scripted_wait() {
        set_channel_select(nullptr);
        instance_ = nullptr;
    }
    void script(const std::string& steps) {
        std::lock_guard<std::mutex> lock(mu_);
        steps_.assign(steps.begin(), steps.end());
    }
    // Called at the start of each wait with its index (0-based), before the step is taken.
    void on_wait(std::function<void(size_t)> hook) {
        std::lock_guard<std::mutex> lock(mu_);
        hook_ = std::move(hook);
    }
    // Wait limits passed in, one per wait: whole seconds, and in microseconds.
    std::vector<long> limits() const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<long> s;
        for (long long us : limits_us_) s.push_back(static_cast<long>(us / 1000000));
        return s;
    }
    std::vector<long long> limits_us() const {
        std::lock_guard<std::mutex> lock(mu_);
        return limits_us_;
    }

private:
    static int select_hook(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv) {
        return instance_->next(nfds, rd, wr, ex, tv);
    }
    int next(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv) {
        char step = 'R';
        std::function<void(size_t)> hook;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            index = limits_us_.size();
            limits_us_.push_back(static_cast<long long>(tv->tv_sec) * 1000000 + tv->tv_usec);
            if (!steps_.empty()) {
                step = steps_.front();
                steps_.pop_front();
            }
            hook = hook_;
        }
        if (hook) hook(index);
        switch (step) {
        case 'T': return 0;
        case 'F': errno = EINTR; return -1;
        case 'O': FD_ZERO(rd); return 1;
        default: {
            timeval shortened{0, 300000};
            return ::select(nfds, rd, wr, ex, &shortened);
        }
        }
    }

    static inline scripted_wait* instance_ = nullptr;
    mutable std::mutex mu_;
    std::deque<char> steps_;
    std::vector<long long> limits_us_;
    std::function<void(size_t)> hook_;
};

// A datagram's corrTag (bytes 3-4), and a request with it zeroed: the tag of a request is the
// channel's choice (never 0, a new one each request), all its other bytes come from the tables.
inline uint16_t tag_of(const bytes& datagram) { return static_cast<uint16_t>(datagram[3] | datagram[4] << 8); }
inline bytes untagged(bytes request) {
    request[3] = request[4] = 0;
    return request;
}

// True when no thread holds info_mutex, onu_mutex or pon_sock_mutex, probed from a thread of
// its own (a lock held by the caller counts as held).
inline bool locks_free() {
    bool free_all = true;
    std::thread probe([&] {
        for (pthread_mutex_t* m : {&info_mutex, &onu_mutex, &pon_sock_mutex}) {
            if (pthread_mutex_trylock(m) != 0) free_all = false;
            else pthread_mutex_unlock(m);
        }
    });
    probe.join();
    return free_all;
}

// Closes the channel and forgets it, so the next request makes a socket in the current sandbox.
inline void reset_channel() {
    clear_sock();
    g_skt_init = 0;
}

}  // namespace agent_test
