// The living network end to end: a script with every kind of event runs in the virtual OLT, the
// real agent polls and reports it, and the console follows the event log and matches each event
// to the first report that shows it. Every event must be shown within the bound that the agent's
// schedule gives (docs/protocol.md, "Time from a network event to the server"), or be one that
// no report of the product can show. The agent runs with its sleeps cut tenfold (the capture
// tests' preload), so that a chassis' cycles pass in seconds; the bound is cut alike.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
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

// What the schedule's bound depends on: the PONs whose tables one pass fetches, and the PONs and
// ONUs that the 0xA002 and 0xA006 steps walk (sim/vold/models; a joined ONU adds one).
struct Shape {
    int pons;
    int pons_a002, onus_a002;
    int pons_a006, onus_a006;
};

// Seconds, in the agent's own time (docs/protocol.md): a poll pass plus one report cycle; an
// ONU that leaves is shown by a whole cycle without it, so one cycle more.
struct Bound {
    double event, leave;
};
Bound bound(const Shape& s) {
    const double a002 = 0.2 * s.pons_a002 + 0.02 * s.onus_a002;
    const double a006 = 0.2 * s.pons_a006 + 0.02 * s.onus_a006;
    const double pass = 6 + 8 * 0.2 + 0.4 * s.pons + std::max(a002, a006);
    const double cycle = 11 + 0.2 * s.pons * 3 + a002 + a006;  // with 0xA004 and 0xA005 in it
    return {pass + cycle, pass + 2 * cycle};
}

constexpr double kTimeCut = 10;  // libfast_sleep.so
// What the cut time does not shorten: the requests' round trips and the frames' writes, a few
// hundred in a pass or cycle of the chassis; and a loaded machine's late wake-ups.
constexpr double kSlackS = 1.5;

// Polls `done` every 50 ms until it holds or the time is up.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Row {
    std::string event, state, by, why;
    double latency = 0;
};

std::vector<Row> read_report(const std::string& text) {
    std::vector<Row> rows;
    for (auto& r : testing_support::csv_records(text))
        rows.push_back({r["event"], r["state"], r["by"], r["why"], std::atof(r["latency_s"].c_str())});
    return rows;
}

std::string kind_of(const std::string& event) { return event.substr(0, event.find(' ', event.find(' ') + 1)); }

struct Case {
    const char* model;
    Shape shape;
    const char* script;
    std::set<std::string> not_visible;         // kinds no report of the product shows
};

const Case kCases[] = {
    {"ry6200.model",
     {4, 2, 50, 4, 120},
     // Different ONUs at once; the PON and then the card one after the other, each given time. The
     // first events wait for the agent's first whole cycle, which a loaded machine can delay.
     "at 7 onu offline 1/1 5c:1c:3d:62:01:01\n"
     "at 7 onu dying 1/1 5c:1c:3d:62:01:02\n"
     "at 7 onu rejected 1/1 5c:1c:3d:62:01:03\n"
     "at 7 onu online 1/1 5c:1c:3d:62:01:07\n"
     "at 7 onu join 1/4 06:00:00:00:62:01 code=6811\n"
     "at 7 onu leave 1/3 5c:1c:3d:62:03:05\n"
     "at 7 onu rename 1/2 5c:1c:3d:62:02:01 renamed\n"
     "at 13 pon cut 1/2\n"
     "at 19 pon restore 1/2\n"
     "at 25 card fail 1\n"
     "at 31 card up 1\n"
     "at 37 card remove 1\n"
     "at 43 card insert 1\n",
     {"onu rename"}},
    {"ry9000.model",
     {32, 32, 2252, 32, 2253},
     // Cards in slots of their own (an ONU on a card that is down shows nothing until it is up),
     // each pair of events on one object apart by more than the bound.
     "at 25 onu offline 1/1 5c:1c:3d:01:01:01\n"
     "at 25 onu dying 8/1 5c:1c:3d:08:01:02\n"
     "at 25 onu rejected 1/4 5c:1c:3d:01:04:03\n"
     "at 25 onu online 1/1 5c:1c:3d:01:01:15\n"
     "at 25 onu join 4/4 06:00:00:00:90:01 code=6401 name=newcomer\n"
     "at 25 onu leave 5/1 5c:1c:3d:05:01:05\n"
     "at 25 onu rename 6/2 5c:1c:3d:06:02:06 renamed-onu\n"
     "at 25 pon cut 7/1\n"
     "at 25 card fail 2\n"
     "at 25 card remove 3\n"
     "at 50 pon restore 7/1\n"
     "at 50 card up 2\n"
     "at 50 card insert 3\n",
     {}},
};

TEST(NetworkEvents, EveryKindIsShownWithinTheBound) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.model);
        testing_support::Sandbox box;
        const std::string address = testing_support::free_loopback_address("127.0.20");
        box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
        box.write("/events", c.script);
        const std::string model = std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/" + c.model;
        // The agent's sleeps are cut short (below): so is the replies' jitter.
        Process olt(e2e::olt_argv(model, {"--events", box.path("/events"), "--event-log", box.path("/events.log"), "--quiet"},
                                  2));
        ASSERT_TRUE(olt.wait_for("listening on", 5s)) << olt.output();
        std::vector<std::string> console_argv = {
            bin_path("mgmt_console"), "--listen", address, "--quiet", "--events", box.path("/events.log"),
            "--event-report", box.path("/report.csv"), "--stats", box.path("/console.stats"),
            "--verify", model, "--verify-window", std::to_string(bound(c.shape).event / kTimeCut + kSlackS)};
        for (const std::string& s : e2e::console_variation()) console_argv.push_back(s);
        Process console(console_argv);
        ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        Process agent({bin_path("appd_qn"), "-f"}, {"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"});

        // The script's last event, then time for it to be shown.
        std::istringstream lines(c.script);
        int applied = 0;
        for (std::string l; std::getline(lines, l);) applied += !l.empty();
        const std::string last = std::string(c.script).substr(std::string(c.script).rfind("at "));
        const std::string last_event = last.substr(last.find(' ', 3) + 1, last.size() - last.find(' ', 3) - 2);
        ASSERT_TRUE(eventually([&] { return box.read("/events.log").find(last_event) != std::string::npos; }, 90s))
            << olt.output();
        // Until the console has matched every event, or the longest bound has gone by.
        const std::string all = "events all count=" + std::to_string(applied) + " ";
        eventually(
            [&] {
                const std::string stats = box.read("/console.stats");
                const size_t at = stats.find(all);
                return at != std::string::npos && stats.find(" pending=0 ", at) < stats.find('\n', at);
            },
            std::chrono::milliseconds(static_cast<long>((bound(c.shape).leave / kTimeCut + kSlackS) * 1000)));
        console.write_stdin("quit\n");
        ASSERT_EQ(console.wait_exit(10s), 0);
        agent.signal(SIGTERM);
        agent.wait_exit(20s);

        const std::vector<Row> rows = read_report(box.read("/report.csv"));
        ASSERT_EQ(rows.size(), static_cast<size_t>(applied)) << box.read("/events.log");
        const Bound b = bound(c.shape);
        std::set<std::string> kinds;
        for (const Row& r : rows) {
            const std::string kind = kind_of(r.event);
            kinds.insert(kind);
            if (c.not_visible.count(kind)) {
                EXPECT_EQ(r.state, "not_visible") << r.event;
                continue;
            }
            ASSERT_EQ(r.state, "shown") << r.event << " (" << r.why << ")\n" << console.output();
            const double limit = (kind == "onu leave" ? b.leave : b.event) / kTimeCut + kSlackS;
            EXPECT_LE(r.latency, limit) << r.event << " shown by " << r.by;
            EXPECT_GT(r.latency, 0) << r.event;
        }
        EXPECT_EQ(kinds.size(), 13u) << "every kind of event";
        EXPECT_NE(console.output().find("events all count=" + std::to_string(applied)), std::string::npos)
            << console.output();
        // The report oracle followed every event: no frame the model did not allow, none that
        // the model said should have come and did not, over whole report cycles.
        const std::string out = console.output();
        const size_t verdict = out.rfind("verify checked=");
        ASSERT_NE(verdict, std::string::npos) << out;
        unsigned long long checked = 0, wrong = ~0ull, missing = ~0ull, cycles = 0;
        std::sscanf(out.c_str() + verdict, "verify checked=%llu wrong=%llu missing=%llu cycles=%llu", &checked, &wrong,
                    &missing, &cycles);
        EXPECT_EQ(wrong, 0u) << out.substr(0, 20000);
        EXPECT_EQ(missing, 0u) << out.substr(0, 20000);
        EXPECT_GE(cycles, 4u) << out.substr(verdict, 100);
    }
}

}  // namespace
