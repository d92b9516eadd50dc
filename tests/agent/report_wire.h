// Test side of the uplink reports: the server end of a socketpair that the report code writes to,
// frames cut from the stream by the fixed length of their type, and a virtual clock whose sleeps
// are recorded in one line with the frames sent before them. Expected frames are written out as
// pieces at the offsets of the wire tables; every byte a piece does not name is zero.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <thread>

#include "agent/cache.h"
#include "agent/frame.h"
#include "tests/support/fake_clock.h"

namespace report_wire {

using Bytes = std::vector<uint8_t>;

struct Piece {
    size_t at;
    Bytes bytes;
};

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame of `length` bytes holding the pieces, zero elsewhere.
inline Bytes frame_of(size_t length, std::initializer_list<Piece> pieces) {
    Bytes f(length, 0);
    for (const auto& p : pieces) {
        EXPECT_LE(p.at + p.bytes.size(), length) << "piece at " << p.at;
        for (size_t i = 0; i < p.bytes.size() && p.at + i < length; ++i) f[p.at + i] = p.bytes[i];
    }
    return f;
}

// Head of every expected frame: the type bytes, then the device MAC the fixtures cache,
// 0C 1D 2E 3F 40 51.
inline Piece head(uint8_t hi, uint8_t lo) { return {0, {hi, lo, 0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51}}; }

inline std::string hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(x, sizeof x, "%02X", b[i]);
        s += (i % 16 == 0 && i) ? "\n" : (i ? " " : "");
        s += x;
    }
    return s;
}

// Compares whole frames and names the first differing offset.
inline void expect_frames(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
    ASSERT_EQ(got.size(), want.size()) << "frame count";
    for (size_t n = 0; n < got.size(); ++n) {
        if (got[n] == want[n]) continue;
        size_t at = 0;
        while (at < got[n].size() && at < want[n].size() && got[n][at] == want[n][at]) ++at;
        ADD_FAILURE() << "frame " << n << " differs first at byte " << at << "\ngot:\n"
                      << hex(got[n]) << "\nwant:\n"
                      << hex(want[n]);
    }
}

// Empties the whole cache, as at process start.
inline void clear_cache() {
    std::memset(&g_sys_info, 0, sizeof g_sys_info);
    std::memset(g_slot_info, 0, sizeof g_slot_info);
    std::memset(g_onu_info, 0, sizeof g_onu_info);
}

// Stores a system information record laid out as the daemon's reply payload, byte by byte.
inline void load_sys_info(std::initializer_list<Piece> pieces) {
    const Bytes image = frame_of(sizeof(sys_info_t), pieces);
    std::memcpy(&g_sys_info, image.data(), image.size());
}

// A cache holding only a product code and the device MAC.
inline void load_device_mac(std::string_view product) {
    load_sys_info({{0, text(product)}, {320, {0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51}}});
}

inline void set_product(std::string_view code) {
    std::memset(g_sys_info.product_code, 0, sizeof g_sys_info.product_code);
    std::memcpy(g_sys_info.product_code, code.data(), code.size());
}

// Which cache locks some thread holds right now: "info+onu", "info", "onu" or "", probed from
// a thread of its own.
inline std::string held_locks() {
    bool info = false, onu = false;
    std::thread probe([&] {
        info = pthread_mutex_trylock(&info_mutex) != 0;
        onu = pthread_mutex_trylock(&onu_mutex) != 0;
        if (!onu) pthread_mutex_unlock(&onu_mutex);
        if (!info) pthread_mutex_unlock(&info_mutex);
    });
    probe.join();
    return info && onu ? "info+onu" : info ? "info" : onu ? "onu" : "";
}

// The server's end of the connection. Sends of the agent on a peer that stopped reading fail
// (EPIPE) instead of ending the test program, since SIGPIPE is ignored here.
class Link {
public:
    Link() {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
        agent_ = fds[0];
        server_ = fds[1];
        fcntl(server_, F_SETFL, O_NONBLOCK);
    }
    ~Link() {
        close(agent_);
        close(server_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int agent_fd() const { return agent_; }
    // Every whole frame that has arrived so far.
    std::vector<Bytes> drain() {
        uint8_t buf[8192];
        for (;;) {
            ssize_t n = read(server_, buf, sizeof buf);
            if (n <= 0) break;
            stream_.insert(stream_.end(), buf, buf + n);
        }
        std::vector<Bytes> frames;
        while (stream_.size() >= 2) {
            const size_t len = uplink_length(static_cast<uint16_t>(stream_[0] << 8 | stream_[1]));
            if (len == 0) {
                ADD_FAILURE() << "no uplink type at the head of the stream: " << hex(stream_);
                stream_.clear();
                break;
            }
            if (stream_.size() < len) break;
            frames.emplace_back(stream_.begin(), stream_.begin() + static_cast<long>(len));
            stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(len));
        }
        return frames;
    }
    // From now on every send of the agent fails.
    void stop_reading() { shutdown(server_, SHUT_RD); }

private:
    int agent_ = -1;
    int server_ = -1;
    Bytes stream_;
};

// Short token of a frame: "A001", or "A009(2,1)" for the per-PON types, "A002(1,1)" and
// "A006(1,1)" with slot and PON for the ONU types.
inline std::string token(const Bytes& f) {
    char t[32];
    const unsigned type = static_cast<unsigned>(f[0] << 8 | f[1]);
    switch (type) {
    case 0xA004:
    case 0xA005:
    case 0xA009:
    case 0xA006: std::snprintf(t, sizeof t, "%04X(%u,%u)", type, f[8], f[9]); break;
    case 0xA002: std::snprintf(t, sizeof t, "%04X(%u,%u)", type, f[15], f[16]); break;
    default: std::snprintf(t, sizeof t, "%04X", type);
    }
    return t;
}

inline std::string sleep_token(uint64_t us) {
    return us % 1000000 == 0 ? std::to_string(us / 1000000) + "s" : std::to_string(us / 1000) + "ms";
}

// A link and a virtual clock: at every sleep the frames written before it are collected, so the
// log reads in the order things happened ("A001 A003 1s 1s A002(1,1) 20ms 200ms ...").
class Tap {
public:
    Tap() {
        clock_.on_sleep([this](size_t index, uint64_t us) {
            collect();
            log_.push_back(sleep_token(us));
            if (hook_) hook_(index, us);
        });
    }
    ~Tap() { clock_.on_sleep(nullptr); }

    int fd() const { return link_.agent_fd(); }
    Link& link() { return link_; }
    testing_support::FakeClock& clock() { return clock_; }
    // Runs after each sleep has been logged.
    void on_sleep(std::function<void(size_t, uint64_t)> hook) { hook_ = std::move(hook); }
    // Every send fails from the sleep with this index (0-based) on.
    void fail_sends_from_sleep(size_t at) {
        on_sleep([this, at](size_t index, uint64_t) {
            if (index == at) link_.stop_reading();
        });
    }

    // Frames written since the last sleep join the log.
    void collect() {
        for (auto& f : link_.drain()) {
            log_.push_back(token(f));
            frames_.push_back(std::move(f));
        }
    }
    const std::vector<Bytes>& frames() {
        collect();
        return frames_;
    }
    std::string log() {
        collect();
        std::string s;
        for (const auto& t : log_) s += (s.empty() ? "" : " ") + t;
        return s;
    }
    void clear() {
        collect();
        log_.clear();
        frames_.clear();
    }

private:
    Link link_;
    testing_support::FakeClock clock_;
    std::function<void(size_t, uint64_t)> hook_;
    std::vector<std::string> log_;
    std::vector<Bytes> frames_;
};

}  // namespace report_wire
