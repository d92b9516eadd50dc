// The fleet: N virtual appliances, each one real agent process in a sandbox root of its own, whose
// local command daemons are served by a few virtual OLT processes, against one management server
// (by default a console the fleet starts). Owns every process it starts and ends them by pid.
// Single-threaded: main() drives it from one loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/fleet/profile.h"

namespace fleet {

struct Options {
    unsigned count = 20;
    std::string profile;
    std::string model;   // instead of a profile: one appliance of this model file, as it is
    std::string server;  // IPv4 address of an outside server; empty: start a console
    std::string console_listen;  // the own console's address; empty: a free loopback one
    double rate = 50;    // appliances started per second
    std::string scenario = "steady";  // steady blackout churn flap daemon-faults onu-churn fiber-cut power-outage
    std::string events;  // an event script for the fleet (sim/fleet/README.md, "Alarm tests")
    bool event_report = true;  // the own console follows the event logs and matches each event
    double every = 300;        // blackout: seconds between power cuts
    double churn_rate = 0.2;   // churn: agent restarts per second
    double flap_rate = 0.2;    // flap: links the server drops per second
    double fault_share = 0.1;  // daemon-faults: share of the appliances hit at once
    // Negative: from the models (the network's scenarios) or 60 and 30 (daemon-faults).
    double fault_every = -1, fault_for = -1;
    std::string fault_kind = "silent";  // silent, late (3.5 s per reply) or mismatch (5 stray copies)
    double event_rate = 1;     // onu-churn: ONU events per second, fleet-wide
    // Negative: from the models' report schedule (timing.h), so that every event can be shown.
    double event_drain = -1;   // no new events in the last seconds of a --run-for
    double events_after = -1;  // seconds after all are connected before the first event
    double events_for = 0;     // seconds of events, then none (0: to the end)
    uint64_t seed = 0;      // the network's events and the scenarios' choices; 0: from the clock
    double run_for = 0;  // 0: until SIGINT/SIGTERM (or the end of an event script)
    std::string dir;     // fleet folder; default a new /tmp/fleetXXXXXX
    bool keep = false;
    unsigned shard_k = 1, shard_m = 1;
    std::string table;      // per-appliance table at the end: .json for JSON, else CSV
    std::string bin;        // folder of appd_qn, virtual_olt and mgmt_console
    unsigned per_vold = 250;  // appliances one virtual OLT process serves
    bool agent_logs = false;  // each agent's output in its root's agent.log (else /dev/null)
    bool quiet = false;       // no summary line
    // TLS: the agents verify the server with this CA and name (on tls_port); the fleet's own
    // console then serves TLS with tls_cert and tls_key.
    std::string tls_ca, tls_name, tls_cert, tls_key;
    unsigned tls_port = 1126;
};

// The console's figures of the network's events (one kind, or all of an agent's).
struct EventFigures {
    std::string kind;
    uint64_t count = 0, shown = 0, not_visible = 0, never = 0, pending = 0;
    double p50 = 0, p95 = 0, max = 0;  // seconds from the event to the first report of it
};

// What the console's statistics file says (when the fleet runs the console).
struct AgentStats {
    unsigned conns = 0;
    bool open = false;
    int conn = 0;  // the console's number of its current connection
    double last = 0;  // wall-clock seconds of its latest good frame
    std::map<std::string, uint64_t> frames;  // by type, "A001"...
    std::string name, serial, ip;            // from its latest identity report
    EventFigures events;
    uint64_t checked = 0, wrong = 0;         // by the console's report oracle
};
struct ServerStats {
    bool valid = false;
    uint64_t accepted = 0, open = 0, frames_rx = 0, frames_tx = 0;
    double rtt_p50_ms = 0, rtt_p99_ms = 0;
    unsigned rtt_count = 0;
    bool verified = false;  // the console checks every frame against the models
    uint64_t checked = 0, wrong = 0;
    std::map<std::string, AgentStats> agents;  // by device MAC text
    std::vector<EventFigures> events;          // per kind, then "all"
};
// The console's file: "key value" lines, one "agent MAC key=value ..." line per device (values
// may be double-quoted with \" and \\), and "end" last, so that a torn read is never taken.
bool parse_server_stats(const std::string& text, ServerStats& out);

// Links an agent opened after its first, summed over the agents: a connection that has sent no
// good frame yet names no agent and is not counted.
uint64_t reconnects(const ServerStats& s);

// Established TCP connections to ADDRESS:PORT in /proc/net/tcp text (the agents' side).
unsigned count_connections(const std::string& proc_net_tcp, const std::string& address, unsigned port = 1126);
// The socket inodes of those connections: an agent whose descriptors hold one has its link up.
std::set<unsigned long> established_inodes(const std::string& proc_net_tcp, const std::string& address,
                                           unsigned port = 1126);

int run(const Options& opt);

// `appliance_fleet ctl DIR [COMMAND...]`: one command to the running fleet of DIR (or, with none,
// one per line of standard input), each answer printed. Status 0 when all were carried out.
int control_client(int argc, char** argv);

}  // namespace fleet
