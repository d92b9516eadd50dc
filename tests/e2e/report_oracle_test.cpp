// The real agent between the virtual OLT and the console running its report oracle
// (--verify): under the local daemon's faults (replies held back past a request's wait, stray
// copies with another slot) every report must still carry the model's data, and on the full
// chassis every frame of an ONU step must come whole while control frames are echoed in a storm.
// A phase ends with the oracle's count of wrong frames, which must be 0, none of them missing,
// over whole report cycles. And the oracle itself: real agents behind links that each tell one
// lie about their reports, beside an honest one in the same run; each lie must be counted wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"
#include "tests/support/lying_link.h"

namespace {

using namespace std::chrono_literals;

std::string model_path(const char* name) { return std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/" + name; }

struct OracleRig : e2e::AgentRig {
    OracleRig(const char* model, const std::vector<std::string>& console_switches = {})
        : AgentRig(testing_support::free_loopback_address("127.0.18"), model_path(model), {},
                   with_verify(model, console_switches)) {}

    static std::vector<std::string> with_verify(const char* model, std::vector<std::string> switches) {
        switches.insert(switches.begin(), {"--verify", model_path(model)});
        return switches;
    }

    template <class Pred>
    static bool wait_until(Pred done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Waits until the console has printed `text` `n` times in all; false on time-out.
    bool wait_count(const std::string& text, size_t n, std::chrono::seconds limit) const {
        return wait_until([&] { return console->count(text) >= n; }, limit);
    }
    // `cycles` more report cycles (each begins with 0xA001) than so far.
    bool cycles(size_t n, std::chrono::seconds limit) const { return wait_count(" rx A001 ", console->count(" rx A001 ") + n, limit); }

    void control(const std::string& line) {
        olt->write_stdin(line + "\n");
        ASSERT_TRUE(olt->wait_for("ctl ", 5s, olt_mark_)) << olt->output();
        olt_mark_ = olt->output().rfind("ctl ") + 1;
    }

    // Ends the console and checks its final count: no frame wrong, none missing, over at least
    // `least_checked` frames and `least_cycles` whole report cycles; the wrong and missing lines
    // go to the failure message.
    void expect_no_wrong_frame(uint64_t least_checked, uint64_t least_cycles = 2) {
        console->write_stdin("quit\n");
        ASSERT_TRUE(console->wait_for("verify checked=", 20s)) << console->output();
        const std::string out = console->output();
        unsigned long long checked = 0, wrong = ~0ull, missing = ~0ull, cycles = 0;
        std::sscanf(out.c_str() + out.rfind("verify checked="), "verify checked=%llu wrong=%llu missing=%llu cycles=%llu",
                    &checked, &wrong, &missing, &cycles);
        std::string lines;
        for (const char* what : {" wrong ", " missing "})
            for (size_t at = out.find(what), n = 0; at != std::string::npos && n < 20; at = out.find(what, at + 1), ++n)
                lines += out.substr(at, out.find('\n', at) - at) + "\n";
        EXPECT_EQ(wrong, 0u) << "of " << checked << " frames; the first wrong ones:\n" << lines;
        EXPECT_EQ(missing, 0u) << lines;
        EXPECT_GE(checked, least_checked);
        EXPECT_GE(cycles, least_cycles);
    }

    size_t olt_mark_ = 0;
};

struct FaultPhase {
    const char* name;
    std::function<void(OracleRig&)> run;
};

// Holds back the reply to the next PON-1 table request by `ms`: the switch goes on right after
// the pass's last slot request, and `then` 0.6 s later.
void hold_pon1_table_reply(OracleRig& rig, int ms, const std::string& then) {
    const size_t mark = rig.olt->output().size();
    ASSERT_TRUE(rig.olt->wait_for("req type=0 slot=7", 60s, mark)) << rig.olt->output();
    rig.control("late " + std::to_string(ms));
    std::this_thread::sleep_for(600ms);
    rig.control(then);
    const std::string held_for = " late_ms=" + std::to_string(ms) + " reply=";  // the request's line, not ctl
    ASSERT_TRUE(rig.olt->wait_for(held_for, std::chrono::milliseconds(ms) + 20s, mark)) << rig.olt->output();
    const std::string out = rig.olt->output();
    const size_t held = out.find(held_for, mark);
    const size_t from = out.rfind('\n', held) + 1;
    const std::string line = out.substr(from, out.find('\n', held) - from);
    // The request's tag is the agent's choice.
    ASSERT_TRUE(line.find("req type=1 slot=0 len=1 tag=") != std::string::npos && line.find(" pon=0 ") != std::string::npos)
        << "another request was held: " << line;
}

class ReportOracleUnderDaemonFaults : public testing::TestWithParam<FaultPhase> {};

// Each phase starts once the agent reports, applies its fault, lifts it and lets two more
// report cycles show whatever the agent kept.
TEST_P(ReportOracleUnderDaemonFaults, EveryReportMatchesTheModel) {
    OracleRig rig("ry6200.model");
    ASSERT_TRUE(rig.wait_count(" rx A006 ", 1, 90s)) << rig.console->output();
    GetParam().run(rig);
    ASSERT_TRUE(rig.cycles(2, 150s)) << "the reports did not resume\n" << rig.console->output();
    rig.expect_no_wrong_frame(300, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ReportOracleUnderDaemonFaults,
    testing::Values(
        // Only the reply to the PON-1 table request comes 21 s late, past its request's wait.
        FaultPhase{"LateReplyToThePon1Table", [](OracleRig& rig) { hold_pon1_table_reply(rig, 21000, "late 0"); }},
        // Five copies of every reply with the slot byte plus one go first, for 40 s (more than
        // two poll passes). Five strays use up a request's mismatches, so the agent fails its
        // requests and reports what it holds, or nothing: never a stray's data.
        FaultPhase{"MismatchingCopies",
                   [](OracleRig& rig) {
                       rig.control("mismatch 5");
                       std::this_thread::sleep_for(40s);
                       rig.control("mismatch 0");
                   }},
        // That reply 22 s late, then every reply 5 s late (more than one 4 s wait) for 45 s.
        FaultPhase{"LateThenLateAgain",
                   [](OracleRig& rig) {
                       hold_pon1_table_reply(rig, 22000, "late 5000");
                       std::this_thread::sleep_for(45s);
                       rig.control("late 0");
                   }}),
    [](const testing::TestParamInfo<FaultPhase>& i) { return std::string(i.param.name); });

// A clean run with the console's commands raises no alarm, also after the transition window,
// when only the new values are right: the oracle follows a rename, an ONU reboot (offline, then
// online: the ONU the model starts offline comes back online), a card disabled and enabled again.
TEST(ReportOracle, ACleanRunFollowsTheConsolesCommands) {
    OracleRig rig("ry6200.model");
    ASSERT_TRUE(rig.wait_count(" rx A006 ", 1, 90s)) << rig.console->output();
    rig.console->write_stdin("set name oracle-olt\nonu 1/1 5c:1c:3d:62:01:07 reboot\ncard 1 disable\n");
    ASSERT_TRUE(rig.wait_count(" returned=unchanged", 3, 20s)) << rig.console->output();
    ASSERT_TRUE(rig.cycles(2, 90s));
    rig.console->write_stdin("card 1 enable\n");
    ASSERT_TRUE(rig.wait_count(" returned=unchanged", 4, 20s)) << rig.console->output();
    // Past the model's window (84 s): from here on only the new values pass.
    std::this_thread::sleep_for(90s);
    const size_t mark = rig.console->output().size();
    ASSERT_TRUE(rig.cycles(1, 60s));
    EXPECT_TRUE(rig.console->wait_for("name=\"oracle-olt\"", 30s, mark)) << rig.console->output().substr(mark);
    EXPECT_TRUE(rig.console->wait_for("onu_mac=5c:1c:3d:62:01:07 onu_no=7 state=1", 30s, mark));
    rig.expect_no_wrong_frame(500, 6);
}

// The full chassis in a steady-state ONU step (the second cycle's, the cache filled) while the
// console echoes a storm of control frames through the same link: the oracle sees every CRC good
// and every frame whole (no resync, no changed echo), and the commands that change the model
// followed.
TEST(ReportOracle, ChassisOnuStepDuringAnEchoStormKeepsEveryFrameWhole) {
    OracleRig rig("ry9000.model", {"--gap-ms", "5", "--rcvbuf", "4096"});
    // The first cycle's slot and identity reports come before the first poll has stored the
    // system information, so are not sent: the first 0xA001 opens the second cycle.
    ASSERT_TRUE(rig.wait_count(" rx A001 ", 1, 200s)) << rig.console->output().substr(0, 4000);
    ASSERT_TRUE(rig.wait_count(" rx A002 ", rig.console->count(" rx A002 ") + 100, 60s));
    std::string storm = "set location storm hall\nonu 1/1 5c:1c:3d:01:01:01 rename stormy\n";
    for (int i = 0; i < 150; ++i) storm += "olt save\ncard 1 op 9\nonu 2/1 5c:1c:3d:02:01:01 remove\n";
    const size_t frames = 452;
    const size_t a002 = rig.console->count(" rx A002 ");
    rig.console->write_stdin(storm);
    // Every frame sent, and each come back or said not to (two frames that one read of the
    // agent took together are dropped as one bad frame).
    ASSERT_TRUE(rig.wait_until(
        [&] { return rig.console->count(" returned=") + rig.console->count(" noreturn ") >= frames; }, 90s))
        << rig.console->output().substr(rig.console->output().size() - 4000);
    EXPECT_GT(rig.console->count(" returned=unchanged"), frames / 4);
    EXPECT_GT(rig.console->count(" rx A002 "), a002 + 50) << "the storm did not overlap the ONU step";
    rig.expect_no_wrong_frame(2000, 1);
}

// Lying agents: each a real agent and its virtual OLT (a model of its own MAC), whose link to the
// console tells one lie; one more reports through no link. The agents' sleeps are cut tenfold
// (the capture tests' preload), the oracle's window with them. Every lie must be counted wrong
// with a line that names it, on its own agent; the honest agent must have nothing wrong and
// nothing missing in the same run.
struct LyingCase {
    testing_support::Lie lie;
    const char* line;  // what one of the console's lines about that agent must say
};

const LyingCase kLies[] = {
    {testing_support::Lie::drop_frames, " missing A0"},
    {testing_support::Lie::pon_never, "ONUs of PON 1/2 in the cycle from"},
    {testing_support::Lie::every_other_onu, "missing A006 for ONU "},
    {testing_support::Lie::broken_agent, "missing A002 for the 18 ONUs of PON 1/2"},
    {testing_support::Lie::duplicate, "duplicate: ONU "},
    {testing_support::Lie::head_swapped, "out of order: A001 after A003"},
    {testing_support::Lie::onus_swapped, "against the daemon's table"},
    {testing_support::Lie::echo_dropped, "missing the return of cmd="},
    {testing_support::Lie::junk_after_name, "after the end of a text field is not zero"},
    {testing_support::Lie::slot_unfilled, "slot1 block never filled on this connection"},
};

struct Appliance {
    testing_support::Lie lie = testing_support::Lie::none;
    std::string mac;
    std::unique_ptr<testing_support::Sandbox> box;
    std::unique_ptr<testing_support::LyingLink> link;
    std::unique_ptr<testing_support::Process> olt, agent;
};

// The key=value words of the statistics file's line that begins with `head` ("verify_agent MAC",
// "agent MAC").
std::map<std::string, std::string> stats_line(const std::string& stats, const std::string& head) {
    std::map<std::string, std::string> out;
    const size_t at = stats.find("\n" + head + " ");
    if (at == std::string::npos) return out;
    std::istringstream words(stats.substr(at + 1, stats.find('\n', at + 1) - at - 1));
    for (std::string w; words >> w;)
        if (const size_t eq = w.find('='); eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    return out;
}

TEST(ReportOracle, EveryLieOfALyingLinkIsCountedWrongAndTheHonestAgentNot) {
    using testing_support::Process;
    const std::string console_at = testing_support::free_loopback_address("127.0.18");
    const std::string model_text = [] {
        std::ifstream in(model_path("ry6200.model"));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    std::vector<Appliance> apps(std::size(kLies) + 1);
    std::vector<std::string> console_argv = {testing_support::bin_path("mgmt_console"), "--listen", console_at, "--quiet",
                                             "--verify-window", "4"};
    for (size_t i = 0; i < apps.size(); ++i) {
        Appliance& a = apps[i];
        a.lie = i < std::size(kLies) ? kLies[i].lie : testing_support::Lie::none;
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:27:00:%02zx", i + 1);
        a.mac = mac;
        a.box = std::make_unique<testing_support::Sandbox>();  // the root of what starts next
        std::string model = model_text;
        model.replace(model.find("mac            00:1c:3d:62:00:07"), 32, "mac            " + a.mac);
        a.box->write("/model", model);
        std::string server = console_at;
        if (a.lie != testing_support::Lie::none) {
            server = testing_support::free_loopback_address("127.0.27");
            a.link = std::make_unique<testing_support::LyingLink>(server, console_at, a.lie);
            ASSERT_TRUE(a.link->listening()) << server;
        }
        a.box->write("/mnt/apps/appd_qn.conf", "server_ip=" + server + "\n");
        a.olt = std::make_unique<Process>(std::vector<std::string>{testing_support::bin_path("virtual_olt"), "--model",
                                                                   a.box->path("/model"), "--quiet"});
        ASSERT_TRUE(a.olt->wait_for("listening on", 5s)) << a.olt->output();
        console_argv.insert(console_argv.end(), {"--verify", a.box->path("/model")});
    }
    console_argv.insert(console_argv.end(), {"--stats", apps.back().box->path("/console.stats")});
    Process console(console_argv);
    ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
    for (Appliance& a : apps) {
        setenv("APPLIANCE_ROOT", a.box->root().c_str(), 1);
        a.agent = std::make_unique<Process>(std::vector<std::string>{testing_support::bin_path("appd_qn"), "-f"},
                                            std::vector<std::string>{"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"});
    }
    // A dozen cycles each, past the first poll pass; one control frame to each, written alone.
    const auto stats = [&] { return apps.back().box->read("/console.stats"); };
    ASSERT_TRUE(OracleRig::wait_until([&] { return stats().find("verify_agent ") != std::string::npos && stats().find(" A009=") != std::string::npos; }, 60s))
        << console.output();
    std::this_thread::sleep_for(10s);
    console.write_stdin("@all olt save\n");
    std::this_thread::sleep_for(15s);
    console.write_stdin("quit\n");
    ASSERT_EQ(console.wait_exit(20s), 0) << console.output();
    for (Appliance& a : apps) a.agent->signal(SIGTERM);

    const std::string out = console.output(), last = stats();
    for (const Appliance& a : apps) {
        SCOPED_TRACE(testing_support::lie_name(a.lie));
        const auto f = stats_line(last, "verify_agent " + a.mac);
        const auto agent = stats_line(last, "agent " + a.mac);
        ASSERT_FALSE(f.empty() || agent.empty()) << last;
        // The agent's lines, by the number of its connection.
        const std::string conn = "#" + agent.at("conn") + " ";
        std::string lines;
        for (size_t l = out.find(conn); l != std::string::npos; l = out.find(conn, l + 1))
            lines += out.substr(l, out.find('\n', l) - l) + "\n";
        if (a.lie == testing_support::Lie::none) {
            EXPECT_EQ(f.at("wrong"), "0") << lines;
            EXPECT_EQ(f.at("missing"), "0") << lines;
            EXPECT_GT(std::stoull(f.at("checked")), 2000u);
            continue;
        }
        EXPECT_GT(a.link->lies(), 0u);
        EXPECT_NE(f.at("wrong"), "0") << lines;
        const char* want = kLies[static_cast<size_t>(&a - apps.data())].line;
        EXPECT_NE(lines.find(want), std::string::npos) << "no line says \"" << want << "\":\n" << lines.substr(0, 3000);
    }
}

}  // namespace
