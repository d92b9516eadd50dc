// What a fleet takes from the machine (tasks, open files, memory) set against what the machine
// and this process allow, before anything starts: a fleet that meets the process table's end
// makes every fork on the machine fail, and one short of descriptors fails late and unclear.
// Figures per agent, virtual OLT process and console are measured ones (sim/fleet/README.md).
// Pure arithmetic over a Limits record, which read_limits() fills from this machine and tests
// fill as they like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

struct Limits {
    uint64_t pid_max = 0;      // kernel.pid_max
    uint64_t threads_max = 0;  // kernel.threads-max
    uint64_t tasks_now = 0;    // tasks (threads) on the machine now
    bool nproc_applies = false;  // RLIMIT_NPROC holds for this user (root's tasks are not counted)
    uint64_t nproc = 0;          // its soft limit
    uint64_t user_tasks_now = 0;  // this user's tasks now
    uint64_t nofile = 0, nofile_hard = 0;  // RLIMIT_NOFILE, which every process of the fleet inherits
    uint64_t fds_now = 0;                  // the fleet's own descriptors at its start
    uint64_t mem_available = 0;            // bytes (MemAvailable)
};

// This machine's, from /proc and getrlimit. A figure that cannot be read is taken as no limit.
Limits read_limits();

// What the fleet is made of: the ONUs of each appliance's model (in start order), how many one
// virtual OLT process serves, whether the fleet runs the console and whether that console keeps
// every ONU (it follows the event logs or checks every frame against the models).
struct FleetShape {
    std::vector<uint32_t> onus;
    unsigned per_vold = 250;
    bool own_console = true;
    bool console_keeps_onus = false;
};

// The machine's last tasks, and memory, that a fleet never takes.
constexpr uint64_t kTasksLeft = 512;
constexpr uint64_t kMemoryLeft = uint64_t{512} << 20;

// Tasks and memory in all; descriptors per process (the fleet's beyond those it starts with).
struct Needs {
    uint64_t tasks = 0;
    uint64_t console_fds = 0, vold_fds = 0, fleet_fds = 0, agent_fds = 0;
    uint64_t memory = 0;
};
// What the first `count` appliances of `shape` need.
Needs needs_of(const FleetShape& shape, unsigned count);

// "" when all of `shape` fits `limits`; else one line per limit it does not fit, each with the
// setting to raise, and the number of appliances that would start.
std::string check_limits(const FleetShape& shape, const Limits& limits);

}  // namespace fleet
