// Alarm tests on a fleet: the example scripts of sim/fleet/alarms run by one command each, every
// event shown within its model's bound (docs/protocol.md, section 6), and a running fleet steered
// through its control socket. The agents run with their sleeps cut tenfold (the capture tests'
// preload): the scripts' times and the bounds are cut alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_rig.h"
#include "tests/support/csv.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;
using testing_support::Sandbox;

constexpr double kTimeCut = 10;  // libfast_sleep.so
// What the cut time does not shorten (requests' round trips, frames' writes) and a loaded
// machine's late wake-ups.
constexpr double kSlackS = 1.5;

// The preload for the fleet's children, whose virtual OLTs vary what the daemon's contract leaves
// free (agent_rig.h); under ASan the preload's runtime is then not first, which it is told to
// accept (in this process's own environment, which the children inherit).
std::vector<std::string> fast_agents() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan && *asan ? asan : "";
    if (options.find("verify_asan_link_order=0") == std::string::npos)
        setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("verify_asan_link_order=0").c_str(), 1);
    return e2e::olt_env({"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"});
}

// The script with every time cut as the agents' sleeps are.
std::string scaled(const std::string& script) {
    std::istringstream in(script);
    std::string out;
    const std::regex at(R"(^at ([0-9.]+) (.*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, at)) line = "at " + std::to_string(std::stod(m[1]) / kTimeCut) + " " + m[2].str();
        out += line + "\n";
    }
    return out;
}

using Record = std::map<std::string, std::string>;
std::vector<Record> report_rows(const std::string& csv) { return testing_support::csv_records(csv); }

struct Example {
    const char* name;
    const char* script;
    const char* profile;
    const char* count;
    size_t events;
    double bound, first_whole_cycle;  // docs/protocol.md, section 6, and two cycles of section 5
};

void PrintTo(const Example& e, std::ostream* out) { *out << e.name; }

class FleetExamples : public ::testing::TestWithParam<Example> {};

// Each example in a test of its own, so that the two run side by side.
TEST_P(FleetExamples, ShowEveryEventWithinItsBound) {
    const Example& c = GetParam();
    Sandbox box;
    std::ifstream example(std::string(APPLIANCE_SOURCE_DIR) + "/sim/fleet/alarms/" + c.script);
    std::stringstream text;
    text << example.rdbuf();
    ASSERT_FALSE(text.str().empty());
    box.write("/script.events", scaled(text.str()));
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile",
                   std::string(APPLIANCE_SOURCE_DIR) + "/sim/fleet/profiles/" + c.profile, "--count", c.count,
                   "--events", box.path("/script.events"), "--events-after",
                   std::to_string(c.first_whole_cycle / kTimeCut + kSlackS), "--dir", dir, "--keep"},
                  fast_agents());
    // The run ends by itself once the console has matched every event.
    ASSERT_EQ(fleet.wait_exit(240s), 0) << fleet.output();
    std::vector<Record> rows = report_rows(box.read("/fleet/event-report.csv"));
    ASSERT_EQ(rows.size(), c.events) << box.read("/fleet/events.log") << fleet.output();
    for (Record& r : rows) {
        EXPECT_EQ(r["state"], "shown") << r["event"] << " " << r["why"];
        EXPECT_LE(std::stod(r["latency_s"]), c.bound / kTimeCut + kSlackS) << r["event"];
        // The model's bound beside it, from the written table (and so, in real time, within it).
        EXPECT_EQ(r["bound_s"], std::to_string(c.bound).substr(0, std::to_string(c.bound).find('.') + 2)) << r["event"];
        EXPECT_EQ(r["within_bound"], "yes");
    }
    // Each event said as it was shown, on the fleet's own output, and the verdict at the end.
    EXPECT_EQ(fleet.count("event shown seq="), c.events) << fleet.output();
    EXPECT_NE(fleet.output().find("alarm test: " + std::to_string(c.events) +
                                  " events shown within their bound, 0 past it, 0 never shown"),
              std::string::npos) << fleet.output();
}

INSTANTIATE_TEST_SUITE_P(
    Alarms, FleetExamples,
    ::testing::Values(Example{"OnuDarkOnAChassis", "onu-dark-chassis.events", "chassis.profile", "1", 2, 204.9, 240.6},
                      Example{"FibreCutUnderHalfTheFleet", "fiber-cut-half.events", "cabinets.profile", "10", 10, 30.4, 32.8}),
    [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

// An ONU that goes and comes back before any poll can see it: neither event is ever shown, and
// the alarm test fails (exit status 1) saying so.
TEST(FleetAlarms, AnEventNeverShownFailsTheTest) {
    Sandbox box;
    box.write("/script.events", "at 0 onu offline 1/1 5c:1c:3d:62:01:01\nat 0 onu online 1/1 5c:1c:3d:62:01:01\n");
    Process fleet({bin_path("appliance_fleet"), "--model", std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry6200.model",
                   "--events", box.path("/script.events"), "--events-after", std::to_string(32.8 / kTimeCut + kSlackS),
                   "--quiet"},
                  fast_agents());
    EXPECT_EQ(fleet.wait_exit(120s), 1) << fleet.output();
    EXPECT_NE(fleet.output().find("alarm test: 0 events shown within their bound, 0 past it, 2 never shown"),
              std::string::npos) << fleet.output();
}

// One command line to a running fleet, its answer and exit status.
struct Answer {
    int status;
    std::string text;
};
Answer ctl(const std::string& dir, std::vector<std::string> words) {
    std::vector<std::string> argv{bin_path("appliance_fleet"), "ctl", dir};
    argv.insert(argv.end(), words.begin(), words.end());
    Process p(argv);
    const int status = p.wait_exit(20s);
    return {status, p.output()};
}

TEST(FleetAlarms, AControlSocketSteersARunningFleet) {
    Sandbox box;
    const std::string dir = box.path("/fleet");
    // The fleet's own console where the user says, as a server of theirs would be.
    const std::string address = testing_support::free_loopback_address("127.0.21");
    Process fleet({bin_path("appliance_fleet"), "--profile", std::string(APPLIANCE_SOURCE_DIR) + "/sim/fleet/profiles/cabinets.profile",
                   "--count", "4", "--console-listen", address, "--dir", dir, "--keep", "--quiet"},
                  fast_agents());
    ASSERT_TRUE(fleet.wait_for("all 4 connected after", 30s)) << fleet.output();
    EXPECT_NE(fleet.output().find("server " + address + ":1126 (own console)"), std::string::npos) << fleet.output();
    EXPECT_EQ(box.read("/fleet/00001/mnt/apps/appd_qn.conf"), "server_ip " + address + "\n");
    // Every appliance with its model, device MAC and link.
    const Answer list = ctl(dir, {"list"});
    EXPECT_EQ(list.status, 0) << list.text;
    EXPECT_NE(list.text.find("3         RY6200   00:1c:3d:62:10:03  up"), std::string::npos) << list.text;
    EXPECT_EQ(ctl(dir, {"list", "@2-3"}).text.find("00:1c:3d:62:10:04"), std::string::npos);
    // Let the console see a whole cycle first, so that the ONU's state is known before it changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(32.8 / kTimeCut * 1000 + 1000)));
    const std::string onu = "5c:1c:3d:62:01:01";  // the model's; appliance 2 reports 5c:00:02:62:01:01
    struct Step {
        std::vector<std::string> command;
        int status;
        std::string says;
    } steps[] = {
        {{"@2", "onu", "offline", "1/1", onu}, 0,
         "appliance 2 (00:1c:3d:62:10:02): applied: "},
        {{"@2", "onu", "offline", "1/1", onu}, 1, "refused: ONU 5c:00:02:62:01:01 is already offline"},
        {{"@9", "card", "fail", "1"}, 1, "refused: no appliance 9 in this fleet (appliances 1 to 4)"},
        {{"onu", "offline", "1/1", onu}, 1, "name their appliances first"},
        {{"@2", "fault", "sideways"}, 1, "refused: fault takes"},
        {{"@3", "fault", "late", "200"}, 0, "appliance 3 (00:1c:3d:62:10:03): local daemon late 200"},
        {{"@3", "fault", "off"}, 0, "local daemon without faults"},
        {{"status"}, 0, "started 4/4 connected 4"},
    };
    for (const auto& s : steps) {
        const Answer a = ctl(dir, s.command);
        EXPECT_EQ(a.status, s.status) << s.command.back() << ": " << a.text;
        EXPECT_NE(a.text.find(s.says), std::string::npos) << a.text;
    }
    // Each event shown by the reports before the next: the ONU back before a poll saw it go
    // would never be shown.
    auto shown = [&](int count) {
        const std::string all = "events all count=" + std::to_string(count) + " ";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const std::string stats = box.read("/fleet/console.stats");
            const size_t at = stats.find(all);
            if (at != std::string::npos && stats.find(" pending=0 ", at) < stats.find('\n', at)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    };
    EXPECT_TRUE(shown(1)) << box.read("/fleet/console.stats");
    const Answer back = ctl(dir, {"@00:1c:3d:62:10:02", "onu", "online", "1/1", onu});
    EXPECT_EQ(back.status, 0) << back.text;
    EXPECT_NE(back.text.find("ctl onu online 1/1 5c:00:02:62:01:01"), std::string::npos) << back.text;
    EXPECT_TRUE(shown(2)) << box.read("/fleet/console.stats");
    // Applied, and said to be one that no report of the product shows.
    const Answer rename = ctl(dir, {"@2", "onu", "rename", "1/1", onu, "flat,", "3"});
    EXPECT_EQ(rename.status, 0) << rename.text;
    EXPECT_NE(rename.text.find("(no report can show it: this product's reports carry no ONU names)"), std::string::npos)
        << rename.text;
    EXPECT_EQ(ctl(dir, {"stop"}).status, 0);
    ASSERT_EQ(fleet.wait_exit(30s), 0) << fleet.output();
    std::vector<Record> rows = report_rows(box.read("/fleet/event-report.csv"));
    ASSERT_EQ(rows.size(), 3u) << box.read("/fleet/events.log");
    // Both clocks; the model, its bound and the frame that showed each; empty where none did.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (Record& r : rows) {
        EXPECT_EQ(r["device"], "00:1c:3d:62:10:02");
        EXPECT_TRUE(std::regex_match(r["at_iso"], iso)) << r["at_iso"];
        EXPECT_EQ(r["model"], "RY6200");
        EXPECT_EQ(r["bound_s"], "30.4");
        const bool shown = &r != &rows.back();
        EXPECT_EQ(r["state"], shown ? "shown" : "not_visible") << r["event"];
        if (shown) {
            EXPECT_TRUE(std::regex_match(r["shown_at_iso"], iso)) << r["shown_at_iso"];
            EXPECT_EQ(r["within_bound"], "yes");
            EXPECT_TRUE(r["by"] == "A002" || r["by"] == "A006") << r["by"];
            EXPECT_EQ(r["by_slot"] + "/" + r["by_pon"] + " " + r["by_onu"], "1/1 5c:00:02:62:01:01");
            continue;
        }
        EXPECT_EQ(r["event"], "onu rename 1/1 5c:00:02:62:01:01 flat, 3") << "a comma in a field stays in it";
        for (const char* empty : {"shown_at", "shown_at_iso", "latency_s", "within_bound", "by", "by_onu"})
            EXPECT_EQ(r[empty], "") << empty;
    }
    EXPECT_NE(box.read("/fleet/events.log").find(" ctl onu offline 1/1 5c:00:02:62:01:01"), std::string::npos);
    struct stat st {};
    EXPECT_NE(stat((dir + "/ctl").c_str(), &st), 0) << "the control socket is removed at the end";
}

}  // namespace
