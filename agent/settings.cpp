#include "agent/settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agent_state.h"
#include "common/kvconf.h"
#include "common/sandbox.h"

void load_server_endpoint(sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(kServerPort);

    char value[64] = {0};
    const std::string path = appliance::sandbox_path(kAgentConfPath);
    const int rc = ovrin_read_config_param(path.c_str(), "server_ip", value, sizeof value);
    // Only a complete dotted address returns 1; a host name or a short form such as 10.0.0 falls
    // through to the default.
    if (rc == 0 && inet_pton(AF_INET, value, &out.sin_addr) == 1) {
        agent_log("server_ip %s from %s\n", value, kAgentConfPath);
        return;
    }
    inet_pton(AF_INET, APPLIANCE_DEFAULT_SERVER_IP, &out.sin_addr);
    // Here rc still holds the result of the read, so 0 means a value was found but did not parse.
    if (rc == 0) {
        agent_log("bad server_ip \"%s\" in %s, using the default %s\n", value, kAgentConfPath,
                  APPLIANCE_DEFAULT_SERVER_IP);
    } else if (rc == -ENOSPC) {
        agent_log("server_ip in %s too long, using the default %s\n", kAgentConfPath,
                  APPLIANCE_DEFAULT_SERVER_IP);
    } else {
        agent_log("no server_ip in %s, using the default %s\n", kAgentConfPath,
                  APPLIANCE_DEFAULT_SERVER_IP);
    }
}

namespace {

// The value of `key`, "" when the line is absent; false (with the reason logged) when the value
// does not fit.
bool read_text(const std::string& conf, const char* key, char* out, size_t size) {
    const int rc = ovrin_read_config_param(conf.c_str(), key, out, static_cast<int>(size));
    if (rc == 0) return true;
    out[0] = '\0';
    if (rc != -ENOSPC) return true;
    agent_log("%s in %s too long: no connection is made\n", key, kAgentConfPath);
    return false;
}

// A settings path: absolute as given, otherwise from the settings file's folder.
bool read_path(const std::string& conf, const char* key, char* out, size_t size) {
    char value[kTlsTextMax];
    if (!read_text(conf, key, value, sizeof value)) return false;
    const std::string path = !value[0] || value[0] == '/' ? std::string(value) : std::string(kAgentConfDir) + value;
    if (path.size() >= size) {
        agent_log("%s in %s too long: no connection is made\n", key, kAgentConfPath);
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool is_word(const char* v, const char* const* words) {
    for (; *words; ++words)
        if (std::strcmp(v, *words) == 0) return true;
    return false;
}

}  // namespace

void load_tls_settings(tls_settings_t& out) {
    std::memset(&out, 0, sizeof out);
    out.port = kServerPort;
    const std::string conf = appliance::sandbox_path(kAgentConfPath);
    char tls[16];
    static const char* const on_words[] = {"on", "1", "yes", nullptr};
    static const char* const off_words[] = {"off", "0", "no", nullptr};
    const int rc = ovrin_read_config_param(conf.c_str(), "tls", tls, sizeof tls);
    if (rc != 0 && rc != -ENOSPC) return;
    if (rc == 0 && is_word(tls, off_words)) return;
    // Anything but off asks for TLS: a value that is not understood never means plain TCP.
    out.enabled = true;
    if (rc != 0 || !is_word(tls, on_words)) {
        agent_log("bad tls \"%s\" in %s (on or off): no connection is made\n", rc == 0 ? tls : "",
                  kAgentConfPath);
        return;
    }
    if (!read_path(conf, "tls_ca_file", out.ca_file, sizeof out.ca_file) ||
        !read_text(conf, "tls_server_name", out.server_name, sizeof out.server_name) ||
        !read_path(conf, "tls_cert_file", out.cert_file, sizeof out.cert_file) ||
        !read_path(conf, "tls_key_file", out.key_file, sizeof out.key_file)) {
        return;
    }
    if (!out.ca_file[0] || !out.server_name[0]) {
        agent_log("tls on without %s in %s: no connection is made\n",
                  out.ca_file[0] ? "tls_server_name" : "tls_ca_file", kAgentConfPath);
        return;
    }
    if (!out.cert_file[0] != !out.key_file[0]) {
        agent_log("tls on with %s but no %s in %s: no connection is made\n",
                  out.cert_file[0] ? "tls_cert_file" : "tls_key_file",
                  out.cert_file[0] ? "tls_key_file" : "tls_cert_file", kAgentConfPath);
        return;
    }
    char port[16];
    const int prc = ovrin_read_config_param(conf.c_str(), "tls_port", port, sizeof port);
    if (prc == 0 || prc == -ENOSPC) {
        char* end = nullptr;
        errno = 0;
        const long p = prc == 0 ? std::strtol(port, &end, 10) : 0;
        if (prc == 0 && port[0] >= '0' && port[0] <= '9' && *end == '\0' && errno == 0 && p >= 1 &&
            p <= 65535) {
            out.port = static_cast<uint16_t>(p);
        } else {
            agent_log("bad tls_port \"%s\" in %s, using %u\n", prc == 0 ? port : "", kAgentConfPath,
                      kServerPort);
        }
    }
    out.usable = true;
    agent_log("tls on: server name %s, port %u, CA %s%s%s\n", out.server_name, out.port, out.ca_file,
              out.cert_file[0] ? ", client certificate " : "", out.cert_file);
}
