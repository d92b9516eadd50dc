// The fleet's run: the Fleet object that owns every appliance, virtual OLT and console process it
// starts. Its parts live one concern per file: fleet.cpp (set-up, main loop, shutdown), agents.cpp
// (starting, ending and reaping agents), scenarios.cpp (the load patterns), report.cpp (the server's
// figures and the summary lines), table.cpp (the per-appliance CSV or JSON table). Single-threaded.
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
    int group = 0, entry = 0;  // its virtual OLT process and its place there (1-based)
    double fault_until = 0;
};

struct Group {
    pid_t pid = -1;
    int ctl = -1;  // the process's standard input: run-time switches
};

class Fleet {
public:
    explicit Fleet(const Options& o) : opt_(o), rng_(static_cast<unsigned>(getpid())) {}
    int run();

private:
    bool prepare();
    bool start_servers();
    void start_agent(Appliance& a);
    void kill_agent(Appliance& a, bool wait);
    void reap();
    void scenario_step(double t);
    void read_stats();
    void summary(double t, bool final_line);
    void write_table() const;
    void shutdown();
    void console_command(const std::string& line);
    void vold_command(const Appliance& a, const std::string& line);

    Options opt_;
    Profile profile_;
    std::string dir_, server_;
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
    double prev_stats_t_ = 0;
    double rx_rate_ = 0, tx_rate_ = 0;
    unsigned connected_ = 0;
};

}  // namespace fleet
