// The real appd_qn -f in a sandbox against a small in-test management server on 127.0.1.x:1126.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

// Accepts agents and reads and discards what they send; or, with `reads` false, accepts and
// never reads. Connections can be closed or reset on demand.
class Listener {
public:
    Listener(const std::string& address, bool reads = true) : reads_(reads) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!reads) {
            // A small window fills at once, so the agent soon blocks in a send.
            const int small = 4096;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1126);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << address << ":1126: " << std::strerror(errno);
        }
        if (pipe(stop_) != 0) ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "stop";
        thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (int c : conns_) close(c);
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int accepted() const { return accepted_.load(); }
    bool wait_accepted(int n, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (accepted_.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Aborts every open connection with a reset.
    void reset_all() {
        std::lock_guard<std::mutex> lock(mu_);
        for (int c : conns_) {
            const linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(c);
        }
        conns_.clear();
    }

private:
    void run() {
        char buf[4096];
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (reads_)
                    for (int c : conns_) fds.push_back({c, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    conns_.push_back(c);
                    ++accepted_;
                }
            }
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (read(fds[i].fd, buf, sizeof buf) <= 0) {
                    std::erase(conns_, fds[i].fd);
                    close(fds[i].fd);
                }
            }
        }
    }

    const bool reads_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> conns_;
    std::thread thread_;
};

const char* const kExitLines[] = {"send thread exit\n", "receive thread exit\n", "slot thread exit\n"};

// One sandboxed agent pointed at `address`.
struct Agent {
    explicit Agent(const std::string& address) {
        box.write("/mnt/apps/appd_qn.conf", "server_ip = " + address + "\n");
        proc = std::make_unique<Process>(std::vector<std::string>{testing_support::bin_path("appd_qn"), "-f"});
    }
    bool wait_exit_lines(size_t from, std::chrono::milliseconds timeout) const {
        for (const char* line : kExitLines)
            if (!proc->wait_for(line, timeout, from)) return false;
        return true;
    }
    testing_support::Sandbox box;
    std::unique_ptr<Process> proc;
};

TEST(AgentLink, NoServerRetriesEverySixSecondsAndTerminationEnds255) {
    const std::string address = testing_support::free_loopback_address("127.0.1");
    Agent agent(address);
    ASSERT_TRUE(agent.proc->wait_for("Version: V1.01,Release20210407\n", 5s)) << agent.proc->output();
    ASSERT_TRUE(agent.proc->wait_for("connect fail\r\n", 5s));
    const auto first = std::chrono::steady_clock::now();
    const size_t mark = agent.proc->output().size();
    ASSERT_TRUE(agent.proc->wait_for("connect fail\r\n", 9s, mark)) << agent.proc->output();
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GT(gap, 5s);
    EXPECT_LT(gap, 8s);

    const size_t fails = agent.proc->count("connect fail\r\n");
    agent.proc->signal(SIGTERM);
    EXPECT_EQ(agent.proc->wait_exit(10s), 255);
    const std::string out = agent.proc->output();
    EXPECT_NE(out.find("signal SIGTERM 15,exit\n"), std::string::npos) << out;
    EXPECT_LE(agent.proc->count("connect fail\r\n"), fails + 1);
    EXPECT_EQ(out.find("clear sock"), std::string::npos) << out;
    EXPECT_EQ(out.find("thread exit"), std::string::npos) << out;
}

TEST(AgentLink, ConnectsOnceTheServerListensAndSighupEndsLikeSigterm) {
    const std::string address = testing_support::free_loopback_address("127.0.1");
    Agent agent(address);
    ASSERT_TRUE(agent.proc->wait_for("connect fail\r\n", 5s)) << agent.proc->output();
    Listener server(address);
    ASSERT_TRUE(agent.proc->wait_for("connect server success\n", 10s)) << agent.proc->output();
    EXPECT_TRUE(server.wait_accepted(1, 2s));

    const size_t mark = agent.proc->output().size();
    agent.proc->signal(SIGHUP);
    EXPECT_TRUE(agent.proc->wait_for("Unhandled signal 1\n", 5s, mark)) << agent.proc->output();
    EXPECT_TRUE(agent.wait_exit_lines(mark, 15s)) << agent.proc->output();
    EXPECT_EQ(agent.proc->wait_exit(15s), 0);
    EXPECT_EQ(server.accepted(), 1) << agent.proc->output();
}

TEST(AgentLink, SigintChangesNothingSigpipeReconnectsSigtermEndsCleanly) {
    const std::string address = testing_support::free_loopback_address("127.0.1");
    Listener server(address);
    Agent agent(address);
    ASSERT_TRUE(agent.proc->wait_for("connect server success\n", 5s)) << agent.proc->output();
    ASSERT_TRUE(server.wait_accepted(1, 2s));

    size_t mark = agent.proc->output().size();
    agent.proc->signal(SIGINT);
    EXPECT_TRUE(agent.proc->wait_for("signal SIGINT 2\n", 5s, mark));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(agent.proc->running());
    EXPECT_EQ(agent.proc->output().find("thread exit", mark), std::string::npos) << agent.proc->output();
    EXPECT_EQ(server.accepted(), 1);

    mark = agent.proc->output().size();
    agent.proc->signal(SIGPIPE);
    EXPECT_TRUE(agent.proc->wait_for("signal SIGPIPE 13\n", 5s, mark));
    EXPECT_TRUE(agent.wait_exit_lines(mark, 15s)) << agent.proc->output();
    EXPECT_TRUE(agent.proc->wait_for("connect server success\n", 10s, mark)) << agent.proc->output();
    EXPECT_TRUE(server.wait_accepted(2, 5s));
    EXPECT_TRUE(agent.proc->running());
    // The byte the SIGPIPE left in the wake-up pipe was taken off before the new connection:
    // otherwise its receiver would find the pipe readable at every poll and spin (some 300
    // ticks in 3 s). Idle, the agent uses next to none.
    const long before = agent.proc->cpu_ticks();
    std::this_thread::sleep_for(3s);
    EXPECT_LT(agent.proc->cpu_ticks() - before, 50) << "CPU ticks in 3 s after the reconnect";

    mark = agent.proc->output().size();
    agent.proc->signal(SIGTERM);
    EXPECT_TRUE(agent.proc->wait_for("signal SIGTERM 15,exit\n", 5s, mark));
    EXPECT_TRUE(agent.wait_exit_lines(mark, 15s)) << agent.proc->output();
    EXPECT_EQ(agent.proc->wait_exit(15s), 0);
    EXPECT_EQ(agent.proc->output().find("connect fail"), std::string::npos) << agent.proc->output();
}

// With its output on a pipe whose reader has gone, the agent's next line (the poller's, after a
// stored system-information reply) fails with EPIPE and raises SIGPIPE. The output is moved to
// /dev/null: no storm of SIGPIPE (each handler line raising the next), the link is kept, SIGTERM
// ends the agent.
TEST(AgentLink, AnOutputWhoseReaderHasGoneIsDroppedWithoutAStormOrANewLink) {
    const std::string address = testing_support::free_loopback_address("127.0.1");
    Listener server(address);
    Agent agent(address);
    Process olt(e2e::olt_argv(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry6400.model"));
    ASSERT_TRUE(olt.wait_for("listening on", 5s)) << olt.output();
    ASSERT_TRUE(agent.proc->wait_for("connect server success\n", 10s)) << agent.proc->output();
    ASSERT_TRUE(agent.proc->wait_for("update_slot_info: ", 30s)) << agent.proc->output();

    const size_t olt_mark = olt.output().size();
    agent.proc->close_output();
    // The next pass's system-information reply is followed by the poller's line.
    ASSERT_TRUE(olt.wait_for("req type=46 ", 30s, olt_mark)) << olt.output().substr(olt_mark);
    std::this_thread::sleep_for(500ms);
    const long before = agent.proc->cpu_ticks();
    std::this_thread::sleep_for(3s);
    const long used = agent.proc->cpu_ticks() - before;
    // A storm keeps two threads busy: some 600 ticks in 3 s. An idle agent uses next to none.
    EXPECT_LT(used, 100) << "CPU ticks in 3 s";
    EXPECT_EQ(server.accepted(), 1);

    agent.proc->signal(SIGTERM);
    EXPECT_EQ(agent.proc->wait_exit(15s), 0);
}

// A server that accepts and then never reads: the agent's sends stall with data unacknowledged,
// the kernel aborts the link after its user time-out, and the failed send and the SIGPIPE of the
// next one bring a new connection. Runs about two minutes in real time.
TEST(AgentLink, ServerThatStopsReadingIsLeftAndTheAgentReconnects) {
    const std::string address = testing_support::free_loopback_address("127.0.1");
    Listener server(address, /*reads=*/false);
    Agent agent(address);
    testing_support::Process olt(e2e::olt_argv(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry9000.model"));
    ASSERT_TRUE(olt.wait_for("listening on", 5s)) << olt.output();
    ASSERT_TRUE(agent.proc->wait_for("connect server success\n", 10s)) << agent.proc->output();
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent.proc->wait_for("send fail\r\n", 170s)) << agent.proc->output();
    EXPECT_TRUE(agent.proc->wait_for("signal SIGPIPE 13\n", 30s));
    EXPECT_TRUE(server.wait_accepted(2, 30s));
    EXPECT_TRUE(agent.wait_exit_lines(0, 30s)) << agent.proc->output();
    const size_t first = agent.proc->output().find("connect server success\n");
    EXPECT_TRUE(agent.proc->wait_for("connect server success\n", 10s, first + 1)) << agent.proc->output();
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 200s);
}

}  // namespace
