// Starting, ending and reaping the appliances' agents (and noticing the servers that end).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "sim/fleet/runner.h"
#include "sim/fleet/spawn.h"

namespace fleet {

void Fleet::start_agent(Appliance& a) {
    const std::string out = opt_.agent_logs ? a.root + "/agent.log" : "/dev/null";
    a.agent = spawn({opt_.bin + "/appd_qn", "-f"}, {"APPLIANCE_ROOT=" + a.root}, out, nullptr);
    if (a.starts++) ++a.restarts;
}

// The agent's local socket stays behind when it is killed outright; a new agent has another pid,
// so the old path is removed here.
void Fleet::kill_agent(Appliance& a, bool wait) {
    if (a.agent <= 0) return;
    kill(a.agent, SIGKILL);
    if (wait) {
        waitpid(a.agent, nullptr, 0);
        char sock[32];
        std::snprintf(sock, sizeof sock, "/tmp/appdk%08d", a.agent);
        unlink((a.root + sock).c_str());
        a.agent = -1;
    }
}

void Fleet::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& a : apps_) {
            if (a.agent != pid) continue;
            char sock[32];
            std::snprintf(sock, sizeof sock, "/tmp/appdk%08d", pid);
            unlink((a.root + sock).c_str());
            a.agent = -1;
            // An agent that ended by itself is started again, as the watchdog would.
            if (!g_stop) start_agent(a);
        }
        for (auto& g : groups_)
            if (g.pid == pid) {
                std::fprintf(stderr, "appliance_fleet: a virtual OLT process ended (status %d)\n", status);
                g.pid = -1;
            }
        if (pid == console_) {
            std::fprintf(stderr, "appliance_fleet: the console ended (status %d)\n", status);
            console_ = -1;
        }
    }
}

void Fleet::console_command(const std::string& line) {
    if (console_ctl_ >= 0) (void)!write(console_ctl_, (line + "\n").data(), line.size() + 1);
}

void Fleet::vold_command(const Appliance& a, const std::string& line) {
    const int fd = groups_[static_cast<size_t>(a.group)].ctl;
    std::string text = "@";
    text.append(std::to_string(a.entry)).append(" ").append(line).append("\n");
    if (fd >= 0) (void)!write(fd, text.data(), text.size());
}

}  // namespace fleet
