// The real agent (this build's, so the sanitizer build under the sanitizer suites) against a
// server that for a fixed time sends it random, mutated, split and concatenated control frames,
// with the virtual OLT behind its local channel. The agent stays up, keeps reporting, ends on
// SIGTERM and prints no sanitizer report. The server is this test, on a free 127.0.9.x:1126.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr auto kFuzzTime = 15s;
constexpr uint16_t kServerPort = 1126;

uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void seal(Bytes& f) {
    if (f.size() < 2) return;
    const uint16_t c = crc16(f.data(), f.size() - 2);
    f[f.size() - 2] = static_cast<uint8_t>(c);
    f[f.size() - 1] = static_cast<uint8_t>(c >> 8);
}

// The frames a server sends, laid out by hand: OLT (75 bytes: opcode, text), card (16: card,
// opcode) and ONU commands (52: card, PON, ONU MAC, opcode, name); CRC sealed by the caller.
Bytes control_frame(std::mt19937& rng, const uint8_t mac[6]) {
    const int ctrl = 1 + static_cast<int>(rng() % 3);
    Bytes f(ctrl == 1 ? 75 : ctrl == 2 ? 16 : 52, 0);
    f[0] = 0x5A;
    f[1] = static_cast<uint8_t>(ctrl);
    std::copy(mac, mac + 6, f.begin() + 2);
    if (ctrl == 1) {
        f[8] = static_cast<uint8_t>(1 + rng() % 7);
        for (size_t i = 9; i < 9 + rng() % 64; ++i) f[i] = static_cast<uint8_t>('a' + rng() % 26);
    } else if (ctrl == 2) {
        f[8] = static_cast<uint8_t>(rng() % 10);
        f[9] = static_cast<uint8_t>(1 + rng() % 6);
    } else {
        f[8] = static_cast<uint8_t>(rng() % 10);
        f[9] = static_cast<uint8_t>(rng() % 6);
        for (size_t i = 10; i < 16; ++i) f[i] = static_cast<uint8_t>(rng());
        f[16] = static_cast<uint8_t>(1 + rng() % 6);
        for (size_t i = 17; i < 17 + rng() % 34; ++i) f[i] = static_cast<uint8_t>(' ' + rng() % 95);
    }
    return f;
}

// One write's worth: good frames, frames with bytes changed (most with the CRC made good again so
// that they reach the command dispatch), cut or grown frames, noise, and several of them at once.
Bytes next_write(std::mt19937& rng, const uint8_t mac[6]) {
    Bytes out;
    const int frames = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 4) : 1;
    for (int k = 0; k < frames; ++k) {
        Bytes f = control_frame(rng, mac);
        switch (rng() % 6) {
        case 0: break;
        case 1:
        case 2:
            for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 3: f.resize(rng() % 2100, static_cast<uint8_t>(rng())); break;
        case 4:
            f.resize(rng() % 64);
            for (auto& b : f) b = static_cast<uint8_t>(rng());
            break;
        default: std::swap(f[f.size() - 1], f[f.size() - 2]); break;
        }
        if (rng() % 3 != 0) seal(f);
        else if (f.size() >= 2) { seal(f); f.back() ^= 1; }
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Finds a loopback address whose port 1126 is free and listens there.
appliance::unique_fd listen_free(std::string& address) {
    // Never the demo's own 127.0.9.1, which a user may be running beside the suite.
    for (int tries = 0; tries < 255; ++tries) {
        appliance::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kServerPort);
        address = testing_support::free_loopback_address("127.0.9");
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 4) == 0) return fd;
    }
    return appliance::unique_fd();
}

// The server side: accepts the agent (again after any drop), reads everything it sends and
// notes each base report (A003) with the device MAC it carries.
class Server {
public:
    explicit Server(appliance::unique_fd listener) : listener_(std::move(listener)) {}

    // Serves until `until`, writing `next()` every `gap` while a connection is up.
    template <class Next>
    void fuzz(Clock::time_point until, std::chrono::milliseconds gap, Next&& next) {
        serve(until, gap, next, [] { return false; });
    }
    // Only reads, until `until` or until `n` more base reports have come in. True when they did.
    bool wait_reports(int n, std::chrono::seconds timeout) {
        const int want = base_reports + n;
        serve(Clock::now() + timeout, std::chrono::milliseconds(0), [] { return Bytes(); },
              [&] { return base_reports >= want; });
        return base_reports >= want;
    }

    const uint8_t* mac() const { return mac_; }
    int base_reports = 0;
    int connections = 0;
    long writes = 0;

private:
    template <class Next, class Done>
    void serve(Clock::time_point until, std::chrono::milliseconds gap, Next&& next, Done&& done) {
        auto send_at = Clock::now() + (gap.count() > 0 ? gap : std::chrono::milliseconds(100));
        while (Clock::now() < until && !done()) {
            pollfd p[2] = {{listener_.get(), POLLIN, 0}, {conn_.get(), POLLIN, 0}};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(Clock::duration::zero(), std::min(send_at, until) - Clock::now()));
            ::poll(p, conn_ ? 2 : 1, static_cast<int>(wait.count()));
            if (p[0].revents & POLLIN) {
                conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ++connections;
                tail_.clear();
            }
            if (conn_ && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) receive();
            if (conn_ && gap.count() > 0 && Clock::now() >= send_at) {
                const Bytes w = next();
                // Split at random points: the pieces go out as separate writes.
                size_t at = 0;
                while (at < w.size() && conn_) {
                    const size_t n = std::min(w.size() - at, 1 + static_cast<size_t>(piece_rng_() % (w.size() + 8)));
                    if (::send(conn_.get(), w.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
                    at += n;
                }
                writes += 1;
            }
            if (Clock::now() >= send_at) send_at = Clock::now() + (gap.count() > 0 ? gap : std::chrono::milliseconds(100));
        }
    }

    void receive() {
        uint8_t buf[8192];
        const ssize_t n = ::recv(conn_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) conn_.reset();
            return;
        }
        tail_.insert(tail_.end(), buf, buf + n);
        // A base report's head: type A003, then the MAC; the rest of the stream is only read.
        size_t i = 0;
        for (; i + 8 <= tail_.size(); ++i) {
            if (tail_[i] == 0xA0 && tail_[i + 1] == 0x03 && (base_reports == 0 || std::equal(mac_, mac_ + 6, &tail_[i + 2]))) {
                std::copy(&tail_[i + 2], &tail_[i + 8], mac_);
                ++base_reports;
            }
        }
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    appliance::unique_fd listener_, conn_;
    Bytes tail_;
    uint8_t mac_[6] = {};
    std::mt19937 piece_rng_{7};
};

TEST(AgentFuzz, StaysUpAndKeepsReportingUnderRandomControlFrames) {
    testing_support::Sandbox box;
    std::string address;
    Server server(listen_free(address));
    ASSERT_FALSE(address.empty());
    box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
    Process olt(e2e::olt_argv(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry6200.model"));
    ASSERT_TRUE(olt.wait_for("listening on", 5s)) << olt.output();
    Process agent({bin_path("appd_qn"), "-f"});

    ASSERT_TRUE(server.wait_reports(1, 40s)) << agent.output().substr(0, 4000);

    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    std::mt19937 rng(seed);
    server.fuzz(Clock::now() + kFuzzTime, 2ms, [&] { return next_write(rng, server.mac()); });

    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(server.writes) + " writes, " +
                 std::to_string(server.connections) + " connections");
    // A base report built after the storm, on the same link or a new one: the cycle goes on.
    EXPECT_TRUE(server.wait_reports(1, 40s));
    EXPECT_TRUE(agent.running());
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
    const std::string out = agent.output();
    for (const char* report : {"Sanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(out.find(report), std::string::npos) << out.substr(out.find(report) - std::min<size_t>(out.find(report), 2000), 6000);
}

}  // namespace
