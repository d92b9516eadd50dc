// Where the agent's diagnostics go: standard output under "-f"; under a sandbox root, the
// socket D/dev/log in the C library's datagram form; never waiting on a log that takes nothing.
#include "agent/agent_state.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

class AgentLog : public ::testing::Test {
protected:
    void SetUp() override {
        sockaddr_un addr;
        ASSERT_EQ(appliance::sandbox_socket_address("/dev/log", addr), 0);
        sink.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(sink.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        debug_run.store(0);
        agent_log_open();
    }
    void TearDown() override { debug_run.store(0); }

    // The next datagram, or "" when none came within half a second.
    std::string next() const {
        timeval tv{0, 500000};
        setsockopt(sink.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = recv(sink.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    testing_support::Sandbox box;
    appliance::unique_fd sink;
};

TEST_F(AgentLog, DetachedLinesGoToTheSandboxLogSocket) {
    const time_t before = std::time(nullptr);
    agent_log("Version: %s,%s\n", "V1.01", "Release20210407");
    const std::string got = next();
    const std::regex form(R"(<30>([A-Z][a-z]{2}) ([ 1-3][0-9]) [0-2][0-9]:[0-5][0-9]:[0-6][0-9] APP: )"
                          R"(Version: V1\.01,Release20210407\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, form)) << got;
    tm t{};
    localtime_r(&before, &t);
    char month_day[16];
    std::strftime(month_day, sizeof month_day, "%b %e", &t);
    EXPECT_EQ(m[1].str() + " " + m[2].str(), month_day) << got;

    agent_log("connect server success\n");
    EXPECT_EQ(next().substr(20), "APP: connect server success\n");
}

TEST_F(AgentLog, ForegroundLinesGoToStandardOutputOnly) {
    debug_run.store(1);
    testing::internal::CaptureStdout();
    agent_log("connect server success\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect server success\n");
    EXPECT_EQ(next(), "");
}

TEST_F(AgentLog, LogThatTakesNothingMoreDropsLinesInsteadOfWaiting) {
    // The sink never reads: its queue fills after a few datagrams.
    const int result = testing_support::run_with_limit(
        [] {
            for (int i = 0; i < 2000; ++i) agent_log("line %d of a log nobody reads\n", i);
            return 0;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(result, 0) << "-1: still waiting on the log after 10 s";
    EXPECT_EQ(next().substr(20), "APP: line 0 of a log nobody reads\n");
}

}  // namespace
