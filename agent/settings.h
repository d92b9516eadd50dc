// The agent's settings, keys of /mnt/apps/appd_qn.conf read once by main() before the connection
// loop: the management server address (server_ip, an IPv4 address in dotted decimal) and the
// opt-in TLS settings of the link beside it. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

constexpr uint16_t kServerPort = 1126;
constexpr const char* kAgentConfPath = "/mnt/apps/appd_qn.conf";
// Settings paths that are not absolute are taken from the settings file's folder.
constexpr const char* kAgentConfDir = "/mnt/apps/";

// Fills `out` with the server endpoint (port 1126). A missing file or key, or a value that is not
// an IPv4 address, gives the built-in default; one log line says which address is used and why.
void load_server_endpoint(sockaddr_in& out);

constexpr size_t kTlsTextMax = 256;

// The link's TLS settings. Without `tls`, or with tls off, the link is plain TCP as ever. With it
// on, the link is TLS or nothing: `usable` is false when a setting that verification needs is
// missing or bad, and then no connection is made at all.
struct tls_settings_t {
    bool enabled;                     // tls = on (or a value that is neither on nor off)
    bool usable;                      // enabled, and everything verification needs is there
    uint16_t port;                    // tls_port, default 1126
    char ca_file[kTlsTextMax];        // tls_ca_file: an appliance path (sandbox_path maps it)
    char server_name[kTlsTextMax];    // tls_server_name: the name the certificate must carry
    char cert_file[kTlsTextMax];      // tls_cert_file, optional, with tls_key_file
    char key_file[kTlsTextMax];
};

// Reads the TLS settings. Logs nothing when tls is absent or off; otherwise one line: what is
// used, or why no connection will be made.
void load_tls_settings(tls_settings_t& out);
