#include "agent/agent_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "common/sandbox.h"

agent_flag_t debug_run{0};
agent_flag_t g_link_running{0};
agent_flag_t g_exit_code{0};
agent_flag_t g_sysinfo_valid{0};

namespace {

// Set by agent_log_open at start, before any other thread runs; or, in code that never called
// it (unit tests), by the first line logged, from the root in force then.
std::atomic<bool> g_log_opened{false};
std::mutex g_log_open_mutex;
bool g_log_sandboxed = false;
int g_log_fd = -1;
sockaddr_un g_log_addr{};

void open_log_locked() {
    if (g_log_fd >= 0) close(g_log_fd);
    g_log_fd = -1;
    g_log_sandboxed = !appliance::sandbox_root().empty();
    if (!g_log_sandboxed) {
        openlog("APP", 0, LOG_DAEMON);
    } else if (appliance::sandbox_socket_address("/dev/log", g_log_addr) == 0) {
        // Unconnected, so that a sink started after the agent still gets the lines that follow.
        g_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    g_log_opened.store(true, std::memory_order_release);
}

// "<30>Mmm dd hh:mm:ss APP: text", the datagram the C library's syslog sends; the month names
// are fixed, whatever the locale.
void sandbox_vsyslog(const char* fmt, va_list ap) {
    if (g_log_fd < 0) return;
    static constexpr char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = std::time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char msg[2048];
    const int head = std::snprintf(msg, sizeof msg, "<%d>%s %2d %02d:%02d:%02d APP: ",
                                   LOG_DAEMON | LOG_INFO, kMonths[t.tm_mon % 12], t.tm_mday,
                                   t.tm_hour, t.tm_min, t.tm_sec);
    const int body = std::vsnprintf(msg + head, sizeof msg - static_cast<size_t>(head), fmt, ap);
    if (body < 0) return;
    const size_t len = std::min(static_cast<size_t>(head) + static_cast<size_t>(body), sizeof msg - 1);
    sendto(g_log_fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&g_log_addr), sizeof g_log_addr);
}

}  // namespace

void agent_log_open() {
    std::lock_guard<std::mutex> lock(g_log_open_mutex);
    open_log_locked();
}

void agent_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (debug_run.load(std::memory_order_relaxed)) {
        std::vprintf(fmt, ap);
        va_end(ap);
        return;
    }
    if (!g_log_opened.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_log_open_mutex);
        if (!g_log_opened.load(std::memory_order_relaxed)) open_log_locked();
    }
    if (g_log_sandboxed) {
        sandbox_vsyslog(fmt, ap);
    } else {
        vsyslog(LOG_INFO, fmt, ap);
    }
    va_end(ap);
}
