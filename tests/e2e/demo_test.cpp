// `make demo` unattended, as CI runs it: the scripted tour of sim/demo.sh with every real program
// and simulator, its checks and exit status, and its ending: whatever happens, no process of its
// sandbox survives and the sandbox is gone, while a process outside the demo that merely names the
// sandbox (a user's `tail -f D/log/console.log`) is left alone. Also the demo's killall stub, which
// must reach only its own sandbox's processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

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

// Processes whose command line holds the sandbox path, but for `spared`.
std::vector<std::string> processes_of(const std::string& root, pid_t spared = -1) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == spared) continue;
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

// A user's `tail -f D/log/console.log` beside the demo, once the demo has started its programs.
std::unique_ptr<Process> bystander(const Process& demo) {
    if (!demo.wait_for("] started: ", 30s)) return nullptr;
    auto tail = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/tail", "-f", sandbox_of(demo.output()) + "/log/console.log"});
    return tail;
}

// No process of the sandbox left and the sandbox gone; `said` when the demo could say so itself.
// After a SIGKILL of the demo its guard does the ending, a moment later. The bystander lives on.
void expect_all_gone(const std::string& output, bool said = true, Process* spared = nullptr) {
    const std::string root = sandbox_of(output);
    ASSERT_EQ(root.rfind("/tmp/apd", 0), 0u) << output;
    auto deadline = std::chrono::steady_clock::now() + (said ? 0s : 20s);
    const pid_t spared_pid = spared ? spared->pid() : -1;
    while ((exists(root) || !processes_of(root, spared_pid).empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(root)) << root;
    EXPECT_EQ(processes_of(root, spared_pid), std::vector<std::string>{});
    if (spared) {
        EXPECT_TRUE(spared->running()) << "a process outside the demo was ended with it";
    }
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
    // The tour shows the console's own picture at its end, with the new name.
    const size_t picture = out.find("==== the console's picture at the end (top) ====\n");
    ASSERT_NE(picture, std::string::npos) << out;
    EXPECT_LT(out.find("\"Demo OLT\"", picture), out.find("==== summary ====\n", picture)) << out;
    expect_all_gone(out);
}

// Too short for the agent's restart: the checks that need it fail, the exit status says so, and
// the demo still ends everything it started.
TEST(Demo, FailedChecksGiveAFailureStatusAndStillEndClean) {
    Process demo(demo_args("6"));
    auto tail = bystander(demo);
    ASSERT_TRUE(tail) << demo.output();
    ASSERT_EQ(finish(demo, 60s), 1) << demo.output();
    const std::string out = demo.output();
    EXPECT_NE(out.find("  FAIL  svcguard restarted the killed agent"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: some checks FAILED\n"), std::string::npos) << out;
    expect_all_gone(out, true, tail.get());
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
        auto tail = bystander(demo);
        ASSERT_TRUE(tail) << demo.output();
        ASSERT_TRUE(demo.wait_for("] reset key: short press", 30s)) << demo.output();
        demo.signal(c.sig);
        EXPECT_EQ(finish(demo, 30s), c.status) << demo.output();
        expect_all_gone(demo.output(), c.sig != SIGKILL, tail.get());
    }
}

// The sandbox's killall signals the processes of that name whose environment names its own
// sandbox, and no other: not one of the same name in another sandbox, not one of another name.
TEST(Demo, KillallStubReachesOnlyItsOwnSandbox) {
    const std::string stubs = std::string(APPLIANCE_SOURCE_DIR) + "/sim/demo/stubs/";
    Sandbox mine, other;
    unsetenv("APPLIANCE_ROOT");  // each process below gets its own
    auto service = [&](const Sandbox& box, const std::string& name) {
        const std::string path = box.path("/mnt/bin/" + name);
        EXPECT_EQ(std::system(("cp " + stubs + "service " + path).c_str()), 0);
        return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", path, "run"},
                                         std::vector<std::string>{"APPLIANCE_ROOT=" + box.root()});
    };
    auto target = service(mine, "snmpd");
    auto namesake = service(other, "snmpd");
    auto neighbour = service(mine, "httpd_qn");
    std::this_thread::sleep_for(300ms);  // each has its command line in place

    Process killall({"/bin/sh", stubs + "killall", "snmpd", "nosuchd"}, {"APPLIANCE_ROOT=" + mine.root()});
    ASSERT_EQ(killall.wait_exit(10s), 0) << killall.output();
    EXPECT_EQ(target->wait_exit(5s), 0) << "its trap ends it on TERM";
    EXPECT_TRUE(namesake->running());
    EXPECT_TRUE(neighbour->running());
    const std::string log = mine.read("/killall.log");
    EXPECT_NE(log.find("killall -TERM snmpd: pid " + std::to_string(target->pid()) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("killall -TERM nosuchd: no process\n"), std::string::npos) << log;
    EXPECT_EQ(killall.output(), "nosuchd: no process found\n");
    EXPECT_FALSE(other.exists("/killall.log"));
}

}  // namespace
