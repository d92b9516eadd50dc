// The agent's process and connection lifecycle: the signal table and its handler, the wake-up pipe
// that tells a waiting receiver the link has ended and the exit pipe that tells every wait that
// termination was asked for, the sends on the link, the socket options of each connection, and the
// connection loop that main() runs. The handler runs on any thread, takes no lock and only stores
// the one-byte flags, writes its line and writes the pipes; the loop owns the socket. A standard
// output whose reader has gone is moved to /dev/null by the handler, and the SIGPIPE that a line
// written to it raised leaves the link alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include "common/clock.h"

// One row of the signal table: the line is prefix, a number, suffix (the signal number, or the
// thread id for SIGSEGV).
struct signal_action_t {
    int signo;
    const char* prefix;
    const char* suffix;
    bool ends_link;     // g_link_running := 0
    uint8_t exit_code;  // g_exit_code := this when non-zero
};

extern const signal_action_t g_signal_table[];
extern const size_t g_signal_table_size;

// The handler of every signal in the table; signals outside it are ignored. A SIGPIPE given here is
// taken as sent from outside the process: it ends the link.
void signal_handler(int signo);

// Creates the two pipes and installs the handlers: no restart of interrupted calls, empty mask.
// Returns 0, or -1 when a pipe cannot be created (the handlers are installed regardless).
int setup_signals();

// Read end of the wake-up pipe: readable once the handler has ended a link. Only the connection
// loop drains it (before each connection's threads start); the receiver only waits on it. -1
// before setup_signals.
int link_wake_fd();
void link_wake_drain();

// Read end of the exit pipe: readable from the first termination signal on, for good. The waits
// that would hold up the agent's end watch it: a request's wait for its reply, a send that waits
// for room on the link, a connect, and the agent's sleeps (agent_clock). -1 before setup_signals.
int exit_wake_fd();

// The agent's clock, for main to bind (appliance::set_clock): the real clock, whose sleeps end at
// once when termination is asked for.
appliance::Clock& agent_clock();

// One send on the server link for frame_write, as a blocking send with no flags (a broken link
// raises SIGPIPE, which the handler then knows for the link's): the bytes sent, or -1 with errno
// (EINTR when a signal cut the wait for room short, ECANCELED after termination).
ssize_t link_send(int fd, const void* data, size_t length);

// A link that makes no progress is aborted by the kernel: unacknowledged data after 60 s, and
// keep-alive probes after 60 s idle, every 10 s, 3 of them. Returns 0, or -1 when an option failed.
constexpr unsigned kLinkUserTimeoutMs = 60000;
constexpr int kLinkKeepIdleS = 60;
constexpr int kLinkKeepIntervalS = 10;
constexpr int kLinkKeepCount = 3;
int set_link_timeouts(int fd);

// Connects, runs the three worker threads per connection and reconnects until a termination
// signal. A connection on which none of the three threads could be started counts as a failed
// attempt, with its line and pause; one on which only some could be started is logged and kept.
// Returns 255 when a socket cannot be created or termination came before the first connection
// or while connecting, and 0 after an orderly end (the caller then removes the local socket).
int connection_loop(const sockaddr_in& server);

// The thread-start seam of the connection loop: pthread_create unless a test binds another
// function with its signature; nullptr restores it.
using thread_start_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_start(thread_start_fn fn);
