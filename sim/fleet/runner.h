// The fleet's run: the Fleet object that owns every appliance, virtual OLT and console process it
// starts. Its parts live one concern per file: fleet.cpp (set-up, starting the virtual OLTs and
// the console, main loop, shutdown), agents.cpp (starting, ending and reaping agents, the lines
// written to the virtual OLTs' and the console's control inputs), scenarios.cpp (the load
// patterns), network.cpp (the network's events and the merged event log), report.cpp (the
// server's figures and the summary lines), table.cpp (the per-appliance CSV or JSON table).
// Beside it: main.cpp (the command line), profile.cpp (identities and models, profile.h),
// spawn.cpp (child processes and the console's address, spawn.h), stats.cpp (the console's
// statistics file and the kernel's connection table, fleet.h). Single-threaded.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/fleet/fleet.h"
#include "sim/fleet/profile.h"

namespace fleet {

extern volatile sig_atomic_t g_stop;  // set by SIGINT/SIGTERM

double now_s();   // monotonic seconds
double wall_s();  // wall-clock seconds

struct Appliance {
    Identity id;
    std::string root;
    pid_t agent = -1;
    unsigned starts = 0;
    unsigned restarts = 0;  // starts after the first, for whatever reason
    double started_at = 0;    // monotonic seconds of the latest start
    double next_start = -1;   // when an agent that ended by itself is started again (-1: none due)
    unsigned quick_ends = 0;  // ends in a row within kQuickEnd of their start: the back-off
    int group = 0, entry = 0;  // its virtual OLT process and its place there (1-based)
    double fault_until = 0;
    std::vector<std::pair<int, int>> pons;  // slot and PON (0-based) of every PON its model has
    std::vector<std::pair<int, int>> cut;   // the PONs a fiber-cut or power-outage darkened
};

struct Group {
    pid_t pid = -1;
    int ctl = -1;  // the process's standard input: run-time switches
};

// An agent that ends this soon after its start "ended at once": it is started again only after a
// back-off, and the fleet gives up when every start so far ended so.
constexpr double kQuickEnd = 2.0;
constexpr unsigned kGiveUpAfter = 5;  // quick ends, with no agent ever past kQuickEnd
double backoff_s(unsigned quick_ends);  // 0.5 s doubling per quick end in a row, at most 30 s

bool network_scenario(const std::string& scenario);
std::vector<std::pair<int, int>> model_pons(const std::string& model_text);

class Fleet {
public:
    explicit Fleet(const Options& o) : opt_(o) {}
    int run();

private:
    bool prepare();
    bool fits_machine(unsigned first) const;
    bool start_servers();
    void start_agent(Appliance& a);
    void kill_agent(Appliance& a, bool wait);
    void reap();
    void agent_ended(Appliance& a, int status);
    void start_due(double now);
    void give_up(const std::string& why);
    void scenario_step(double t);
    void network_step(double t);
    void merge_event_logs() const;
    void read_stats();
    void summary(double t, bool final_line);
    void closing_summary(double t) const;
    // One line "appliance_fleet: ..." on standard error, below the progress line if one is shown.
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void write_table() const;
    void shutdown();
    void console_command(const std::string& line);
    void vold_command(const Appliance& a, const std::string& line);

    Options opt_;
    Profile profile_;
    std::string dir_, server_;
    std::string tls_ca_text_;  // the CA file the agents verify with (--tls-ca)
    std::vector<Appliance> apps_;
    std::vector<Group> groups_;
    pid_t console_ = -1;
    int console_ctl_ = -1;
    std::mt19937 rng_;
    size_t launched_ = 0;
    double start_ = 0, next_event_ = 0;
    double blackout_at_ = -1;   // when the last power cut began, until all are back
    std::FILE* series_ = nullptr;  // connections over time
    ServerStats stats_, prev_stats_;
    double rx_rate_ = 0, tx_rate_ = 0;
    double stats_mtime_ = 0;  // when the console wrote the file of stats_
    unsigned connected_ = 0;
    bool progress_shown_ = false;  // the terminal's cursor ends a progress line
    // Agent starts and ends, for the back-off and the closing summary.
    unsigned pending_starts_ = 0;  // appliances with a next_start
    unsigned self_ends_ = 0, quick_ends_total_ = 0, end_lines_ = 0;
    bool any_lived_ = false;  // some agent ran past kQuickEnd
    bool gave_up_ = false;
    double all_connected_after_ = -1;
    std::vector<double> blackout_back_;  // seconds each power cut took until all were connected
    unsigned blackouts_ = 0;
    uint64_t seed_ = 0;
    double network_from_ = -1;  // when the network's events begin (-1: not yet known)
    bool churn_started_ = false;
    bool drained_ = false;  // the run's last --event-drain seconds: no new events
};

}  // namespace fleet
