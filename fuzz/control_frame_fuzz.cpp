// Any bytes as one read of control frame from the server, handled as the receive thread does:
// the frame comes back on the link exactly when its CRC is good, and the set requests go to a
// local daemon that answers, stays silent or answers with another request's header. The first
// byte steers: bit 0 seals the CRC, bit 1 puts in the device MAC (so that the fuzzer gets past
// both checks), bits 2-3 pick the daemon's answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cache.h"
#include "agent/control.h"
#include "agent/frame.h"
#include "agent/identity.h"
#include "fuzz/fake_channel.h"
#include "fuzz/fuzz_support.h"

namespace {

const uint8_t kDeviceMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
int g_link[2] = {-1, -1};  // [0] the agent's end, [1] the server's
int g_answer_mode = 0;

std::vector<std::string> daemon_answer(const uint8_t* req, size_t) {
    std::string head(reinterpret_cast<const char*>(req), 5);  // slot, type, tag
    switch (g_answer_mode) {
    case 0: return {};
    case 1: return {head + std::string("\0\0\0\0", 4)};
    case 2: head[1] ^= 1; return {head + std::string("\0\0\0\0", 4)};
    default: return {std::string(1, '\0')};
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    fuzz::instant_clock();
    debug_run.store(1);  // diagnostics to standard output, never the machine's system log
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_link) != 0) std::abort();
    fcntl(g_link[1], F_SETFL, O_NONBLOCK);
    sys_info_t info{};
    std::memcpy(info.mac, kDeviceMac, sizeof kDeviceMac);
    std::strcpy(info.name, "Lab OLT in the east wing, rack 7");
    std::strcpy(info.description, "Lab chassis");
    std::strcpy(info.location, "Rack 7");
    identity_update(info);
    fuzz::fake_channel_start();
    fuzz::fake_channel_answer(daemon_answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string_view body = in.rest();
    std::vector<uint8_t> frame(body.begin(), body.end());
    if ((mode & 2) && frame.size() >= 8) std::memcpy(frame.data() + 2, kDeviceMac, sizeof kDeviceMac);
    if ((mode & 1) && frame.size() >= kFrameHeadSize + kFrameCrcSize) frame_seal(frame.data(), frame.size());
    g_answer_mode = (mode >> 2) & 3;

    fuzz::fake_channel_drain();
    control_handle_frame(g_link[0], frame.data(), frame.size());

    std::vector<uint8_t> back(kControlMaxFrame + 1);
    const ssize_t got = read(g_link[1], back.data(), back.size());
    const bool handled = frame.size() >= kControlMinFrame && frame.size() <= kControlMaxFrame;
    const bool good = handled && frame_crc_ok(frame.data(), frame.size());
    if (good) {
        if (got != static_cast<ssize_t>(frame.size()) || std::memcmp(back.data(), frame.data(), frame.size()) != 0)
            std::abort();
    } else if (got > 0) {
        std::abort();
    }
    return 0;
}
