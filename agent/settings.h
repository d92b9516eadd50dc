// The agent's one setting, the management server address: key server_ip of /mnt/apps/appd_qn.conf,
// an IPv4 address in dotted decimal, read once by main() before the connection loop. No state.
#pragma once

#include <cstdint>
#include <netinet/in.h>

constexpr uint16_t kServerPort = 1126;
constexpr const char* kAgentConfPath = "/mnt/apps/appd_qn.conf";

// Fills `out` with the server endpoint (port 1126). A missing file or key, or a value that is not
// an IPv4 address, gives the built-in default; one log line says which address is used and why.
void load_server_endpoint(sockaddr_in& out);
