// Starting, ending and reaping the appliances' agents (and noticing the servers that end).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/fleet/runner.h"
#include "sim/fleet/spawn.h"

namespace fleet {
namespace {

// What ended an agent, in words for the fleet's lines.
std::string end_text(int status) {
    char text[64];
    if (status < 0) std::snprintf(text, sizeof text, "could not be started");
    else if (WIFSIGNALED(status)) std::snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else std::snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    return text;
}

}  // namespace

double backoff_s(unsigned quick_ends) {
    if (quick_ends == 0) return 0;
    return std::min(30.0, 0.5 * std::ldexp(1.0, static_cast<int>(std::min(quick_ends, 16u)) - 1));
}

void Fleet::start_agent(Appliance& a) {
    if (a.next_start >= 0) {
        a.next_start = -1;
        --pending_starts_;
    }
    const std::string out = opt_.agent_logs ? a.root + "/agent.log" : "/dev/null";
    const std::string program = opt_.bin + "/appd_qn";
    a.agent = spawn({program, "-f"}, {"APPLIANCE_ROOT=" + a.root}, out, nullptr);
    a.started_at = now_s();
    if (a.starts++) ++a.restarts;
    if (a.agent > 0) return;
    const int e = errno;
    if (e == EAGAIN || e == ENOMEM || e == EMFILE || e == ENFILE) {
        // The machine is short of processes or descriptors: a start that failed like this is
        // tried again after the back-off, as an agent that ended at once would be.
        agent_ended(a, -1);
        return;
    }
    // The program cannot be run at all (missing, not executable, not a program for this machine):
    // every other start would fail the same way.
    give_up("cannot run " + program + ": " + std::strerror(e) + " (see --bin)");
}

// An agent ended by itself: it is started again, as the watchdog would on the appliance, at once
// after a long life and after a back-off when it ended at once; when no agent has ever lasted,
// the fleet stops trying.
void Fleet::agent_ended(Appliance& a, int status) {
    const double now = now_s();
    const double lived = now - a.started_at;
    ++self_ends_;
    if (lived < kQuickEnd) {
        ++a.quick_ends;
        ++quick_ends_total_;
    } else {
        a.quick_ends = 0;
        any_lived_ = true;
    }
    if (!any_lived_ && quick_ends_total_ >= kGiveUpAfter) {
        char why[256];
        std::snprintf(why, sizeof why,
                      "every one of the %u agent starts so far ended within %.0f s (the latest: %s); "
                      "--agent-logs --keep leaves each agent's output in %s/NNNNN/agent.log",
                      quick_ends_total_, kQuickEnd, end_text(status).c_str(), dir_.c_str());
        give_up(why);
        return;
    }
    const double delay = backoff_s(a.quick_ends);
    if (end_lines_ < 10) {
        ++end_lines_;
        const std::string when = delay > 0 ? "in " + std::to_string(static_cast<int>(delay * 1000)) + " ms" : "now";
        say("agent %05u ended after %.1f s (%s); started again %s%s\n", a.id.index, lived, end_text(status).c_str(),
            when.c_str(), end_lines_ == 10 ? " (further ends are only counted)" : "");
    }
    if (a.next_start < 0) ++pending_starts_;
    a.next_start = now + delay;
}

void Fleet::start_due(double now) {
    if (!any_lived_) {
        for (const auto& a : apps_)
            if (a.agent > 0 && now - a.started_at >= kQuickEnd) {
                any_lived_ = true;
                break;
            }
    }
    if (pending_starts_ == 0 || g_stop || gave_up_) return;
    for (auto& a : apps_)
        if (a.next_start >= 0 && now >= a.next_start && a.agent <= 0) start_agent(a);
}

void Fleet::give_up(const std::string& why) {
    if (gave_up_) return;
    gave_up_ = true;
    say("giving up: %s\n", why.c_str());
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
            if (!g_stop && !gave_up_) agent_ended(a, status);
        }
        for (auto& g : groups_)
            if (g.pid == pid) {
                say("a virtual OLT process ended (%s)\n", end_text(status).c_str());
                g.pid = -1;
            }
        if (pid == console_) {
            say("the console ended (%s)\n", end_text(status).c_str());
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
