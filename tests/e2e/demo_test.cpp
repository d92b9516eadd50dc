// `make demo` unattended, as CI runs it: the scripted tour of sim/demo.sh with every real program
// and simulator, its checks and exit status, and its ending: whatever happens, no process of its
// sandbox survives and the sandbox is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

// A loopback address 127.0.9.N (N from 20) whose port 1126 is free just now: a demo a human runs
// uses 127.0.9.1, and other test runs on the same machine may hold some of the others.
std::string free_address() { return testing_support::free_loopback_address("127.0.9"); }

std::vector<std::string> demo_args(const std::string& run_for) {
    const std::string bin = APPLIANCE_BIN_DIR;
    return {std::string(APPLIANCE_SOURCE_DIR) + "/sim/demo.sh", "--run-for", run_for, "--address", free_address(),
            "--build", bin.substr(0, bin.rfind('/'))};
}

// The sandbox root the demo announces in its first line.
std::string sandbox_of(const std::string& output) {
    const std::string mark = "in one sandbox D=";
    size_t at = output.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return output.substr(at, output.find('\n', at) - at);
}

// Processes whose command line holds the sandbox path.
std::vector<std::string> processes_of(const std::string& root) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(root + "/") != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmd);
    }
    closedir(proc);
    return found;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The demo's exit status; one that overruns is asked to end (its trap then cleans up) rather
// than killed, so that a failing test leaves nothing running.
int finish(Process& demo, std::chrono::seconds timeout) {
    int status = demo.wait_exit(timeout);
    if (status == -1) {
        demo.signal(SIGTERM);
        demo.wait_exit(30s);
    }
    return status;
}

// No process of the sandbox left and the sandbox gone; `said` when the demo could say so itself.
// After a SIGKILL of the script its guard does the ending, a moment later.
void expect_all_gone(const std::string& output, bool said = true) {
    const std::string root = sandbox_of(output);
    ASSERT_EQ(root.rfind("/tmp/apd", 0), 0u) << output;
    auto deadline = std::chrono::steady_clock::now() + (said ? 0s : 20s);
    while ((exists(root) || !processes_of(root).empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(root)) << root;
    EXPECT_EQ(processes_of(root), std::vector<std::string>{});
    if (said) {
        EXPECT_NE(output.find("demo: every process ended, sandbox " + root + " removed"), std::string::npos) << output;
    }
}

TEST(Demo, UnattendedTourShowsEveryPieceAndEndsClean) {
    Process demo(demo_args("55"));
    ASSERT_EQ(finish(demo, 150s), 0) << demo.output();
    const std::string out = demo.output();
    for (const char* line : {
             "  ok    console has the device: A003 from 00:1c:3d:90:00:01 with model \"RY9000-8 EPON chassis OLT\"\n",
             "  ok    console has the slot table: A001 of an RY9000 with its 8 cards up\n",
             "  ok    console has the ONUs: A002 frames, and A002 or A006 for each of the model's 96 ONUs\n",
             "  ok    no frame with a bad CRC\n",
             "  ok    the rename went out and came back unchanged\n",
             "  ok    the rename shows in a later A003: name=\"Demo OLT\"\n",
             "  ok    svcguard's start-up check passed (\" check snmpd ok,state=1\") and it supervises the agent\n",
             "  ok    svcguard restarted the killed agent (\"Restart appd 0\") and nothing else\n",
             "  ok    D/var/log/appd_restart_cnt.log holds 1\n",
             "  ok    the restarted agent connected to the console\n",
             "  ok    D/reboot.log holds exactly one reboot\n",
             "  ok    no sanitizer report in any program's log\n",
             "demo: all checks hold\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // The console's own picture carries the new name and the chassis' slot table.
    EXPECT_NE(out.find("  Name         \"Demo OLT\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("               8     1       \"9a04\"  4\n"), std::string::npos) << out;
    expect_all_gone(out);
}

// Too short for the agent's restart: the checks that need it fail, the exit status says so, and
// the demo still ends everything it started.
TEST(Demo, FailedChecksGiveAFailureStatusAndStillEndClean) {
    Process demo(demo_args("6"));
    ASSERT_EQ(finish(demo, 60s), 1) << demo.output();
    const std::string out = demo.output();
    EXPECT_NE(out.find("  FAIL  svcguard restarted the killed agent"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: some checks FAILED\n"), std::string::npos) << out;
    expect_all_gone(out);
}

// Ctrl-C (SIGINT), a CI time-out (SIGTERM) or a kill outright (SIGKILL, no trap runs) in the
// middle of the tour.
TEST(Demo, InterruptedTourEndsEverythingAndRemovesTheSandbox) {
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGKILL, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        Process demo(demo_args("55"));
        ASSERT_TRUE(demo.wait_for("] reset key: short press", 30s)) << demo.output();
        demo.signal(c.sig);
        EXPECT_EQ(finish(demo, 30s), c.status) << demo.output();
        expect_all_gone(demo.output(), c.sig != SIGKILL);
    }
}

}  // namespace
