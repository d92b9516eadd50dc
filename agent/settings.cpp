/*
 * Fills in the endpoint from the configured address or, failing that, the built-in one, and picks
 * the log line by how the read ended.
 */
#include "agent/settings.h"

#include <arpa/inet.h>
#include <cerrno>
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
