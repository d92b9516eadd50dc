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
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fleet/fleet.h"
#include "sim/fleet/profile.h"
#include "sim/fleet/script.h"
#include "sim/vold/timing.h"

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
    std::vector<std::pair<int, int>> pons;  // slot and PON (0-based) of the PONs whose cut shows
    std::vector<std::pair<int, int>> cut;   // the PONs a fiber-cut or power-outage darkened
    double restored_at = -1e9;              // when they came back last
};

struct Group {
    pid_t pid = -1;
    int ctl = -1;  // the process's standard input: run-time switches
};

// A file that others append to, read in whole lines from where the last read stopped.
class FileTail {
public:
    explicit FileTail(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> lines();

private:
    std::string path_;
    long long offset_ = 0;
    std::string partial_;
};

// One connection to the control socket: a command line in, its answer out, then closed.
struct ControlClient {
    int fd = -1;
    std::string in, out;
    bool answered = false;  // close once `out` is written
    // Events sent to the virtual OLTs, each answered by its event log (applied) or its own log
    // (refused), or by the deadline.
    struct Wait {
        size_t appliance;
        std::string text;  // the event as the virtual OLT logs it
        std::string answer;
        bool refused = false;
    };
    std::vector<Wait> waits;
    double deadline = 0;
    double opened = 0;  // a client that sends no whole line within a minute is closed
};

// An agent that ends this soon after its start "ended at once": it is started again only after a
// back-off, and the fleet gives up when every start so far ended so.
constexpr double kQuickEnd = 2.0;
constexpr unsigned kGiveUpAfter = 5;  // quick ends, with no agent ever past kQuickEnd
double backoff_s(unsigned quick_ends);  // 0.5 s doubling per quick end in a row, at most 30 s

bool network_scenario(const std::string& scenario);

class Fleet {
public:
    explicit Fleet(const Options& o) : opt_(o) {}
    int run();

private:
    bool prepare();
    int prepare_status_ = 1;  // the exit status when prepare() fails: 2 for a bad script
    bool fits_machine() const;
    // The server's port: the agents' TLS port when they use TLS.
    unsigned server_port() const { return opt_.tls_ca.empty() ? 1126 : opt_.tls_port; }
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
    // Settings from the models (timing.h) where the options leave them, said when one falls short.
    void settle_timings();
    bool load_script(const std::vector<Identity>& ids, const std::vector<std::string>& models);
    void script_step(double t);
    bool script_over(double t) const;
    // An alarm test's verdict, from the console's lines once it has ended: each event shown within
    // its bound, or not; exit status 1 when one was shown late or never.
    void alarm_verdict();
    int verdict_status_ = 0;
    std::string summary_text(double t) const;
    // The control socket DIR/ctl (control.cpp): commands from `appliance_fleet ctl`.
    void open_control();
    void close_control();
    // Serves the socket for up to `timeout_ms` (the main loop's pause), and reads the event logs.
    void serve_control(int timeout_ms);
    void control_line(ControlClient& c, const std::string& line);
    void control_event(ControlClient& c, const std::vector<size_t>& who, const std::string& text);
    void control_fault(ControlClient& c, const std::vector<size_t>& who, std::istringstream& in);
    std::string control_list(const std::vector<size_t>& who) const;
    void control_churn(double rate);
    void read_logs();
    void answer_waits(ControlClient& c, double now);

    Options opt_;
    Profile profile_;
    std::string dir_, server_;
    std::string tls_ca_text_;  // the CA file the agents verify with (--tls-ca)
    std::vector<Appliance> apps_;
    std::vector<Identity> ids_;  // apps_' identities, for the targets of scripts and commands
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
    std::vector<vold::ModelTiming> timing_;  // per appliance
    // The event script (--events): its events in time order and the next one due.
    std::vector<PlannedEvent> script_;
    size_t script_next_ = 0;
    double script_until_ = 0;  // seconds after network_from_ by which every bound has gone by
    double script_sent_at_ = 0;
    // The control socket, its clients, and the logs read as they grow: the event logs (what was
    // applied, per appliance) and the virtual OLTs' own (what they refused).
    int control_ = -1;
    std::vector<ControlClient> clients_;
    std::vector<FileTail> event_tails_, vold_tails_;
    std::vector<FileTail> console_tail_;  // the own console's log: its line per event as it is shown
    std::map<std::string, size_t> by_mac_;  // device MAC text: position in apps_
    std::vector<uint64_t> events_of_;       // per appliance, the events applied so far
    uint64_t events_applied_ = 0;
    bool churn_started_ = false;
    bool drained_ = false;  // the run's last --event-drain seconds: no new events
};

}  // namespace fleet
