#include "agent/link.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
#include "agent/channel.h"
#include "agent/frame.h"
#include "tests/agent/fake_daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"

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

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
bool wake_readable() { return readable(link_wake_fd()); }

// The exit pipe is never drained in the agent (it ends after a termination); tests that stand in
// for one take its bytes off again, so that the next test starts with none.
void drain_exit_pipe() {
    char buf[64];
    while (exit_wake_fd() >= 0 && read(exit_wake_fd(), buf, sizeof buf) > 0) {
    }
}

// Back to a running link without any signal seen.
void reset_flags() {
    g_link_running = 1;
    g_exit_code = 0;
    link_wake_drain();
    drain_exit_pipe();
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
    void SetUp() override { reset_flags(); }
    void TearDown() override {
        reset_flags();
        g_link_running = 0;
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
        // A receiver waiting on the pipe wakes exactly when the link ends, and every wait that
        // watches the exit pipe exactly when the agent is to end.
        EXPECT_EQ(wake_readable(), c.link_after == 0) << "signal " << c.signo;
        EXPECT_EQ(readable(exit_wake_fd()), c.exit_after != 0) << "signal " << c.signo;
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

// Where a SIGPIPE came from decides what it does: a failed write on the link ends the link, one
// of a diagnostic line on a broken standard output only moves that output to /dev/null, for good
// (later lines go there and raise nothing), and one sent from outside ends the link like SIGPIPE
// always has. Each case runs in a child with fd 1 as given.
enum class output_kind {
    read,            // a pipe that the test reads
    reader_gone,     // a pipe whose reader has closed it: polls as broken
    reader_shut_rd,  // a stream socket whose reader shut down its receive side: polls as writable
};
enum class raised_by { line, link_send, outside };

struct sigpipe_case {
    const char* name;
    output_kind output;
    raised_by by;
    bool link_after;  // g_link_running after the SIGPIPE
    bool null_after;  // fd 1 is /dev/null after it
    const char* line;  // what the test read on fd 1 (output_kind::read only)
};

const sigpipe_case kSigpipeCases[] = {
    {"line on an output whose reader has gone", output_kind::reader_gone, raised_by::line, true, true, ""},
    {"line on an output whose reader shut down reading", output_kind::reader_shut_rd, raised_by::line, true, true, ""},
    {"send on a broken link", output_kind::read, raised_by::link_send, false, false, "signal SIGPIPE 13\n"},
    {"send on a broken link, the output broken too", output_kind::reader_gone, raised_by::link_send, false, true, ""},
    {"from outside, the output broken", output_kind::reader_shut_rd, raised_by::outside, false, true, ""},
    {"from outside", output_kind::read, raised_by::outside, false, false, "signal SIGPIPE 13\n"},
};

TEST(SigpipeOrigin, TheFailedWriteTellsTheLinkFromABrokenOutput) {
    for (const sigpipe_case& c : kSigpipeCases) {
        SCOPED_TRACE(c.name);
        int out[2], result[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(result), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            close(result[0]);
            int keep = -1;  // the reader's end that must stay open
            if (c.output == output_kind::read) {
                dup2(out[1], STDOUT_FILENO);
            } else if (c.output == output_kind::reader_gone) {
                int p[2];
                if (pipe(p) != 0) _exit(2);
                dup2(p[1], STDOUT_FILENO);
                close(p[0]);
                close(p[1]);
            } else {
                int sp[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) _exit(2);
                dup2(sp[0], STDOUT_FILENO);
                close(sp[0]);
                shutdown(sp[1], SHUT_RD);
                keep = sp[1];
            }
            close(out[1]);
            setup_signals();
            g_link_running = 1;
            if (c.by == raised_by::line) {
                ssize_t ignored = write(STDOUT_FILENO, "update_slot_info: a line\n", 25);
                (void)ignored;
            } else if (c.by == raised_by::link_send) {
                int link[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0) _exit(2);
                close(link[1]);
                const uint8_t frame[16] = {};
                frame_write(link[0], frame, sizeof frame);
            } else {
                raise(SIGPIPE);
            }
            char target[64] = {};
            const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
            const char report[3] = {static_cast<char>(g_link_running.load()),
                                    static_cast<char>(n > 0 && std::string(target) == "/dev/null"),
                                    static_cast<char>(write(STDOUT_FILENO, "next\n", 5) == 5)};
            ssize_t ignored = write(result[1], report, sizeof report);
            (void)ignored;
            if (keep >= 0) close(keep);
            _exit(0);
        }
        close(out[1]);
        close(result[1]);
        std::string line;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
        char report[3] = {-1, -1, -1};
        EXPECT_EQ(read(result[0], report, sizeof report), 3);
        close(out[0]);
        close(result[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(report[0], c.link_after) << "the link goes on";
        EXPECT_EQ(report[1], c.null_after) << "fd 1 is /dev/null";
        EXPECT_EQ(report[2], 1) << "a later line goes out without error, so raises no SIGPIPE";
        if (c.output == output_kind::read) {
            EXPECT_EQ(line, std::string(c.line) + "next\n");
        }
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

// A wait of the agent that nothing in the test ends by itself: run() blocks until release().
struct blocked_wait {
    virtual ~blocked_wait() = default;
    virtual int run() = 0;
    virtual void release(pthread_t runner) = 0;
};

// A request to a daemon that reads it and answers only when released.
struct silent_daemon_request final : blocked_wait {
    testing_support::Sandbox box;
    std::mutex mu;
    agent_test::bytes last;
    agent_test::fake_daemon daemon{[this](const agent_test::bytes& req) {  // its thread starts here
        std::lock_guard<std::mutex> lock(mu);
        last = req;
        return std::vector<agent_test::send_item>{};
    }};
    ~silent_daemon_request() override { agent_test::reset_channel(); }
    int run() override {
        static cmdlinerw_t req;
        cmd_request_init(&req, 1, CmdSetOlt, 0);
        cmd_reply_t reply;
        return send_message(&req, sizeof req, 4, &reply);
    }
    void release(pthread_t) override {
        std::lock_guard<std::mutex> lock(mu);
        daemon.send({agent_test::fake_daemon::reply_to(last)});
    }
};

// A frame on a link whose peer reads nothing until released, its buffers full.
struct stalled_link_send final : blocked_wait {
    int fds[2] = {-1, -1};
    stalled_link_send() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        const uint8_t junk[4096] = {};
        while (send(fds[0], junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
    }
    ~stalled_link_send() override {
        close(fds[0]);
        close(fds[1]);
    }
    int run() override {
        const uint8_t frame[99] = {};
        return frame_write(fds[0], frame, sizeof frame);
    }
    void release(pthread_t) override {
        uint8_t buf[65536];
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (read(fds[1], buf, sizeof buf) > 0) {
        }
    }
};

// The connection loop toward a listener whose backlog is full: the kernel drops the SYN, and a
// connect waits for its time-out (about two minutes) unless the listener goes (release).
struct connect_to_full_backlog final : blocked_wait {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    testing_support::FakeClock clock;  // the pause after a failed attempt
    connect_to_full_backlog() {
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof server;
        if (bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len) != 0 ||
            connect(filler, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            ADD_FAILURE() << "no listener with a full backlog";
    }
    ~connect_to_full_backlog() override {
        close(filler);
        if (listener >= 0) close(listener);
    }
    // Its lines go to the test's output: capturing them would redirect the failures that the
    // test thread prints meanwhile.
    int run() override { return connection_loop(server); }
    void release(pthread_t) override {
        close(listener);  // the next SYN is refused
        listener = -1;
    }
};

// A pause of the agent's clock; a signal on its own thread ends it (as it ends a nanosleep).
struct agent_clock_sleep final : blocked_wait {
    int run() override {
        agent_clock().sleep_us(60000000);
        return 0;
    }
    void release(pthread_t runner) override { pthread_kill(runner, SIGINT); }
};

struct termination_case {
    const char* name;
    std::function<std::unique_ptr<blocked_wait>()> make;
    int terminated;  // the result when termination ended the wait
    int released;    // the result when release() did
    bool pipe_too;   // also run with a SIGPIPE, which must leave the wait alone
};

// Each wait that could hold up the agent's end: termination, handled on another thread (as a
// signal to the process usually is), ends it within a second; a SIGPIPE, which only ends the
// link, leaves it to go on.
TEST(Termination, EndsEveryWaitAtOnceAndASigpipeNone) {
    ASSERT_EQ(setup_signals(), 0);
    const termination_case cases[] = {
        {"request to a silent daemon", [] { return std::make_unique<silent_daemon_request>(); }, -1, 0, true},
        {"send on a stalled link", [] { return std::make_unique<stalled_link_send>(); }, -1, 0, true},
        {"connect toward a full backlog", [] { return std::make_unique<connect_to_full_backlog>(); }, 255, 255, false},
        {"sleep of the agent's clock", [] { return std::make_unique<agent_clock_sleep>(); }, 0, 0, true},
    };
    for (const termination_case& c : cases) {
        for (int signo : {SIGTERM, SIGPIPE}) {
            if (signo == SIGPIPE && !c.pipe_too) continue;
            SCOPED_TRACE(std::string(c.name) + (signo == SIGTERM ? ", SIGTERM" : ", SIGPIPE"));
            reset_flags();
            std::unique_ptr<blocked_wait> w = c.make();
            std::atomic<bool> done{false};
            int result = -2;
            std::thread runner([&] {
                result = w->run();
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_FALSE(done) << "the wait did not block";
            fd1_output([&] { signal_handler(signo); });
            for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const bool ended = done;
            EXPECT_EQ(ended, signo == SIGTERM) << (ended ? "a SIGPIPE ended the wait" : "termination did not end it within 1 s");
            if (!ended) w->release(runner.native_handle());
            runner.join();
            EXPECT_EQ(result, ended ? c.terminated : c.released);
        }
    }
    reset_flags();
    g_link_running = 0;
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
