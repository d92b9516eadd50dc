// The console's command line: what it listens on, what it prints, where commands come from.
// Parsed once by main(); the event loop (server.cpp) reads the result.
#pragma once

#include <string>
#include <vector>

namespace console {

struct Options {
    std::string address = "127.0.0.1";
    bool plain = false;  // one decoded line per frame
    bool view = false;   // the live picture
    std::string script;
    double run_for = 0;       // seconds; 0 runs until quit or a signal
    bool no_read = false;     // accept agents and never read from them
    int rcvbuf = 0;           // receive buffer of accepted connections, 0 = the system's
    unsigned return_ms = 2000;  // how long a sent frame may take to come back
    unsigned gap_ms = 20;       // least time between two frames written to one agent
    bool quiet = false;       // no line per frame (a fleet's server)
    bool fleet = false;       // the view lists the agents one line each
    std::string stats;        // a file rewritten every second with counts per agent ("" for none)
    double view_every = 11;   // seconds between printed views when stdout is no terminal
    std::string view_file;    // kept holding the picture fitted to the view size
    std::string pcap;         // capture file of every link, empty for none
    std::vector<std::string> events;  // the virtual OLTs' event logs to follow (--events, repeated)
    std::string event_report; // one line per event at the end (CSV), empty for none
    // The report oracle: model files (and lists of them) to check every frame against.
    std::vector<std::string> verify_models, verify_lists;
    double verify_window = 0;  // seconds a change may take to show; 0: estimated per model
    int verify_reboot_polls = 3;  // the virtual OLT's --reboot-polls
    bool verify_any_order = false;  // the daemon orders each ONU table as it likes
    // TLS: with a certificate and key, agents are served TLS on tls_port (default 1126), and with
    // also_plain plain TCP as well on 1126; with tls_ca, agents must show a certificate of that CA.
    std::string tls_cert, tls_key, tls_ca;
    unsigned tls_port = 1126;
    bool also_plain = false;
    bool help = false;        // print the usage and end, before anything else
    bool version = false;     // print the version and end
};

// False with `error` set on a bad command line.
bool parse_options(int argc, char** argv, Options& out, std::string& error);
const char* usage();
// "mgmt_console <the source's git description at configure time>".
const char* version_line();

}  // namespace console
