// The sandbox's system log sink: one line per datagram, its socket taken over from a killed
// sink but never from a live one, gone again after SIGTERM; no sandbox, no sink.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

// A missing path gives false instead of failing the test. True says only that the socket file
// exists, not that a process still reads from it.
bool is_socket(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns void because the ASSERT macros need that. A failure here ends this helper but not the
// test that called it, which then fails at its next wait.
void send_to_log(const std::string& msg) {
    sockaddr_un addr;
    ASSERT_EQ(appliance::sandbox_socket_address("/dev/log", addr), 0);
    appliance::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(msg.size()));
}

TEST(LogSink, WritesOneLinePerDatagramAndRemovesItsSocketOnSigterm) {
    testing_support::Sandbox box;
    ::rmdir(box.path("/dev").c_str());  // made by the sink when missing
    Process sink({testing_support::bin_path("syslog_sink")});
    ASSERT_TRUE(sink.wait_for("listening on " + box.path("/dev/log") + "\n", 10s)) << sink.output();
    ASSERT_TRUE(is_socket(box.path("/dev/log")));

    // One trailing line end, CRLF or NUL is dropped, and line breaks inside become spaces, so a
    // datagram can never spread over two lines. The NUL case passes its length, 15 characters plus
    // the terminator, since a plain literal would stop before the NUL.
    const struct {
        std::string datagram;
        std::string line;
    } cases[] = {
        {"<30>Dec 21 14:38:15 APP: connect server success\n",
         "<30>Dec 21 14:38:15 APP: connect server success\n"},
        {"<30>Dec  1 09:00:00 APP: clear sock: /tmp/appdk00000042\r\n",
         "<30>Dec  1 09:00:00 APP: clear sock: /tmp/appdk00000042\n"},
        {"no line end", "no line end\n"},
        {std::string("with terminator\0", 16), "with terminator\n"},
        {"two\nlines\rin one\n", "two lines in one\n"},
        {"", "\n"},
    };
    // Each wait asks for all lines so far as one unbroken run, so a lost, reordered or extra line
    // between two datagrams fails. The next datagram goes out only once the previous line has
    // appeared.
    std::string expected;
    for (const auto& c : cases) {
        send_to_log(c.datagram);
        expected += c.line;
        ASSERT_TRUE(sink.wait_for(expected, 5s)) << sink.output();
    }

    sink.signal(SIGTERM);
    EXPECT_EQ(sink.wait_exit(10s), 0);
    EXPECT_FALSE(box.exists("/dev/log"));
}

TEST(LogSink, TakesOverAKilledSinksSocketButNotALiveOne) {
    testing_support::Sandbox box;
    {
        Process first({testing_support::bin_path("syslog_sink")});
        ASSERT_TRUE(first.wait_for("listening on", 10s)) << first.output();
        Process second({testing_support::bin_path("syslog_sink")});
        EXPECT_EQ(second.wait_exit(10s), 1);
        EXPECT_EQ(second.output(), "syslog_sink: " + box.path("/dev/log") + ": Address already in use\n");
        // SIGKILL cannot be caught, so the sink has no chance to remove its socket file. Waiting
        // for the exit matters: a takeover tried before the process is gone could still meet a
        // live owner.
        first.signal(SIGKILL);
        first.wait_exit(10s);
    }
    // Without the leftover file the next start would be an ordinary one and would prove nothing
    // about the takeover.
    ASSERT_TRUE(is_socket(box.path("/dev/log")));
    Process again({testing_support::bin_path("syslog_sink")});
    ASSERT_TRUE(again.wait_for("listening on", 10s)) << again.output();
    send_to_log("after the takeover");
    EXPECT_TRUE(again.wait_for("listening on " + box.path("/dev/log") + "\nafter the takeover\n", 5s))
        << again.output();
    // SIGINT must end the sink with status 0 too; the first test covers SIGTERM.
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(10s), 0);
}

TEST(LogSink, RefusesToRunWithoutASandbox) {
    testing_support::Sandbox box;
    // In a mount namespace of its own with an empty /dev, so that a sink that took the
    // machine's paths anyway could not reach the real /dev/log.
    const std::string private_dev = "mount -t tmpfs none /dev && exec \"$@\"";
    // Runs the same wrapper around /bin/true first, so a machine that forbids the namespace skips
    // the test instead of failing it. The extra "sh" fills $0, leaving the command in "$@", and
    // exec makes the exit status that of the command itself.
    Process probe({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", private_dev, "sh", "/bin/true"});
    if (probe.wait_exit(10s) != 0) GTEST_SKIP() << "no private mount namespace here";
    Process sink({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", private_dev, "sh", "/usr/bin/env",
                  "-u", "APPLIANCE_ROOT", "-u", "APPLIANCE_BOARD",
                  testing_support::bin_path("syslog_sink")});
    EXPECT_EQ(sink.wait_exit(10s), 1);
    EXPECT_EQ(sink.output(), "syslog_sink: set APPLIANCE_ROOT to the sandbox directory\n");
}

}  // namespace
