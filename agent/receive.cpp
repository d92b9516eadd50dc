#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

#include "agent/agent_state.h"
#include "agent/control.h"
#include "agent/link.h"
#include "agent/threads.h"
#include "agent/tls.h"

// Sleeps until the server sends something or the link ends (the wake-up pipe stands in for a
// periodic look at the flag), so a frame is handled as soon as it arrives and an idle link costs
// nothing. Each successful read is one frame. After end-of-stream or an error the socket stays
// readable for good, so it is no longer watched: the thread then only waits for the link to end.
void* receive_thread(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    bool watch_socket = true;
    const bool tls = tls_link_active();
    uint8_t rx[2048];
    while (g_link_running.load()) {
        // Over TLS a record the session took off the socket already does not show in poll.
        if (!(watch_socket && tls && tls_link_pending())) {
            pollfd fds[2] = {{link_wake_fd(), POLLIN, 0}, {watch_socket ? fd : -1, POLLIN, 0}};
            // Without the pipe (it could not be created) the flag is looked at every millisecond.
            if (poll(fds, 2, link_wake_fd() < 0 ? 1 : -1) <= 0) continue;
            if (!fds[1].revents) continue;
        }
        // A read that fills all 2048 bytes is no frame: at most 2047 are taken. Over TLS a read
        // is (part of) one record.
        const ssize_t n = tls ? tls_link_read(rx, sizeof rx) : recv(fd, rx, sizeof rx, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            watch_socket = false;
            continue;
        }
        if (n > 0) control_handle_frame(fd, rx, static_cast<size_t>(n));
    }
    std::puts("receive thread exit");
    return nullptr;
}
