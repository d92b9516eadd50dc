// Any text as the agent's settings file: the server address always ends up an IPv4 endpoint on
// the fixed port, whatever the file holds; the TLS settings are usable only when whole.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/settings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    debug_run.store(1);  // diagnostics to standard output, never the machine's system log
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put_file(kAgentConfPath, {reinterpret_cast<const char*>(data), size});
    sockaddr_in out;
    load_server_endpoint(out);
    if (out.sin_family != AF_INET || out.sin_port != htons(kServerPort)) std::abort();
    tls_settings_t tls;
    load_tls_settings(tls);
    const auto ended = [](const char* text) { return std::memchr(text, 0, kTlsTextMax) != nullptr; };
    if (!ended(tls.ca_file) || !ended(tls.server_name) || !ended(tls.cert_file) || !ended(tls.key_file)) std::abort();
    if (tls.usable && (!tls.enabled || !tls.ca_file[0] || !tls.server_name[0] || tls.port == 0 ||
                       !tls.cert_file[0] != !tls.key_file[0])) {
        std::abort();
    }
    return 0;
}
