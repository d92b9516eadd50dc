// Any answers of the local daemon through one poll pass into the device cache, and every report
// step over what the cache then holds. Each request is answered as the input says: silent, the
// virtual OLT's own answer from one of the models with some bytes changed and perhaps cut
// short, the request's header (and an ONU table's PON byte) with any bytes after it, or any
// datagram at all.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cache.h"
#include "agent/reports.h"
#include "fuzz/fake_channel.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"
#include "sim/vold/olt.h"

namespace {

int g_sink = -1;  // the reports' socket: datagrams to a loopback port nobody reads, never blocks
fuzz::Input* g_in = nullptr;
vold::olt* g_olt = nullptr;

std::vector<std::string> daemon_answer(const uint8_t* req, size_t n) {
    fuzz::Input& in = *g_in;
    if (in.empty()) return {};
    const uint8_t how = in.byte();
    switch (how & 3) {
    case 0: return {};
    case 1: {
        std::string log;
        std::vector<uint8_t> reply = g_olt->answer(req, n, log);
        for (int k = (how >> 2) & 7; k > 0 && !reply.empty(); --k) {
            const size_t at = in.le16() % reply.size();
            reply[at] ^= in.byte();
        }
        if (how & 0x20) reply.resize(std::min<size_t>(reply.size(), in.le16()));
        return {std::string(reply.begin(), reply.end())};
    }
    case 2: {
        // The channel takes only a reply that repeats the header, and an ONU table's PON byte.
        std::string reply = std::string(reinterpret_cast<const char*>(req), 5) + std::string(in.chunk(8192));
        if (req[1] == CmdOnuTab && req[2] == 0 && reply.size() > CMD_RESP_PAYLOAD)
            reply[CMD_RESP_PAYLOAD] = static_cast<char>(req[CMD_REQ_PAYLOAD]);
        return {reply};
    }
    default: return {std::string(in.chunk(8192))};
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    fuzz::instant_clock();
    debug_run.store(1);  // diagnostics to standard output, never the machine's system log
    g_link_running.store(1);  // the poller ends its pass early once the link is down
    fuzz::models();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int drop = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (drop < 0 || g_sink < 0 || bind(drop, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(drop, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(g_sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        std::abort();
    int small = 4096;
    setsockopt(drop, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    fuzz::fake_channel_start();
    fuzz::fake_channel_answer(daemon_answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const auto& models = fuzz::models();
    vold::olt olt(models[in.byte() % models.size()]);
    g_in = &in;
    g_olt = &olt;

    std::memset(&g_sys_info, 0, sizeof g_sys_info);
    std::memset(g_slot_info, 0, sizeof g_slot_info);
    std::memset(g_onu_info, 0, sizeof g_onu_info);
    g_sysinfo_valid.store(0);
    fuzz::fake_channel_drain();

    update_slot_info();
    for (int (*step)(int) : {send_olt_slot_info, send_olt_base_info, send_olt_pon_statistic,
                             send_olt_ge_statistic, send_olt_pon_report, send_olt_onu_info,
                             send_olt_onu_status})
        step(g_sink);
    g_in = nullptr;
    g_olt = nullptr;
    return 0;
}
