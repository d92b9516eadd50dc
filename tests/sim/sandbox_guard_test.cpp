// Simulators outside a sandbox: they refuse to start unless a root is set or the emulated board
// says it is one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/sandbox_guard.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// Sets or clears the two variables for one case and puts back what was there.
class Env : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames)
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    void TearDown() override {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, v] : saved_) setenv(name.c_str(), v.c_str(), 1);
    }
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }
    static constexpr const char* kNames[] = {"APPLIANCE_ROOT", "APPLIANCE_BOARD"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Env, OnlyARootOrTheBoardLetsASimulatorRun) {
    struct guard_case {
        std::optional<std::string> root, board;
        bool runs;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {std::nullopt, "1", true},
        {std::nullopt, "0", false},
        {std::nullopt, "yes", false},
        {std::nullopt, "", false},
        {"/tmp/sandbox", std::nullopt, true},
    };
    for (const auto& c : cases) {
        set("APPLIANCE_ROOT", c.root);
        set("APPLIANCE_BOARD", c.board);
        EXPECT_EQ(sim::sandbox_or_board("sim"), c.runs)
            << "root=" << c.root.value_or("(unset)") << " board=" << c.board.value_or("(unset)");
    }
}

// The programs check before anything else. virtual_olt gets a model that cannot be read, so that
// even a program that skipped the check would end before it binds the machine's own socket.
TEST_F(Env, ProgramsRefuseWithoutARoot) {
    const std::vector<std::vector<std::string>> programs = {
        {testing_support::bin_path("virtual_olt"), "--model", "/nonexistent/olt.model"},
        {testing_support::bin_path("mgmt_console"), "--listen", "127.0.4.77", "--run-for", "0.2"},
    };
    for (const char* board : {static_cast<const char*>(nullptr), "0"}) {
        set("APPLIANCE_ROOT", std::nullopt);
        set("APPLIANCE_BOARD", board ? std::optional<std::string>(board) : std::nullopt);
        for (const auto& argv : programs) {
            testing_support::Process p(argv);
            EXPECT_EQ(p.wait_exit(10s), 1) << argv[0] << "\n" << p.output();
            EXPECT_NE(p.output().find("set APPLIANCE_ROOT to the sandbox"), std::string::npos) << p.output();
            EXPECT_EQ(p.output().find("cannot read"), std::string::npos) << p.output();
            EXPECT_EQ(p.output().find("listen"), std::string::npos) << p.output();
        }
    }
}

// A question about the command line is answered without a root: nothing is touched for it.
TEST_F(Env, ConsoleUsageAndVersionNeedNoRoot) {
    set("APPLIANCE_ROOT", std::nullopt);
    set("APPLIANCE_BOARD", std::nullopt);
    const struct {
        const char* arg;
        const char* says;
    } cases[] = {{"--help", "usage: mgmt_console [--listen ADDRESS]"}, {"-h", "usage: mgmt_console"}, {"--version", "mgmt_console "}};
    for (const auto& c : cases) {
        testing_support::Process p({testing_support::bin_path("mgmt_console"), c.arg, "--listen", "127.0.4.78"});
        EXPECT_EQ(p.wait_exit(10s), 0) << c.arg << "\n" << p.output();
        EXPECT_EQ(p.output().rfind(c.says, 0), 0u) << c.arg << "\n" << p.output();
        EXPECT_EQ(p.output().find("APPLIANCE_ROOT"), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("listen address"), std::string::npos) << p.output();
    }
}

// The simulators' and tools' usage too: a newcomer's first `--help` starts nothing.
TEST_F(Env, SimulatorUsageNeedsNoRootAndStartsNothing) {
    set("APPLIANCE_ROOT", std::nullopt);
    set("APPLIANCE_BOARD", std::nullopt);
    const struct {
        const char* program;
        const char* says;
    } cases[] = {{"virtual_olt", "usage: virtual_olt --model FILE"},
                 {"appliance_fleet", "usage: appliance_fleet --profile FILE"},
                 {"appliance_mkcrc", "usage: appliance_mkcrc PROGRAM"},
                 {"syslog_sink", "usage: syslog_sink"}};
    for (const auto& c : cases) {
        for (const char* arg : {"--help", "-h"}) {
            if (std::string(c.program) == "syslog_sink" && std::string(arg) == "-h") continue;
            testing_support::Process p({testing_support::bin_path(c.program), arg});
            EXPECT_EQ(p.wait_exit(10s), 0) << c.program << " " << arg << "\n" << p.output();
            EXPECT_EQ(p.output().rfind(c.says, 0), 0u) << c.program << " " << arg << "\n" << p.output();
        }
    }
}

// Which source a simulator or tool was built from, one line; the daemons keep their command-line
// rule (any argument list but one "-f..." detaches), so they are not asked.
TEST_F(Env, EverySimulatorAndToolSaysItsVersion) {
    set("APPLIANCE_ROOT", std::nullopt);
    set("APPLIANCE_BOARD", std::nullopt);
    for (const char* program : {"virtual_olt", "mgmt_console", "appliance_fleet", "appliance_mkcrc", "syslog_sink"}) {
        testing_support::Process p({testing_support::bin_path(program), "--version"});
        EXPECT_EQ(p.wait_exit(10s), 0) << program << "\n" << p.output();
        EXPECT_EQ(p.output().rfind(std::string(program) + " ", 0), 0u) << p.output();
        EXPECT_EQ(p.count("\n"), 1u) << p.output();
    }
}

// On the board the console, which maps no path, runs as it does in a sandbox.
TEST_F(Env, ConsoleRunsOnTheBoard) {
    set("APPLIANCE_ROOT", std::nullopt);
    set("APPLIANCE_BOARD", "1");
    const std::string address = testing_support::free_loopback_address("127.0.4");
    testing_support::Process p({testing_support::bin_path("mgmt_console"), "--listen", address, "--run-for", "0.2"});
    EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
    EXPECT_NE(p.output().find("listen address=" + address + " port=1126"), std::string::npos) << p.output();
}

}  // namespace
