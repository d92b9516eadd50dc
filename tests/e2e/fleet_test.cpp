// A fleet of twenty real agents against its own console: all connect, each identity reaches the
// console as the profile stamps it, a blackout brings all back, and nothing is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;
using testing_support::Sandbox;

// Processes whose environment names `root`: what a fleet that ended cleanly leaves none of.
int processes_under(const std::string& root) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::stringstream ss;
        ss << env.rdbuf();
        if (ss.str().find("APPLIANCE_ROOT=" + root) != std::string::npos) ++n;
    }
    closedir(proc);
    return n;
}

TEST(Fleet, TwentyAppliancesConnectReportTheirIdentitiesAndComeBackAfterABlackout) {
    Sandbox box;
    // Single-board models with identity reports, so that every name shows at the console.
    box.write("/fleet.profile",
              "mac_base 02:00:00:00:10:00\nname OLT-{i:04}\nserial SN{i:05}\n"
              "model RY6200 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "20",
                   "--rate", "20", "--scenario", "blackout", "--every", "25", "--run-for", "50", "--dir", dir,
                   "--table", box.path("/table.csv"), "--quiet"});
    ASSERT_TRUE(fleet.wait_for("all 20 connected after", 30s)) << fleet.output();
    ASSERT_TRUE(fleet.wait_for("blackout at", 40s)) << fleet.output();
    EXPECT_TRUE(fleet.wait_for("all 20 connected again", 20s)) << fleet.output();
    ASSERT_EQ(fleet.wait_exit(40s), 0) << fleet.output();

    // Each row: the stamped identity as the console heard it, two connections (before and after
    // the power cut), and one restart.
    std::istringstream table(box.read("/table.csv"));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "index,mac,model,name,serial,connections,A001,A002,A003,A004,A005,A006,A009,last_report,restarts");
    int rows = 0;
    while (std::getline(table, line)) {
        ++rows;
        char head[96];
        std::snprintf(head, sizeof head, "%d,02:00:00:00:10:%02x,RY6200,\"OLT-%04d\",\"SN%05d\",2,", rows, rows, rows, rows);
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), ",1") << line;
    }
    EXPECT_EQ(rows, 20);
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "fleet folder left behind";
    EXPECT_EQ(processes_under(dir), 0);
}

TEST(Fleet, SigtermEndsEveryProcessAndRemovesTheFolder) {
    Sandbox box;
    box.write("/fleet.profile", "model RY6400 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n");
    const std::string dir = box.path("/fleet");
    Process fleet({bin_path("appliance_fleet"), "--profile", box.path("/fleet.profile"), "--count", "5",
                   "--dir", dir, "--quiet"});
    ASSERT_TRUE(fleet.wait_for("all 5 connected after", 30s)) << fleet.output();
    EXPECT_EQ(processes_under(dir), 5 + 1 + 1);  // agents, one virtual OLT, the console
    fleet.signal(SIGTERM);
    ASSERT_EQ(fleet.wait_exit(20s), 0) << fleet.output();
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(processes_under(dir), 0);
}

TEST(Fleet, BadProfilesAndOptionsAreRefused) {
    Sandbox box;
    box.write("/bad.profile", "model RY6400 1 /nonexistent.model\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--profile", box.path("/bad.profile")}, 1, "cannot read model file"},
        {{"--profile", box.path("/bad.profile"), "--count", "nan"}, 2, "bad option --count"},
        {{"--profile", box.path("/bad.profile"), "--shard", "3/2"}, 2, "bad option --shard"},
        {{"--profile", box.path("/bad.profile"), "--scenario", "storm"}, 2, "usage"},
        {{"--count", "3"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{bin_path("appliance_fleet")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait_exit(10s), c.status) << p.output();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    }
}

}  // namespace
