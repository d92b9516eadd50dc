// The real agent between the virtual OLT and the console running its report oracle
// (--verify): under the local daemon's faults (replies held back past a request's wait, stray
// copies with another slot) every report must still carry the model's data, and on the full
// chassis every frame of an ONU step must come whole while control frames are echoed in a storm.
// A phase ends with the oracle's count of wrong frames, which must be 0.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/agent_rig.h"
#include "tests/support/loopback.h"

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

    // Ends the console and returns its final count; the wrong lines go to the failure message.
    void expect_no_wrong_frame(uint64_t least_checked) {
        console->write_stdin("quit\n");
        ASSERT_TRUE(console->wait_for("verify checked=", 20s)) << console->output();
        const std::string out = console->output();
        unsigned long long checked = 0, wrong = ~0ull;
        std::sscanf(out.c_str() + out.rfind("verify checked="), "verify checked=%llu wrong=%llu", &checked, &wrong);
        std::string lines;
        for (size_t at = out.find(" wrong "), n = 0; at != std::string::npos && n < 20; at = out.find(" wrong ", at + 1), ++n)
            lines += out.substr(at, out.find('\n', at) - at) + "\n";
        EXPECT_EQ(wrong, 0u) << "of " << checked << " frames; the first wrong ones:\n" << lines;
        EXPECT_GE(checked, least_checked);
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
    rig.expect_no_wrong_frame(300);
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
    rig.expect_no_wrong_frame(500);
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
    rig.expect_no_wrong_frame(2000);
}

}  // namespace
