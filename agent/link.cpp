#include "agent/link.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <ctime>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "agent/agent_state.h"
#include "agent/plain_text.h"
#include "agent/threads.h"
#include "common/broken_output.h"
#include "common/clock.h"
#include "common/unique_fd.h"

const signal_action_t g_signal_table[] = {
    {SIGINT, "signal SIGINT ", "\n", false, 0},
    {SIGPIPE, "signal SIGPIPE ", "\n", true, 0},
    {SIGTERM, "signal SIGTERM ", ",exit\n", true, 1},
    {SIGQUIT, "signal SIGQUIT ", "\n", true, 1},
    {SIGABRT, "signal SIGABRT ", "\n", true, 1},
    {SIGSEGV, "Segmentation fault in Thread id: ", "\n", true, 2},
    {SIGHUP, "Unhandled signal ", "\n", true, 1},
    {SIGILL, "Unhandled signal ", "\n", true, 1},
    {SIGTRAP, "Unhandled signal ", "\n", true, 1},
    {SIGBUS, "Unhandled signal ", "\n", true, 1},
    {SIGFPE, "Unhandled signal ", "\n", true, 1},
    {SIGSTKFLT, "Unhandled signal ", "\n", true, 1},
    {SIGTSTP, "Unhandled signal ", "\n", true, 1},
    {SIGURG, "Unhandled signal ", "\n", true, 1},
    {SIGXCPU, "Unhandled signal ", "\n", true, 1},
    {SIGXFSZ, "Unhandled signal ", "\n", true, 1},
    {SIGPWR, "Unhandled signal ", "\n", true, 1},
    {SIGSYS, "Unhandled signal ", "\n", true, 1},
};
const size_t g_signal_table_size = sizeof g_signal_table / sizeof g_signal_table[0];

namespace {

// Both written only by setup_signals before any thread starts. The wake-up pipe gets a byte for
// every signal that ends a link and is drained before each connection; the exit pipe gets one for
// every termination signal and is never drained, so that it stays readable to every wait that
// watches it, however late the wait begins, until the process ends.
int g_wake_pipe[2] = {-1, -1};
int g_exit_pipe[2] = {-1, -1};

thread_start_fn g_thread_start = nullptr;  // bound before the loop runs

// The thread inside a send on the server link (sends are one at a time), 0 when none: a SIGPIPE
// raised on it is the link's.
std::atomic<pid_t> g_link_sender{0};
// The thread whose handler line failed on a broken output: the SIGPIPE that write raised on it is
// the handler's own, not the link's.
std::atomic<pid_t> g_own_sigpipe{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// An output whose reader has gone. Polling shows a pipe without readers (POLLERR) and a socket
// shut down both ways (POLLHUP), but a stream socket whose reader only shut down its receive side
// polls as writable: an empty send, which writes nothing, fails on it as a real one does.
bool output_fd_broken(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    return send(fd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
}

// Points each of fd 1 and fd 2 whose reader has gone at /dev/null.
void move_broken_outputs() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (output_fd_broken(fd)) appliance::fd_to_null(fd);
}

// Who raised a SIGPIPE. The kernel raises it for a failed write on the thread that wrote, naming
// the process itself as sender (SI_USER, its own pid); kill(2) from elsewhere names another pid,
// raise(3) and tgkill(2) have codes of their own.
enum class sigpipe_origin { link, output, outside };

sigpipe_origin origin_of(const siginfo_t* info) {
    if (g_link_sender.load() == this_thread()) return sigpipe_origin::link;
    if (info && info->si_code == SI_USER && info->si_pid == getpid()) return sigpipe_origin::output;
    return sigpipe_origin::outside;
}

void handle_signal(int signo, sigpipe_origin origin);

void sigpipe_handler(int signo, siginfo_t* info, void*) { handle_signal(signo, origin_of(info)); }

bool is_fault_signal(int signo) {
    return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
}

// Fault signals come with their origin. Raised by the agent's own instruction (a positive si_code
// is the kernel's), returning would run that instruction again: after the line the process ends
// by the same signal under its default action, so that whoever started it sees the crash. Sent
// from outside (kill, tgkill, sigqueue) it winds the agent down like the other termination signals.
void fault_handler(int signo, siginfo_t* info, void*) {
    handle_signal(signo, sigpipe_origin::outside);
    if (!info || info->si_code <= 0) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);
}

// Each connect attempt gets a socket of its own: one that an interrupted connect left in progress
// is never reused, and one whose connect did complete is only ever used as connected.
appliance::unique_fd new_socket() { return appliance::unique_fd(socket(AF_INET, SOCK_STREAM, 0)); }

// One connect attempt: 0 once connected, -1 for a failed attempt (refused, unreachable, timed out,
// or cut short by a signal on this thread or by termination). Made without blocking and waited
// for with the exit pipe, so that a termination signal that came just before connect(2) does not
// wait for the SYN time-out; the connected socket is blocking again, as the sends expect.
int connect_watching(int fd, const sockaddr_in& server) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_exit_pipe[0], POLLIN, 0}};
        int error = -1;
        socklen_t len = sizeof error;
        // A connection that did complete counts, even with termination asked for at the same time.
        if (poll(p, 2, -1) > 0 && p[0].revents != 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0)
            rc = error == 0 ? 0 : -1;
    }
    if (fcntl(fd, F_SETFL, flags) != 0) return -1;
    return rc;
}

// The line and pause of a failed connection attempt; true when termination was asked for. A
// termination that cut the attempt itself short (an interrupted connect) skips the pause.
bool failed_attempt() {
    std::puts("connect fail\r");
    if (g_exit_code.load() != 0) return true;
    appliance::sleep_s(6);
    return g_exit_code.load() != 0;
}

}  // namespace

namespace {

void handle_signal(int signo, sigpipe_origin origin) {
    const int saved_errno = errno;
    const pid_t self = this_thread();
    // A broken standard output is moved to /dev/null before the line is written, so that the line
    // raises no SIGPIPE of its own. A SIGPIPE that a diagnostic line raised says nothing about the
    // link, which is kept; nor does one that the handler's own line raised on this thread.
    move_broken_outputs();
    pid_t own = self;
    if (signo == SIGPIPE && (origin == sigpipe_origin::output || g_own_sigpipe.compare_exchange_strong(own, 0))) {
        errno = saved_errno;
        return;
    }
    const signal_action_t* action = nullptr;
    for (size_t i = 0; i < g_signal_table_size; ++i) {
        if (g_signal_table[i].signo == signo) action = &g_signal_table[i];
    }
    if (action) {
        const long number = signo == SIGSEGV ? self : signo;
        char line[96];
        size_t n = text_append(line, 0, sizeof line, action->prefix);
        n = text_append_number(line, n, sizeof line, number);
        n = text_append(line, n, sizeof line, action->suffix);
        ssize_t ignored = write(STDOUT_FILENO, line, n);
        if (ignored < 0 && errno == EPIPE) {
            appliance::fd_to_null(STDOUT_FILENO);
            g_own_sigpipe.store(self);
        }
        if (action->exit_code) {
            g_exit_code.store(action->exit_code);
            if (g_exit_pipe[1] >= 0) ignored = write(g_exit_pipe[1], "", 1);
        }
        if (action->ends_link) {
            g_link_running.store(0);
            if (g_wake_pipe[1] >= 0) ignored = write(g_wake_pipe[1], "", 1);
        }
    }
    errno = saved_errno;
}

}  // namespace

void signal_handler(int signo) { handle_signal(signo, sigpipe_origin::outside); }

int setup_signals() {
    int rc = 0;
    for (int* p : {g_wake_pipe, g_exit_pipe}) {
        if (p[0] < 0 && pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
            p[0] = p[1] = -1;
            rc = -1;
        }
    }
    for (size_t i = 0; i < g_signal_table_size; ++i) {
        const int signo = g_signal_table[i].signo;
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        if (is_fault_signal(signo) || signo == SIGPIPE) {
            // SA_SIGINFO only tells the handler where the fault or the SIGPIPE came from; like the
            // others it leaves interrupted calls unrestarted.
            sa.sa_sigaction = signo == SIGPIPE ? sigpipe_handler : fault_handler;
            sa.sa_flags = SA_SIGINFO;
        } else {
            sa.sa_handler = signal_handler;
            sa.sa_flags = 0;
        }
        sigaction(signo, &sa, nullptr);
    }
    return rc;
}

void set_thread_start(thread_start_fn fn) { g_thread_start = fn; }

int link_wake_fd() { return g_wake_pipe[0]; }

int exit_wake_fd() { return g_exit_pipe[0]; }

ssize_t link_send(int fd, const void* data, size_t length) {
    for (;;) {
        g_link_sender.store(this_thread());
        const ssize_t n = send(fd, data, length, MSG_DONTWAIT);
        g_link_sender.store(0);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        // The server takes nothing more for now: wait for room as a blocking send would, or for
        // termination, which a stalled server would otherwise hold up until the link times out.
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_exit_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return -1;  // cut short by a signal, as a blocking send is
        if (p[1].revents) {
            errno = ECANCELED;
            return -1;
        }
    }
}

namespace {

// The agent's clock: the real one, but its sleeps end once termination has been asked for, on
// whichever thread the signal ran. A signal on the sleeping thread ends them early too, as it
// ends a nanosleep.
class exit_aware_clock final : public appliance::Clock {
public:
    void sleep_us(uint64_t us) override {
        const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        pollfd p{g_exit_pipe[0], POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
    }
    uint64_t now_us() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    }
};

exit_aware_clock g_agent_clock;

}  // namespace

appliance::Clock& agent_clock() { return g_agent_clock; }

void link_wake_drain() {
    if (g_wake_pipe[0] < 0) return;
    char buf[64];
    while (read(g_wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

int set_link_timeouts(int fd) {
    const unsigned user_timeout = kLinkUserTimeoutMs;
    const int on = 1, idle = kLinkKeepIdleS, interval = kLinkKeepIntervalS, count = kLinkKeepCount;
    int rc = 0;
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    rc |= setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return rc == 0 ? 0 : -1;
}

int connection_loop(const sockaddr_in& server) {
    for (bool connected_before = false;; connected_before = true) {
        g_link_running.store(1);
        // Bytes left by signals of the previous connection would wake the new receiver at once.
        link_wake_drain();
        // Looked at after the flag is set and the pipe drained: a termination signal that came
        // before either (since the last look at the exit code) would otherwise be undone by them.
        if (g_exit_code.load()) return connected_before ? 0 : 255;
        appliance::unique_fd sock = new_socket();
        if (!sock) {
            std::puts("creat fd fail\r");
            return 255;
        }
        while (connect_watching(sock.get(), server) != 0) {
            if (failed_attempt()) return 255;
            sock = new_socket();
            if (!sock) {
                std::puts("creat fd fail\r");
                return 255;
            }
        }
        set_link_timeouts(sock.get());
        agent_log("connect server success\n");

        void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(sock.get()));
        void* (*const entries[3])(void*) = {send_thread, receive_thread, slot_thread};
        const thread_start_fn start = g_thread_start ? g_thread_start : pthread_create;
        pthread_t threads[3];
        bool started[3];
        int running = 0;
        for (int i = 0; i < 3; ++i) {
            started[i] = start(&threads[i], nullptr, entries[i], arg) == 0;
            running += started[i];
        }
        if (running > 0 && running < 3) agent_log("create thread fail, %d of 3 running\n", running);
        for (int i = 0; i < 3; ++i) {
            if (started[i]) pthread_join(threads[i], nullptr);
        }
        sock.reset();
        // Without a thread nothing would wait for the link's end: reconnecting at once would
        // storm the server at full speed for as long as threads cannot be made.
        if (!running) {
            if (failed_attempt()) return 255;
            continue;
        }
        if (g_exit_code.load()) return 0;
    }
}
