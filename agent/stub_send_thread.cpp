// Stand-in for the report sender until the report cycle lands: paces the connection in one-second
// steps and leaves when the link ends.
#include <cstdint>
#include <cstdio>

#include "agent/agent_state.h"
#include "agent/threads.h"
#include "common/clock.h"

void* send_thread(void*) {
    while (g_link_running.load()) appliance::sleep_s(1);
    std::puts("send thread exit");
    return nullptr;
}
