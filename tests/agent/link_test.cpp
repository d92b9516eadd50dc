#include "agent/link.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/agent_state.h"
#include "tests/support/fake_clock.h"

namespace {

// Runs `body` with descriptor 1 on a pipe and returns what was written to it.
template <typename F>
std::string fd1_output(F body) {
    std::fflush(stdout);
    int p[2];
    if (pipe(p) != 0) return "<pipe failed>";
    const int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[256];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return out;
}

bool wake_readable() {
    pollfd p{link_wake_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

struct SignalCase {
    int signo;
    const char* line;  // "" for SIGSEGV, whose number is the thread id
    int link_after;    // g_link_running after the handler, starting from 1
    int exit_after;    // g_exit_code after the handler, starting from 0
};

const SignalCase kSignals[] = {
    {SIGINT, "signal SIGINT 2\n", 1, 0},        {SIGPIPE, "signal SIGPIPE 13\n", 0, 0},
    {SIGTERM, "signal SIGTERM 15,exit\n", 0, 1}, {SIGQUIT, "signal SIGQUIT 3\n", 0, 1},
    {SIGABRT, "signal SIGABRT 6\n", 0, 1},      {SIGSEGV, "", 0, 2},
    {SIGHUP, "Unhandled signal 1\n", 0, 1},     {SIGILL, "Unhandled signal 4\n", 0, 1},
    {SIGTRAP, "Unhandled signal 5\n", 0, 1},    {SIGBUS, "Unhandled signal 7\n", 0, 1},
    {SIGFPE, "Unhandled signal 8\n", 0, 1},     {SIGSTKFLT, "Unhandled signal 16\n", 0, 1},
    {SIGTSTP, "Unhandled signal 20\n", 0, 1},   {SIGURG, "Unhandled signal 23\n", 0, 1},
    {SIGXCPU, "Unhandled signal 24\n", 0, 1},   {SIGXFSZ, "Unhandled signal 25\n", 0, 1},
    {SIGPWR, "Unhandled signal 30\n", 0, 1},    {SIGSYS, "Unhandled signal 31\n", 0, 1},
};

class SignalTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(setup_signals(), 0); }
    void SetUp() override {
        g_link_running = 1;
        g_exit_code = 0;
        link_wake_drain();
    }
    void TearDown() override {
        g_link_running = 0;
        g_exit_code = 0;
        link_wake_drain();
    }
};

TEST_F(SignalTable, EachSignalPrintsItsLineAndSetsItsFlags) {
    for (const SignalCase& c : kSignals) {
        SetUp();
        const std::string out = fd1_output([&] { signal_handler(c.signo); });
        const std::string expected =
            c.signo == SIGSEGV ? "Segmentation fault in Thread id: " + std::to_string(syscall(SYS_gettid)) + "\n"
                               : c.line;
        EXPECT_EQ(out, expected) << "signal " << c.signo;
        EXPECT_EQ(g_link_running.load(), c.link_after) << "signal " << c.signo;
        EXPECT_EQ(g_exit_code.load(), c.exit_after) << "signal " << c.signo;
        // A receiver waiting on the pipe wakes exactly when the link ends.
        EXPECT_EQ(wake_readable(), c.link_after == 0) << "signal " << c.signo;
    }
    EXPECT_EQ(g_signal_table_size, std::size(kSignals));
}

TEST_F(SignalTable, UnlistedSignalChangesNothing) {
    const std::string out = fd1_output([] { signal_handler(SIGUSR1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_link_running.load(), 1);
    EXPECT_EQ(g_exit_code.load(), 0);
    EXPECT_FALSE(wake_readable());
}

TEST_F(SignalTable, InstalledWithoutRestartAndDrainEmptiesThePipe) {
    struct sigaction sa {};
    sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(sa.sa_handler, signal_handler);
    sigaction(SIGSEGV, nullptr, &sa);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
    sigaction(SIGUSR1, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);

    fd1_output([] {
        raise(SIGPIPE);
        raise(SIGPIPE);
    });
    EXPECT_EQ(g_link_running.load(), 0);
    EXPECT_TRUE(wake_readable());
    link_wake_drain();
    EXPECT_FALSE(wake_readable());
}

// A child that installs the handlers and then does `body`; returns its wait status and output.
template <typename F>
std::pair<int, std::string> in_child(F body) {
    int p[2];
    if (pipe(p) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        setup_signals();
        body();
        _exit(100 + g_exit_code.load());
    }
    close(p[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, out};
}

TEST(FaultSignals, OwnFaultEndsTheProcessByThatSignal) {
    auto [status, out] = in_child([] {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(out.rfind("Segmentation fault in Thread id: ", 0), 0u) << out;
}

TEST(FaultSignals, SentFromOutsideWindsDownLikeTermination) {
    const struct {
        int signo;
        int exit_code;
        const char* line;
    } cases[] = {{SIGBUS, 1, "Unhandled signal 7\n"}, {SIGFPE, 1, "Unhandled signal 8\n"},
                 {SIGILL, 1, "Unhandled signal 4\n"}, {SIGSEGV, 2, "Segmentation fault in Thread id: "}};
    for (const auto& c : cases) {
        auto [status, out] = in_child([&] { kill(getpid(), c.signo); });
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.signo;
        EXPECT_EQ(WEXITSTATUS(status), 100 + c.exit_code) << "signal " << c.signo;
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    }
}

// A loopback listener for the connection loop; the caller closes it.
int listen_loopback(sockaddr_in& server) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    server = sockaddr_in{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof server;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len) != 0)
        ADD_FAILURE() << "no loopback listener";
    return listener;
}

int accepted_count(int listener) {
    int accepted = 0;
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (int c; (c = accept(listener, nullptr, nullptr)) >= 0; ++accepted) close(c);
    return accepted;
}

// One run of the connection loop against a loopback listener of its own, with `start` as the
// thread-start seam; the flags are reset after it.
struct LoopRun {
    int status = -1;
    std::string out;
    int accepted = 0;
};
LoopRun run_loop(thread_start_fn start) {
    sockaddr_in server;
    const int listener = listen_loopback(server);
    set_thread_start(start);
    LoopRun r;
    r.out = fd1_output([&] { r.status = connection_loop(server); });
    debug_run = 0;
    g_exit_code = 0;
    g_link_running = 0;
    set_thread_start(nullptr);
    r.accepted = accepted_count(listener);
    close(listener);
    return r;
}

// Threads that cannot be started: every connection counts as a failed attempt, with the line
// and the 6-second pause of one, and termination during the pause ends the loop with 255.
TEST(ConnectionLoop, NoThreadStartedIsAFailedAttemptWithItsPause) {
    static std::atomic<int> starts{0};
    starts = 0;
    testing_support::FakeClock clock;
    clock.on_sleep([](size_t index, uint64_t) {
        if (index == 1) g_exit_code = 1;
    });
    debug_run = 1;
    g_exit_code = 0;
    const LoopRun r = run_loop([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
        // A loop that reconnects without a pause is stopped here, so that it fails, not hangs.
        if (++starts >= 7) g_exit_code = 1;
        return EAGAIN;
    });

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "connect server success\nconnect fail\r\nconnect server success\nconnect fail\r\n");
    EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{6000000, 6000000}));
    EXPECT_EQ(starts.load(), 6);
    EXPECT_EQ(r.accepted, 2);
}

// A termination signal that came before the loop set the link flag and drained the wake-up pipe
// (here: before the loop began) is not undone by them: no connection, no thread.
TEST(ConnectionLoop, TerminationBeforeTheLinkFlagIsSetIsNotLost) {
    static std::atomic<int> starts{0};
    starts = 0;
    testing_support::FakeClock clock;
    g_exit_code = 1;
    g_link_running = 0;
    const LoopRun r = run_loop([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
        ++starts;
        g_link_running = 0;  // so that a loop that does start threads still ends
        return EAGAIN;
    });

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(r.accepted, 0);
}

// A connection on which only some threads could be started is logged; the started ones run it.
TEST(ConnectionLoop, PartialThreadStartIsLogged) {
    static std::atomic<int> starts{0};
    starts = 0;
    debug_run = 1;
    g_exit_code = 0;
    const LoopRun r = run_loop([](pthread_t* t, const pthread_attr_t*, void* (*)(void*), void*) {
        if (++starts == 2) return EAGAIN;
        // Stands in for a worker: the connection ends as on SIGTERM.
        return pthread_create(t, nullptr, [](void*) -> void* {
            g_exit_code = 1;
            g_link_running = 0;
            return nullptr;
        }, nullptr);
    });

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "connect server success\ncreate thread fail, 2 of 3 running\n");
    EXPECT_EQ(starts.load(), 3);
    EXPECT_EQ(r.accepted, 1);
}

TEST(LinkTimeouts, EachConnectionAbortsWhenItMakesNoProgress) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_link_timeouts(fd), 0);
    auto get = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd, level, name, &v, &len);
        return v;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    close(fd);
}

}  // namespace
