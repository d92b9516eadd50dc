#include "agent/agent_state.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

agent_flag_t debug_run{0};
agent_flag_t g_link_running{0};
agent_flag_t g_exit_code{0};
agent_flag_t g_sysinfo_valid{0};

void agent_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (debug_run.load(std::memory_order_relaxed)) {
        std::vprintf(fmt, ap);
    } else {
        vsyslog(LOG_INFO, fmt, ap);
    }
    va_end(ap);
}
