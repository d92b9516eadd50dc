// A fleet of twenty real agents against its own console: all connect, each identity reaches the
// console as the profile stamps it, a blackout brings all back, and nothing is left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_rig.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;
using testing_support::Sandbox;

// Processes whose environment names `root` (or a folder under it): what a fleet that ended
// cleanly leaves none of.
std::vector<std::string> processes_under(const std::string& root) {
    std::vector<std::string> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string env = testing_support::read_proc_file(std::string("/proc/") + e->d_name + "/environ");
        if (env.find("APPLIANCE_ROOT=" + root) != std::string::npos) pids.push_back(e->d_name);
    }
    closedir(proc);
    return pids;
}

using e2e::olt_env;

TEST(Fleet, TwentyAppliancesConnectReportTheirIdentitiesAndComeBackAfterABlackout) {
    Sandbox box;
    // Single-board models with identity reports, so that every name shows at the console.
    box.write("/fleet.profile",
              "mac_base 02:00:00:00:10:00\nname OLT-{i:04}\nserial SN{i:05}\n"
              "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "20",
                   "--rate", "20", "--scenario", "blackout", "--every", "25", "--run-for", "50", "--dir", dir,
                   "--table", box.path("/table.csv"), "--quiet"}, olt_env());
    ASSERT_TRUE(fleet.wait_for("all 20 connected after", 30s)) << fleet.output();
    ASSERT_TRUE(fleet.wait_for("blackout at", 40s)) << fleet.output();
    EXPECT_TRUE(fleet.wait_for("all 20 connected again", 20s)) << fleet.output();
    ASSERT_EQ(fleet.wait_exit(40s), 0) << fleet.output();
    // The closing summary: one reconnect per agent, the power cut and the way back.
    EXPECT_NE(fleet.output().find("agent starts 40 (restarts 20; 0 ended by themselves); blackouts 1, all back after"),
              std::string::npos) << fleet.output();
    EXPECT_NE(fleet.output().find("40 connections accepted, reconnects 20,"), std::string::npos) << fleet.output();

    // Each row: the stamped identity as the console heard it, two connections (before and after
    // the power cut), and one restart.
    std::istringstream table(box.read("/table.csv"));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "index,mac,model,name,serial,connections,A001,A002,A003,A004,A005,A006,A009,last_report,restarts,"
                    "frames_checked,wrong_frames,events,events_shown,events_never,event_latency_p50_s,event_latency_max_s");
    int rows = 0;
    while (std::getline(table, line)) {
        ++rows;
        char head[96];
        std::snprintf(head, sizeof head, "%d,02:00:00:00:10:%02x,RY6200,\"OLT-%04d\",\"SN%05d\",2,", rows, rows, rows, rows);
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        // One restart, every frame checked by the oracle (the console follows the event logs,
        // with the models), no network event.
        EXPECT_EQ(line.substr(line.size() - 10), ",0,0,0,0,0") << line << ": no network events";
        std::istringstream cells(line.substr(0, line.size() - 10));
        std::vector<std::string> c;
        for (std::string cell; std::getline(cells, cell, ',');) c.push_back(cell);
        ASSERT_GE(c.size(), 3u) << line;
        EXPECT_EQ(c[c.size() - 3], "1") << line << ": one restart";
        EXPECT_GT(std::stoull(c[c.size() - 2]), 0u) << line << ": frames checked";
    }
    EXPECT_EQ(rows, 20);
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "fleet folder left behind";
    EXPECT_EQ(processes_under(dir).size(), 0u);
}

// The console's own count in its statistics file: nothing that should have come is missing (the
// fleet's "wrong" counts it already), over at least `least` report cycles judged whole.
void expect_whole_cycles(const std::string& stats, unsigned long long least) {
    const size_t at = stats.find("verify checked=");
    ASSERT_NE(at, std::string::npos) << stats.substr(0, 400);
    unsigned long long checked = 0, wrong = ~0ull, missing = ~0ull, cycles = 0;
    std::sscanf(stats.c_str() + at, "verify checked=%llu wrong=%llu missing=%llu cycles=%llu", &checked, &wrong, &missing, &cycles);
    EXPECT_EQ(missing, 0u) << stats.substr(at, 100);
    EXPECT_GE(cycles, least) << stats.substr(at, 100);
}

// Daemon faults: half the local daemons send five stray copies (slot plus one) before each reply,
// for 15 s of every 20; the console checks every frame against its appliance's model, and no
// frame may be wrong, in the closing summary and in each row of the table.
TEST(Fleet, DaemonFaultsAreCheckedByTheReportOracle) {
    Sandbox box;
    box.write("/fleet.profile", "mac_base 02:00:00:00:20:00\nname OLT-{i:04}\n"
                                "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "10",
                   "--rate", "20", "--scenario", "daemon-faults", "--fault", "mismatch", "--fault-share", "0.5",
                   "--fault-every", "20", "--fault-for", "15", "--run-for", "70", "--dir", box.path("/fleet"),
                   "--table", box.path("/table.csv"), "--keep", "--quiet"}, olt_env());
    ASSERT_EQ(fleet.wait_exit(120s), 0) << fleet.output();
    const std::string out = fleet.output();
    unsigned long long checked = 0, wrong = ~0ull;
    const size_t at = out.find("report oracle: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::sscanf(out.c_str() + at, "report oracle: %llu frames checked, %llu wrong", &checked, &wrong);
    EXPECT_EQ(wrong, 0u) << out;
    EXPECT_GT(checked, 1000u) << out;
    expect_whole_cycles(box.read("/fleet/console.stats"), 10);

    std::istringstream table(box.read("/table.csv"));
    std::string line;
    const auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        std::istringstream in(row);
        for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
        return out;
    };
    std::getline(table, line);
    const std::vector<std::string> header = cells(line);
    const auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t checked_at = column("frames_checked"), wrong_at = column("wrong_frames");
    ASSERT_LT(wrong_at, header.size()) << line;
    int rows = 0;
    while (std::getline(table, line)) {
        ++rows;
        const std::vector<std::string> row = cells(line);
        ASSERT_EQ(row.size(), header.size()) << line;
        EXPECT_GT(std::stoull(row[checked_at]), 0u) << line;
        EXPECT_EQ(row[wrong_at], "0") << line;
    }
    EXPECT_EQ(rows, 10);
}

// Flap: the console resets random links, the agents connect again, and each new link of a known
// agent counts as a reconnect.
TEST(Fleet, FlapResetsLinksAndTheAgentsComeBack) {
    Sandbox box;
    // A chassis whose ONU reports begin at once: a link is known by its agent's first frame.
    box.write("/fleet.profile", "model RY9000 1 " APPLIANCE_SOURCE_DIR "/sim/demo/ry9000-tour.model\n");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "4",
                   "--scenario", "flap", "--flap-rate", "2", "--dir", box.path("/fleet")}, olt_env());
    const std::regex reconnected(" reconnects [1-9]");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::regex_search(fleet.output(), reconnected) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(std::regex_search(fleet.output(), reconnected)) << fleet.output();
    fleet.signal(SIGTERM);
    EXPECT_EQ(fleet.wait_exit(20s), 0) << fleet.output();
}

// ONU events at a rate fleet-wide, drawn only where a report can show them (the RY6200s, no
// renames there): each one in the merged event log, each shown by a report, none lost, and no
// frame wrong. The agents' sleeps are cut tenfold
// (the capture tests' preload) so that the chassis-free mix cycles in a second or two; the times
// that the fleet takes from the models' schedule are given cut alike.
TEST(Fleet, OnuChurnEveryEventIsShown) {
    Sandbox box;
    box.write("/fleet.profile", "mac_base 02:00:00:00:20:00\n"
                                "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n"
                                "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string dir = box.path("/fleet");
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "20", "--rate", "20",
                   "--scenario", "onu-churn", "--event-rate", "4", "--seed", "11", "--run-for", "40", "--event-drain",
                   "10", "--events-after", "4", "--dir", dir, "--keep", "--quiet"},
                  olt_env({"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"}));
    ASSERT_EQ(fleet.wait_exit(90s), 0) << fleet.output();
    const std::string out = fleet.output();
    const size_t all = out.find("\n  all ");
    ASSERT_NE(all, std::string::npos) << out;
    std::istringstream row(out.substr(all + 7));
    unsigned long count = 0, shown = 0, not_visible = 0, never = 0;
    row >> count >> shown >> not_visible >> never;
    EXPECT_GT(shown, 10u) << out;
    EXPECT_EQ(never, 0u) << out;
    EXPECT_EQ(not_visible, 0u) << out;
    EXPECT_EQ(shown, count) << out;
    EXPECT_NE(out.find("onu-churn: the events are drawn on the 10 appliances whose ONU reports can show them (10 send none)"),
              std::string::npos) << out;
    EXPECT_NE(out.find("events (seed 11;"), std::string::npos) << out;
    // Every frame checked against the models as the events changed them: none wrong.
    const size_t at = out.find("report oracle: ");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned long long checked = 0, wrong = 1;
    std::sscanf(out.c_str() + at, "report oracle: %llu frames checked, %llu wrong", &checked, &wrong);
    EXPECT_GT(checked, 0u) << out.substr(at, 80);
    EXPECT_EQ(wrong, 0u) << out.substr(at, 80);
    expect_whole_cycles(box.read("/fleet/console.stats"), 100);
    EXPECT_EQ(box.read("/fleet/seed"), "11\n");
    std::istringstream log(box.read("/fleet/events.log"));
    unsigned long lines = 0;
    double last = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        std::istringstream f(line);
        unsigned long seq;
        double at;
        f >> seq >> at;
        EXPECT_GE(at, last) << "merged by time: " << line;
        last = at;
        EXPECT_NE(line.find(" churn onu "), std::string::npos) << line;
        EXPECT_EQ(line.find(" churn onu rename "), std::string::npos) << line;
        // The RY6200s are the odd appliances.
        std::string since, device;
        f >> since >> device;
        EXPECT_EQ((std::stoi(device.substr(15), nullptr, 16) & 1), 1) << line;
    }
    EXPECT_EQ(lines, count);
}

// Fibre cuts only where a report can show them (the RY6200s' PONs, none of the RY6400s'), each
// lasting its --fault-for, none begun that the drain would cut short, and an appliance not cut
// again before its restore can have been shown: every one shown.
TEST(Fleet, FiberCutsFallWhereAReportShowsThemAndLastTheirTime) {
    Sandbox box;
    box.write("/fleet.profile", "mac_base 02:00:00:00:30:00\n"
                                "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n"
                                "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "4", "--scenario",
                   "fiber-cut", "--fault-share", "1", "--fault-every", "4", "--fault-for", "5", "--events-after", "4",
                   "--run-for", "30", "--event-drain", "8", "--dir", box.path("/fleet"), "--keep", "--quiet"},
                  olt_env({"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"}));
    ASSERT_EQ(fleet.wait_exit(90s), 0) << fleet.output();
    EXPECT_NE(fleet.output().find("fiber-cut: only appliances whose ONU reports can show it are cut (2 of the 4 send none)"),
              std::string::npos) << fleet.output();
    // By device and PON: the times of its cuts and restores.
    std::map<std::string, std::vector<std::pair<std::string, double>>> by_pon;
    std::map<std::string, std::vector<std::pair<std::string, double>>> by_device;
    std::istringstream log(box.read("/fleet/events.log"));
    for (std::string line; std::getline(log, line);) {
        std::istringstream f(line);
        std::string seq, since, device, source, pon, what, where;
        double at = 0;
        f >> seq >> at >> since >> device >> source >> pon >> what >> where;
        by_pon[device + " " + where].emplace_back(what, at);
        by_device[device].emplace_back(what, at);
    }
    ASSERT_FALSE(by_pon.empty()) << fleet.output();
    for (const auto& [pon, events] : by_pon) {
        // Appliances 2 and 4 are the RY6400s.
        EXPECT_EQ(pon.find("02:00:00:00:30:02"), std::string::npos) << pon;
        EXPECT_EQ(pon.find("02:00:00:00:30:04"), std::string::npos) << pon;
        ASSERT_EQ(events.size() % 2, 0u) << pon << ": every cut restored";
        for (size_t k = 0; k + 1 < events.size(); k += 2) {
            EXPECT_EQ(events[k].first, "cut") << pon;
            EXPECT_EQ(events[k + 1].first, "restore") << pon;
            EXPECT_GE(events[k + 1].second - events[k].second, 4.9) << pon << ": the cut lasts its --fault-for";
        }
    }
    // Not cut again before a restore can have been shown (the RY6200's bound, 30.4 s).
    for (const auto& [device, events] : by_device) {
        for (size_t k = 1; k < events.size(); ++k) {
            if (events[k - 1].first == "restore" && events[k].first == "cut") {
                EXPECT_GE(events[k].second - events[k - 1].second, 30.3) << device;
            }
        }
    }
    const size_t all = fleet.output().find("\n  all ");
    ASSERT_NE(all, std::string::npos) << fleet.output();
    std::istringstream row(fleet.output().substr(all + 7));
    unsigned long count = 0, shown = 0;
    row >> count >> shown;
    EXPECT_GT(count, 0u);
    EXPECT_EQ(shown, count) << fleet.output();
}

TEST(Fleet, SigtermEndsEveryProcessAndRemovesTheFolder) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "5",
                   "--dir", dir, "--quiet"}, olt_env());
    ASSERT_TRUE(fleet.wait_for("all 5 connected after", 30s)) << fleet.output();
    EXPECT_EQ(processes_under(dir).size(), 5u + 1 + 1);  // agents, one virtual OLT, the console
    fleet.signal(SIGTERM);
    ASSERT_EQ(fleet.wait_exit(20s), 0) << fleet.output();
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(processes_under(dir).size(), 0u);
}

// The virtual OLTs' event logs are merged at the end: one that is no longer a regular file (here a
// FIFO, which held the fleet's end for ever) is said and left out, and the fleet still ends.
TEST(Fleet, AnEventLogThatIsNoRegularFileIsNotMerged) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "1",
                   "--run-for", "4", "--dir", dir, "--quiet"});
    ASSERT_TRUE(fleet.wait_for("all 1 connected after", 30s)) << fleet.output();
    const std::string log = dir + "/events-1.log";
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    EXPECT_EQ(fleet.wait_exit(20s), 0) << fleet.output();
    EXPECT_NE(fleet.output().find("appliance_fleet: " + log + " is not merged: not a regular file"), std::string::npos)
        << fleet.output();
}

// With 256 descriptors per process, a fleet of 1,000 started and ended 30 s later with "the
// virtual OLT did not bind", nothing about descriptors: it says so before it starts anything.
TEST(Fleet, AFleetPastTheOpenFileLimitIsRefusedBeforeItStarts) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", bin_path("appliance_fleet"), "--profile",
                   box.path("/fleet.profile"), "--count", "1000", "--dir", dir, "--quiet"});
    EXPECT_EQ(fleet.wait_exit(10s), 1) << fleet.output();
    EXPECT_NE(fleet.output().find("appliance_fleet: cannot start 1000 appliances on this machine:\n"
                                  "appliance_fleet:   open files: the console needs 1015 and a virtual OLT process "
                                  "of 250 appliances 507, above the limit of 256"),
              std::string::npos)
        << fleet.output();
    EXPECT_NE(fleet.output().find("appliance_fleet: at most 124 start with these limits"), std::string::npos)
        << fleet.output();
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "nothing is made before the check";
}

// A bin folder with the real virtual OLT and console, and `agent` (shell text) as appd_qn.
std::string fake_bin(const Sandbox& box, const std::string& agent) {
    box.write("/fakebin/appd_qn", "#!/bin/sh\n" + agent, 0755);
    for (const char* p : {"virtual_olt", "mgmt_console"})
        if (symlink(bin_path(p).c_str(), box.path(std::string("/fakebin/") + p).c_str()) != 0) return "";
    return box.path("/fakebin");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Fleet, AnAgentThatEndsAtOnceIsStartedAgainAfterABackOffAndTheFleetGivesUp) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string bin = fake_bin(box, "date +%s.%N >> \"$APPLIANCE_ROOT/starts\"\nexit 3\n");
    ASSERT_FALSE(bin.empty());
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "2",
                   "--run-for", "120", "--dir", dir, "--keep", "--bin", bin, "--quiet"}, olt_env());
    ASSERT_EQ(fleet.wait_exit(60s), 1) << fleet.output();
    EXPECT_NE(fleet.output().find("giving up: every one of the 5 agent starts so far ended within 2 s "
                                  "(the latest: exit status 3)"), std::string::npos) << fleet.output();
    // Five starts that ended, and each appliance's second start at least the first back-off later;
    // the other appliance may have been started once more just before the fifth end was seen.
    size_t starts = 0;
    for (const char* app : {"/00001/starts", "/00002/starts"}) {
        const auto times = lines_of(box.read("/fleet" + std::string(app)));
        starts += times.size();
        ASSERT_GE(times.size(), 2u) << app;
        EXPECT_GE(std::stod(times[1]) - std::stod(times[0]), 0.45) << app;
    }
    EXPECT_GE(starts, 5u);
    EXPECT_LE(starts, 6u);
    EXPECT_EQ(processes_under(dir).size(), 0u);
}

TEST(Fleet, AgentsHoldNoDescriptorOfTheFleetsOwn) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    // The agents start after the series file is open, and each writes its own log: only its
    // standard output and error may lead into the fleet folder.
    const std::string bin = fake_bin(box, "exec sleep 600\n");
    ASSERT_FALSE(bin.empty());
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "3",
                   "--dir", dir, "--bin", bin, "--agent-logs"}, olt_env());
    ASSERT_TRUE(fleet.wait_for("started 3/3", 30s)) << fleet.output();
    const auto agents = processes_under(dir + "/0000");
    for (const auto& pid : agents) {
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* fd_dir = opendir(fds.c_str());
        ASSERT_NE(fd_dir, nullptr);
        while (dirent* f = readdir(fd_dir)) {
            if (f->d_name[0] == '.' || std::string(f->d_name) == "1" || std::string(f->d_name) == "2") continue;
            char target[4096] = "";
            const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            EXPECT_NE(std::string(target).rfind(dir + "/", 0), 0u) << fds << "/" << f->d_name << " -> " << target;
        }
        closedir(fd_dir);
    }
    EXPECT_EQ(agents.size(), 3u);
    fleet.signal(SIGTERM);
    EXPECT_EQ(fleet.wait_exit(20s), 0) << fleet.output();
}

TEST(Fleet, BadProfilesAndOptionsAreRefused) {
    Sandbox box;
    box.write("/bad.profile", "model RY6400 1 /nonexistent.model\n");
    box.write("/good.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    ASSERT_EQ(mkfifo(box.path("/fifo.model").c_str(), 0644), 0);
    box.write("/long.profile", box.read("/good.profile") + "location Site {i:03}, " + std::string(55, 'r') + "\n");
    const std::string no_agent = fake_bin(box, "");
    ASSERT_EQ(chmod((no_agent + "/appd_qn").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--profile", box.path("/bad.profile")}, 1, "cannot read model file"},
        // A bad command line is said in one line, before anything starts.
        {{"--profile", box.path("/bad.profile"), "--count", "nan"}, 2,
         "appliance_fleet: --count nan: not a number from 1 to 20000 (--help lists the options)\n"},
        {{"--profile", box.path("/good.profile"), "--count", "0"}, 2, "--count 0: not a number from 1 to 20000"},
        {{"--profile", box.path("/bad.profile"), "--shard", "3/2"}, 2, "--shard 3/2: not K/M with 1 <= K <= M"},
        {{"--profile", box.path("/bad.profile"), "--scenario", "storm"}, 2,
         "--scenario storm: not one of steady, blackout, churn, flap, daemon-faults, onu-churn, fiber-cut, power-outage"},
        {{"--count", "3"}, 2, "which appliances: --profile FILE (a fleet) or --model FILE (one appliance)"},
        {{"--profile", box.path("/missing.profile")}, 2,
         "appliance_fleet: cannot read the profile " + box.path("/missing.profile") + ": No such file or directory\n"},
        {{"--model", box.path("/fifo.model")}, 2, "cannot read the model " + box.path("/fifo.model") + ": not a regular file"},
        {{"--profile", box.path("/good.profile"), "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"--model", APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model", "--count", "3"}, 2, "--model runs one appliance"},
        {{"--profile", box.path("/good.profile"), "--console-listen", "10.0.0.5"}, 2, "loopback address (127.0.0.0/8) only"},
        {{"--version"}, 0, "appliance_fleet "},
        // Said before anything starts, not as a virtual OLT that did not bind 30 s later.
        {{"--profile", box.path("/long.profile"), "--count", "2"}, 1,
         "line 2: location gives \"Site 001, " + std::string(55, 'r') + "\" (65 characters) for appliance 1: "
         "location is longer than 64 characters"},
        // A wrong --bin is said at once, not found out by starting agents over and over.
        {{"--profile", box.path("/good.profile"), "--bin", "/nonexistent"}, 1,
         "cannot run /nonexistent/virtual_olt: No such file or directory (see --bin)"},
        {{"--profile", box.path("/good.profile"), "--bin", no_agent, "--run-for", "60"}, 1,
         "giving up: cannot run " + no_agent + "/appd_qn: Permission denied (see --bin)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{bin_path("appliance_fleet")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait_exit(10s), c.status) << p.output();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
        if (c.status == 2) {
            EXPECT_EQ(p.count("\n"), 1u) << p.output();
        }
    }
}

// A script's every line is played against the models before anything starts: a line that the
// virtual OLT would refuse when its time comes (an ONU the appliance's model does not have) is
// said with its number, and no folder is made, no process started.
TEST(Fleet, AScriptIsCheckedAgainstEveryAppliancesModelFirst) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n"
                                "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    box.write("/script.events", "# two cabinets\n"
                                "at 0 @1 onu offline 1/1 5c:1c:3d:62:01:01\n"
                                "at 0 @2 onu offline 1/1 5c:1c:3d:62:01:01\n"
                                "at 9 @3-4 card fail 1\n"
                                "at 9 @model:RY6200 pon cut 1/9\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "2", "--events",
                   box.path("/script.events"), "--dir", dir});
    ASSERT_EQ(fleet.wait_exit(10s), 2) << fleet.output();
    const std::string script = box.path("/script.events");
    EXPECT_EQ(fleet.output(),
              "appliance_fleet: " + script + ": line 3: appliance 2 (00:1c:3d:80:00:02): onu offline 1/1 "
              "5c:00:02:62:01:01: no ONU 5c:00:02:62:01:01 on PON 1/1\n"
              "appliance_fleet: " + script + ": line 4: no appliance 3 in this fleet (appliances 1 to 2)\n"
              "appliance_fleet: " + script + ": line 5: \"1/9\" is not SLOT/PON (1-8/1-8)\n");
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "nothing made before the script was read";
}

// The same fleet over TLS: the agents verify the fleet's own console with the CA and name they
// were given, on another port, and come back after a power cut with a handshake each.
TEST(Fleet, OverTlsTheAgentsVerifyTheConsoleAndComeBackAfterABlackout) {
    if (!APPLIANCE_TLS) GTEST_SKIP() << "built without TLS (APPLIANCE_TLS=OFF)";
    Sandbox box;
    box.mkdir("/certs");
    const std::string certs = box.path("/certs");
    ASSERT_EQ(std::system((APPLIANCE_SOURCE_DIR "/tests/support/make_test_certs.sh " + certs + " fleet.test").c_str()), 0);
    box.write("/fleet.profile", "mac_base 02:00:00:00:20:00\nmodel RY6200 1 " APPLIANCE_SOURCE_DIR
                                "/sim/vold/models/ry6200.model\n");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "10", "--rate", "20",
                   "--scenario", "blackout", "--every", "15", "--run-for", "25", "--dir", box.path("/fleet"), "--quiet",
                   "--tls-ca", certs + "/ca.pem", "--tls-name", "fleet.test", "--tls-cert", certs + "/server.pem",
                   "--tls-key", certs + "/server.key", "--tls-port", "8443"});
    ASSERT_TRUE(fleet.wait_for("all 10 connected after", 30s)) << fleet.output();
    EXPECT_TRUE(fleet.wait_for("all 10 connected again", 30s)) << fleet.output();
    ASSERT_EQ(fleet.wait_exit(40s), 0) << fleet.output();
    EXPECT_NE(fleet.output().find("20 connections accepted"), std::string::npos) << fleet.output();
}

}  // namespace
