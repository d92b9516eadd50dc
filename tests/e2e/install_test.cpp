// `cmake --install BUILD --component simulators`: what a management server's team installs runs
// from where it was installed, the profiles finding their models and the fleet its agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;

TEST(Install, TheSimulatorsComponentRunsWhereItWasInstalled) {
    testing_support::Sandbox box;
    const std::string build = std::string(APPLIANCE_BIN_DIR).substr(0, std::string(APPLIANCE_BIN_DIR).rfind('/'));
    const std::string prefix = box.path("/opt");
    Process install({APPLIANCE_CMAKE, "--install", build, "--component", "simulators", "--prefix", prefix});
    ASSERT_EQ(install.wait_exit(60s), 0) << install.output();
    for (const char* file : {"/bin/appliance_fleet", "/bin/appd_qn", "/bin/virtual_olt", "/bin/mgmt_console",
                             "/share/appliance/sim/fleet/profiles/mixed.profile",
                             "/share/appliance/sim/fleet/alarms/fiber-cut-half.events",
                             "/share/appliance/sim/vold/models/ry9000.model", "/share/doc/appliance/appliance_fleet.md"})
        EXPECT_TRUE(box.exists("/opt" + std::string(file))) << file;
    // The board's daemons are no part of it.
    EXPECT_FALSE(box.exists("/opt/bin/svcguard"));
    Process fleet({prefix + "/bin/appliance_fleet", "--profile", prefix + "/share/appliance/sim/fleet/profiles/cabinets.profile",
                   "--count", "2", "--events", prefix + "/share/appliance/sim/fleet/alarms/fiber-cut-half.events",
                   "--quiet"});
    // Its script names appliances 1 to 5: a fleet of two refuses it, having read the models.
    EXPECT_EQ(fleet.wait_exit(20s), 2) << fleet.output();
    EXPECT_NE(fleet.output().find("line 9: no appliance 3 in this fleet"), std::string::npos) << fleet.output();
    Process steady({prefix + "/bin/appliance_fleet", "--profile", prefix + "/share/appliance/sim/fleet/profiles/cabinets.profile",
                    "--count", "2", "--quiet"});
    EXPECT_TRUE(steady.wait_for("all 2 connected after", 30s)) << steady.output();
    steady.signal(SIGTERM);
    EXPECT_EQ(steady.wait_exit(20s), 0) << steady.output();
}

}  // namespace
