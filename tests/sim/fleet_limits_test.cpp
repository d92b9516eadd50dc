// The fleet's start-up check against the machine's limits, with the limits made up here: two
// fleets of 3,000 side by side filled a process table of 32,768, and a fleet of 1,000 under
// `ulimit -n 256` failed after its start with nothing about descriptors.
#include <gtest/gtest.h>

#include <string>

#include "sim/fleet/limits.h"

namespace {

using fleet::check_limits;
using fleet::FleetShape;
using fleet::Limits;

constexpr uint64_t kHuge = 1ull << 40;

// A machine where nothing binds; each case lowers what it tries.
Limits roomy() {
    Limits l;
    l.pid_max = l.threads_max = kHuge;
    l.tasks_now = 300;
    l.nofile = l.nofile_hard = kHuge;
    l.fds_now = 3;
    l.mem_available = kHuge;
    return l;
}

// `count` small single-board appliances (no ONUs), 250 to a virtual OLT process, with the fleet's
// own console.
FleetShape fleet_of(unsigned count, uint32_t onus = 0) {
    FleetShape s;
    s.onus.assign(count, onus);
    return s;
}

// What sim/fleet/README.md gives: an agent takes 4 tasks, a virtual OLT process and the console
// one each, the fleet itself one; the machine's last 512 tasks are never taken.
unsigned tasks_of(unsigned n) { return 4 * n + (n + 249) / 250 + 2; }

TEST(FleetLimits, TasksAgainstTheProcessTableAndTheMachinesLastTasks) {
    // Two fleets of 3,000 already run: a third gets what is left, less the last 512.
    Limits l = roomy();
    l.pid_max = 32768;
    l.tasks_now = 24300;
    const std::string refused = check_limits(fleet_of(3000), l);
    unsigned most = 0;
    while (tasks_of(most + 1) + 24300 + 512 <= 32768) ++most;
    EXPECT_NE(refused.find("cannot start 3000 appliances on this machine:\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("tasks: " + std::to_string(tasks_of(3000)) + " needed"), std::string::npos) << refused;
    EXPECT_NE(refused.find("24300 in use of 32768 in the machine's process table (kernel.pid_max)"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("(sysctl kernel.pid_max=" + std::to_string(tasks_of(3000) + 24300 + 512) + ")"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("\nat most " + std::to_string(most) + " start with these limits\n"), std::string::npos)
        << refused;
    // Exactly up to the last 512 tasks is taken, not one more.
    EXPECT_EQ(check_limits(fleet_of(most), l), "");
    EXPECT_NE(check_limits(fleet_of(most + 1), l), "");
}

TEST(FleetLimits, EveryTaskLimitIsHeldAndNamesItsSetting) {
    struct Case {
        const char* name;
        void (*lower)(Limits&);
        const char* says;  // "" when it fits
    } cases[] = {
        {"threads-max", [](Limits& l) { l.threads_max = 4000; }, "(kernel.threads-max), whose last 512"},
        {"the user's limit", [](Limits& l) {
             l.nproc_applies = true;
             l.nproc = 4000;
             l.user_tasks_now = 100;
         }, "100 in use of 4000 in this user's task limit (ulimit -u)"},
        // Root's tasks are not counted against its limit.
        {"root's limit", [](Limits& l) {
             l.nproc = 4000;
             l.user_tasks_now = 100;
         }, ""},
        {"no limit", [](Limits&) {}, ""},
    };
    for (const auto& c : cases) {
        Limits l = roomy();
        c.lower(l);
        const std::string refused = check_limits(fleet_of(1000), l);
        if (*c.says == 0) EXPECT_EQ(refused, "") << c.name;
        else EXPECT_NE(refused.find(c.says), std::string::npos) << c.name << ": " << refused;
    }
}

// With 256 descriptors per process a virtual OLT process serves at most 124 appliances (two
// sockets each and its own 7), and the console, one per agent, 246 of them.
TEST(FleetLimits, OpenFilesPerProcess) {
    Limits l = roomy();
    l.nofile = l.nofile_hard = 256;
    std::string refused = check_limits(fleet_of(1000), l);
    EXPECT_NE(refused.find("open files: the console needs 1010 and a virtual OLT process of 250 appliances 507, "
                           "above the limit of 256 for each process: raise it to 1010 (ulimit -n 1010; its hard "
                           "limit is 256), or serve fewer appliances per virtual OLT process (--per-vold)"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("at most 124 start"), std::string::npos) << refused;
    // Fewer per process and an outside server: the agents' own descriptors are all that is left.
    FleetShape apart = fleet_of(1000);
    apart.per_vold = 100;
    apart.own_console = false;
    EXPECT_EQ(check_limits(apart, l), "");
    // A console that follows the event logs holds one more per virtual OLT process, and its watch.
    apart.own_console = true;
    apart.console_keeps_onus = true;
    refused = check_limits(apart, l);
    EXPECT_NE(refused.find("the console needs 1021,"), std::string::npos) << refused;
    EXPECT_NE(refused.find("at most 242 start"), std::string::npos) << refused;
    // Descriptors the fleet already holds at its start count too.
    l.fds_now = 250;
    apart.own_console = false;
    refused = check_limits(apart, l);
    EXPECT_NE(refused.find("the fleet itself needs 267"), std::string::npos) << refused;
}

TEST(FleetLimits, MemoryAgainstWhatIsAvailable) {
    Limits l = roomy();
    l.mem_available = uint64_t{4} << 30;
    // A chassis of 2252 ONUs, with a console that keeps them all.
    FleetShape chassis = fleet_of(3000, 2252);
    chassis.console_keeps_onus = true;
    const std::string refused = check_limits(chassis, l);
    EXPECT_NE(refused.find("memory: about "), std::string::npos) << refused;
    EXPECT_NE(refused.find(" needed, 4.0 GiB available (MemAvailable), of which the last 0.5 GiB is never taken"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("tasks:"), std::string::npos) << refused;
    EXPECT_EQ(check_limits(fleet_of(100, 2252), l), "");
}

}  // namespace
