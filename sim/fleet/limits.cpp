/*
 * Works out what a number of appliances takes in tasks, descriptors and memory and sets it against
 * the machine's figures. read_limits() gathers those figures and needs_of() does the arithmetic;
 * misfits() compares the two and words one line per shortfall. check_limits() asks misfits() about
 * the whole fleet first and, if anything is short, again for smaller counts to find the largest
 * that fits. One value, kNoLimit, stands both for "unlimited" and for most figures that could not
 * be read, and the comparisons skip it.
 */
#include "sim/fleet/limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "common/files.h"

namespace fleet {
namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Measured on a fleet of 300 mixed appliances and one of 40 full chassis (sim/fleet/README.md),
// rounded up.
constexpr uint64_t kAgentTasks = 4;         // its main thread, the sender, the receiver, the poller
constexpr uint64_t kAgentFds = 9;
constexpr uint64_t kAgentBytes = 1 << 20;   // 0.5-0.7 MB of pages, page tables, 4 kernel stacks
// A virtual OLT process that serves 250 appliances therefore needs 7 + 2 * 250 = 507 descriptors.
constexpr uint64_t kVoldFds = 7;            // and two sockets per appliance
constexpr uint64_t kVoldBytes = 4 << 20;
constexpr uint64_t kVoldBytesPerOnu = 256;  // 110 measured
constexpr uint64_t kConsoleFds = 10;        // and one per agent; with event logs one each and the watch
constexpr uint64_t kConsoleBytes = 8 << 20;
constexpr uint64_t kConsoleBytesPerAgent = 16 << 10;
constexpr uint64_t kConsoleBytesPerOnu = 1024;  // 580 measured, when it keeps every ONU
// Beyond those it holds at its start: the console's input, the series, a child's start (four
// pipe ends), a file read; and one input per virtual OLT process.
constexpr uint64_t kFleetFds = 7;

// The result of the read is not looked at: callers notice a failure only because their sscanf
// matches nothing in the text.
std::string proc_text(const char* path) {
    std::string text;
    appliance::read_regular(path, text, 1 << 20);
    return text;
}

uint64_t proc_number(const char* path) {
    unsigned long long v = 0;
    return std::sscanf(proc_text(path).c_str(), "%llu", &v) == 1 ? v : kNoLimit;
}

// The soft limit is the one the kernel enforces; the hard one is the ceiling up to which the soft
// one can be raised without privilege.
uint64_t limit_of(int resource, bool hard) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0) return kNoLimit;
    const rlim_t v = hard ? r.rlim_max : r.rlim_cur;
    return v == RLIM_INFINITY ? kNoLimit : v;
}

// The tasks of processes whose real user is `uid`.
uint64_t tasks_of(uid_t uid) {
    uint64_t n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (const dirent* e = readdir(proc)) {
        // Only the entries of /proc that begin with a digit are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::istringstream status(proc_text(("/proc/" + std::string(e->d_name) + "/status").c_str()));
        unsigned long real = 0, threads = 0;
        bool mine = false;
        for (std::string line; std::getline(status, line);) {
            // The first number after "Uid:" is the real user. The kernel writes that line before
            // "Threads:", so `mine` is settled by the time the thread count is read.
            if (std::sscanf(line.c_str(), "Uid: %lu", &real) == 1) mine = real == uid;
            else if (std::sscanf(line.c_str(), "Threads: %lu", &threads) == 1 && mine) n += threads;
        }
    }
    closedir(proc);
    return n;
}

uint64_t open_fds() {
    uint64_t n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return 0;
    while (const dirent* e = readdir(fds)) n += e->d_name[0] != '.';
    closedir(fds);
    // The directory stream holds a descriptor that is listed too: with 0, 1 and 2 open the loop
    // counts 4 and this returns 3.
    return n > 0 ? n - 1 : 0;  // the listing's own
}

// Rounds up, so a last, partly filled group gets its process: 251 appliances at 250 each give (251
// + 249) / 250 = 2. per_vold must not be 0.
uint64_t groups_of(const FleetShape& s, unsigned count) { return (count + s.per_vold - 1) / s.per_vold; }

std::string gib(uint64_t bytes) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    return t;
}

// Each way in which `n` appliances do not fit, one line each ("" when they fit).
std::vector<std::string> misfits(const FleetShape& shape, unsigned n, const Limits& l) {
    std::vector<std::string> out;
    const Needs need = needs_of(shape, n);
    auto num = [](uint64_t v) { return std::to_string(v); };
    struct TaskLimit {
        uint64_t limit, in_use;
        const char* what;
        const char* raise;
    } task_limits[] = {
        {l.pid_max, l.tasks_now, "the machine's process table (kernel.pid_max)", "sysctl kernel.pid_max="},
        {l.threads_max, l.tasks_now, "the machine's task limit (kernel.threads-max)", "sysctl kernel.threads-max="},
        {l.nproc_applies ? l.nproc : kNoLimit, l.user_tasks_now, "this user's task limit (ulimit -u)", "ulimit -u "},
    };
    // 20 appliances with one virtual OLT process and the own console need 20 * 4 + 1 + 1 + 1 = 83
    // tasks. With 400 in use, a limit of 83 + 400 + 512 = 995 just passes and 994 does not.
    for (const auto& t : task_limits) {
        if (t.limit == kNoLimit || need.tasks + t.in_use + kTasksLeft <= t.limit) continue;
        out.push_back("tasks: " + num(need.tasks) + " needed (" + num(kAgentTasks) +
                      " for each agent, one for each virtual OLT process, the console and the fleet), " +
                      num(t.in_use) + " in use of " + num(t.limit) + " in " + t.what + ", whose last " +
                      num(kTasksLeft) + " are never taken: raise it to " + num(need.tasks + t.in_use + kTasksLeft) +
                      " (" + t.raise + num(need.tasks + t.in_use + kTasksLeft) + ")");
    }
    // needs_of() counts only what the fleet opens after its start, while the limit covers every
    // descriptor of the process, so those already open are added.
    const uint64_t fleet_fds = need.fleet_fds + l.fds_now;
    // The limit holds for each process separately, so the needs are not summed: the hungriest
    // process decides, and its figure is the one to raise the limit to.
    const uint64_t fds = std::max({need.console_fds, need.vold_fds, fleet_fds, need.agent_fds});
    if (l.nofile != kNoLimit && fds > l.nofile) {
        std::vector<std::string> who;
        // Names only the processes above the limit. The verb goes with the first, so that the list
        // reads "the console needs 2000 and each agent 9".
        auto add = [&](uint64_t n, const std::string& name) {
            if (n > l.nofile) who.push_back(name + (who.empty() ? " needs " : " ") + num(n));
        };
        add(need.console_fds, "the console");
        add(need.vold_fds, "a virtual OLT process of " + num(std::min<uint64_t>(n, shape.per_vold)) + " appliances");
        add(fleet_fds, "the fleet itself");
        add(need.agent_fds, "each agent");
        std::string list;
        for (size_t i = 0; i < who.size(); ++i) list += (i == 0 ? "" : i + 1 == who.size() ? " and " : ", ") + who[i];
        // The hard limit is mentioned only where raising the soft one up to it would not be
        // enough, and --per-vold only where a virtual OLT process is among those short.
        out.push_back("open files: " + list + ", above the limit of " + num(l.nofile) +
                      " for each process: raise it to " + num(fds) + " (ulimit -n " + num(fds) +
                      (fds > l.nofile_hard ? "; its hard limit is " + num(l.nofile_hard) : "") + ")" +
                      (need.vold_fds > l.nofile ? ", or serve fewer appliances per virtual OLT process (--per-vold)" : ""));
    }
    if (l.mem_available != kNoLimit && need.memory + kMemoryLeft > l.mem_available)
        out.push_back("memory: about " + gib(need.memory) + " needed, " + gib(l.mem_available) +
                      " available (MemAvailable), of which the last " + gib(kMemoryLeft) + " is never taken");
    return out;
}

}  // namespace

Limits read_limits() {
    Limits l;
    l.pid_max = proc_number("/proc/sys/kernel/pid_max");
    l.threads_max = proc_number("/proc/sys/kernel/threads-max");
    // "0.20 0.18 0.12 1/80 11206": 80 tasks exist.
    unsigned long long running = 0, tasks = 0;
    if (std::sscanf(proc_text("/proc/loadavg").c_str(), "%*f %*f %*f %llu/%llu", &running, &tasks) == 2)
        l.tasks_now = tasks;
    l.nproc = limit_of(RLIMIT_NPROC, false);
    // The kernel counts no task against the limit of root.
    l.nproc_applies = getuid() != 0 && l.nproc != kNoLimit;
    // Reads the status of every process, so it is done only when the limit applies; otherwise the
    // count stays 0 and misfits() skips that limit.
    if (l.nproc_applies) l.user_tasks_now = tasks_of(getuid());
    l.nofile = limit_of(RLIMIT_NOFILE, false);
    l.nofile_hard = limit_of(RLIMIT_NOFILE, true);
    l.fds_now = open_fds();
    std::istringstream meminfo(proc_text("/proc/meminfo"));
    // Set before the search, because the default of 0 would read as no memory at all if the line
    // is not found.
    l.mem_available = kNoLimit;
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kb) == 1) l.mem_available = kb * 1024;
    }
    return l;
}

Needs needs_of(const FleetShape& s, unsigned count) {
    Needs n;
    const uint64_t groups = groups_of(s, count);
    uint64_t onus = 0;
    // Stops at the end of the list too, so a count beyond it adds no ONUs.
    for (unsigned k = 0; k < count && k < s.onus.size(); ++k) onus += s.onus[k];
    n.tasks = count * kAgentTasks + groups + (s.own_console ? 1 : 0) + 1;
    // A count of 0 starts no agent and no virtual OLT process, so their descriptors must be 0 here
    // and in the next line.
    n.agent_fds = count ? kAgentFds : 0;
    n.vold_fds = count ? kVoldFds + 2 * std::min<uint64_t>(count, s.per_vold) : 0;
    n.fleet_fds = kFleetFds + groups;
    n.memory = count * kAgentBytes + groups * kVoldBytes + onus * kVoldBytesPerOnu;
    if (s.own_console) {
        // With the event logs it holds one for each virtual OLT process and one for the watch: 300
        // appliances in 2 groups need 10 + 300 + 3 = 313.
        n.console_fds = kConsoleFds + count + (s.console_keeps_onus ? groups + 1 : 0);
        n.memory += kConsoleBytes + count * kConsoleBytesPerAgent + (s.console_keeps_onus ? onus * kConsoleBytesPerOnu : 0);
    }
    return n;
}

std::string check_limits(const FleetShape& shape, const Limits& limits) {
    const unsigned count = static_cast<unsigned>(shape.onus.size());
    const Limits& l = limits;
    const std::vector<std::string> problems = misfits(shape, count, l);
    if (problems.empty()) return "";
    // Every need grows with the count: the largest count that fits, by halving.
    unsigned lo = 0, hi = count;
    // The answer stays within lo..hi, and a lo above 0 has been found to fit. mid rounds up
    // because with lo 4 and hi 5 a mid of 4 would leave lo unchanged and the loop would never end.
    while (lo < hi) {
        const unsigned mid = lo + (hi - lo + 1) / 2;
        if (misfits(shape, mid, l).empty()) lo = mid;
        else hi = mid - 1;
    }
    std::string out = "cannot start " + std::to_string(count) + " appliances on this machine:\n";
    for (const std::string& p : problems) out += "  " + p + "\n";
    // lo is still 0 only when every count tried, down to a single appliance, was too many.
    out += lo ? "at most " + std::to_string(lo) + " start with these limits\n" : "not one starts with these limits\n";
    return out;
}

}  // namespace fleet
