// Each program started without "-f", in a sandbox: it detaches (the process as started ends with
// 0), lets go of the caller's output and of a pipe the caller left open, and keeps using the
// sandbox from "/" (its working directory once detached): the watchdog's probe runs the
// sandbox's ps, the key monitor reads the driver stand-in and the flag file and runs the
// sandbox's reboot, the agent connects, binds D/tmp/appdk<pid> and logs into the sandbox's log
// sink; SIGTERM ends the agent with 0.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/unique_fd.h"
#include "tests/support/detached.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Detached;
using testing_support::Process;
using testing_support::Sandbox;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Appends `option` to a sanitizer's options in this process's environment, which the programs
// inherit (an entry added for the child alone would lose to the caller's own value).
void add_sanitizer_option(const char* variable, const std::string& option) {
    const char* old = std::getenv(variable);
    setenv(variable, ((old && *old ? std::string(old) + ":" : "") + option).c_str(), 1);
}

// A detached program's standard error is /dev/null: sanitizer reports go into the sandbox.
class SanitizerReports {
public:
    explicit SanitizerReports(const Sandbox& box) : box_(box) {
        for (const char* v : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
            add_sanitizer_option(v, "log_path=" + box.path("/sanitizer"));
    }
    ~SanitizerReports() {
        std::string found;
        if (DIR* d = opendir(box_.root().c_str())) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("sanitizer", 0) == 0) found += box_.read(std::string("/").append(e->d_name));
            closedir(d);
        }
        EXPECT_EQ(found, "");
    }

private:
    const Sandbox& box_;
};

// Detached, free of the caller's descriptors, working from "/". Returns the launcher's output.
std::string expect_detached(Detached& d) {
    std::string out;
    EXPECT_EQ(d.launcher_status(10s), 0);
    EXPECT_TRUE(d.read_output(out, 10s)) << "standard output still held: " << out;
    EXPECT_TRUE(d.caller_pipe_closed(10s)) << "the caller's descriptor is still held";
    EXPECT_GT(d.daemon_pid(10s), 0);
    EXPECT_EQ(d.daemon_cwd(), "/");
    return out;
}

TEST(Detached, WatchdogProbesWithTheSandboxsPs) {
    Sandbox box;
    box.stub("/bin/ps", "echo '  PID USER       VSZ STAT COMMAND'\n"
                        "echo '  812 admin     4312 S    /mnt/bin/snmpd'\n"
                        "echo '  813 admin     2208 S    /mnt/bin/httpd_qn'");
    box.stub("/bin/killall");
    box.stub("/sbin/reboot");
    box.write("/mnt/apps/phoneapp.conf", "run_enable=0\n");
    SanitizerReports reports(box);

    Detached guard({testing_support::bin_path("svcguard")});
    // The start-up check runs before detaching, on the caller's output; nothing after it.
    EXPECT_EQ(expect_detached(guard), " check snmpd ok,state=0\n");
    // 20 s settle, then the first probes (SNMP agent, web server) 6 s later.
    EXPECT_TRUE(wait_until([&] { return !box.stub_log().empty(); }, 45s));
    EXPECT_TRUE(wait_until([&] { return box.stub_log() == "/bin/ps \n/bin/ps \n"; }, 5s))
        << box.stub_log();
    guard.signal(SIGTERM);
    EXPECT_EQ(guard.wait_exit(10s), 128 + SIGTERM);
}

TEST(Detached, KeyMonitorUsesTheDriverFlagFileAndRebootOfTheSandbox) {
    Sandbox box;
    // Under ASan the preloaded stand-in comes before the sanitizer runtime, as intended here.
    add_sanitizer_option("ASAN_OPTIONS", "verify_asan_link_order=0");
    SanitizerReports reports(box);
    // The reboot stub lists the descriptors it was given.
    box.link_tool("ls");
    box.stub("/sbin/reboot", "ls -l /proc/$$/fd/ > '" + box.path("/reboot.fds") + "'");
    box.write("/dev/smi_bus", "");
    box.write("/tmp/ry6200.conf", "rebootoltonly=0\n");

    Detached monitor({testing_support::bin_path("keymond")},
                     {"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libsmi_driver_stub.so"});
    EXPECT_EQ(expect_detached(monitor), "");
    EXPECT_TRUE(wait_until([&] { return !box.exists("/tmp/ry6200.conf"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return !box.read("/dev/smi_bus.led").empty(); }, 10s));

    box.write("/dev/smi_bus.key", "0\n");
    std::this_thread::sleep_for(1200ms);
    box.write("/dev/smi_bus.key", "1\n");
    ASSERT_TRUE(wait_until([&] { return box.stub_log() == "/sbin/reboot \n"; }, 10s)) << box.stub_log();
    ASSERT_TRUE(wait_until([&] { return !box.read("/reboot.fds").empty(); }, 5s));
    const std::string fds = box.read("/reboot.fds");
    EXPECT_EQ(fds.find("smi_bus"), std::string::npos) << "the driver was inherited:\n" << fds;
    EXPECT_EQ(fds.find(" 251 -> "), std::string::npos) << fds;

    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait_exit(10s), 128 + SIGTERM);
}

// A listening socket on a loopback address no other test holds; the kernel completes the
// agent's connection without an accept.
struct Server {
    Server() {
        std::mt19937 pick(std::random_device{}());
        for (int attempt = 0; attempt < 50 && !fd; ++attempt) {
            address = "127." + std::to_string(10 + pick() % 200) + "." +
                      std::to_string(pick() % 250) + "." + std::to_string(1 + pick() % 250);
            appliance::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(1126);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s.get(), 4) == 0)
                fd = std::move(s);
        }
    }
    bool accepted(std::chrono::milliseconds limit) {
        return wait_until([&] {
            appliance::unique_fd c(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c) conn = std::move(c);
            return static_cast<bool>(conn);
        }, limit);
    }
    std::string address;
    appliance::unique_fd fd;
    appliance::unique_fd conn;
};

TEST(Detached, AgentConnectsBindsItsSocketLogsToTheSinkAndEndsOnSigterm) {
    Sandbox box;
    Server server;
    ASSERT_TRUE(server.fd) << "no free loopback address";
    box.write("/mnt/apps/appd_qn.conf", "server_ip=" + server.address + "\n");
    Process sink({testing_support::bin_path("syslog_sink")});
    ASSERT_TRUE(sink.wait_for("listening on", 10s)) << sink.output();
    SanitizerReports reports(box);

    Detached agent({testing_support::bin_path("appd_qn")});
    EXPECT_EQ(expect_detached(agent), "");
    const pid_t pid = agent.daemon_pid(0ms);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(server.accepted(15s));
    char socket_name[32];
    std::snprintf(socket_name, sizeof socket_name, "/tmp/appdk%08d", static_cast<int>(pid));
    EXPECT_TRUE(wait_until([&] { return box.exists(socket_name); }, 15s)) << socket_name;
    for (const std::string& line :
         {std::string("APP: Version: V1.01,Release20210407\n"),
          "APP: server_ip " + server.address + " from /mnt/apps/appd_qn.conf\n",
          std::string("APP: connect server success\n")})
        EXPECT_TRUE(sink.wait_for(line, 10s)) << line << sink.output();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(60s), 0);
    EXPECT_FALSE(box.exists(socket_name));
    sink.signal(SIGTERM);
    EXPECT_EQ(sink.wait_exit(10s), 0);
}

}  // namespace
