// virtual_olt: a stand-in for the appliance's local command daemon. Binds D/tmp/cmd_daemon,
// answers each request datagram from a device model and logs one line per request on stdout.
// With --serve it stands in for the daemons of many appliances at once (a fleet): one socket and
// one model per appliance root, all in one process. Test switches (command line, or the same
// words on standard input at run time, optionally for one appliance) make it stay silent, answer
// late, send mismatching replies first, answer empty, or reply from a foreign socket. Network
// events (an ONU offline, a fibre cut, a card pulled) come from the same input, from a script or
// from a seeded generator, and each one applied is numbered and timed in the event log.
// Command line: see sim/vold/README.md. This file wires the parts: options.cpp (command line),
// endpoint.cpp (sockets and models), replies.cpp (answers and their sending), control.cpp
// (control input), event_log.cpp, event_script.cpp and churn_timer.cpp (network events).
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "sim/sandbox_guard.h"
#include "sim/version.h"
#include "sim/vold/churn_timer.h"
#include "sim/vold/control.h"
#include "sim/vold/endpoint.h"
#include "sim/vold/event_log.h"
#include "sim/vold/event_script.h"
#include "sim/vold/options.h"
#include "sim/vold/replies.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    vold::options opt;
    const bool good = vold::parse_options(argc, argv, opt);
    // Its usage and version need no sandbox: nothing runs.
    if (opt.help) {
        vold::usage(stdout);
        return 0;
    }
    if (opt.version) {
        std::puts("virtual_olt " SIM_VERSION);
        return 0;
    }
    if (!sim::sandbox_or_board("virtual_olt")) return 1;
    if (!good) {
        vold::usage(stderr);
        return 2;
    }
    vold::event_script script;
    if (!opt.events_path.empty())
        if (const int status = script.load(opt.events_path)) return status;
    std::vector<vold::endpoint> eps;
    if (const int status = vold::open_endpoints(opt, eps)) return status;
    // The script against the appliances and their models, before a request is answered.
    int status = script.check_targets(opt.events_path, eps.size());
    if (!status) status = script.check_models(opt.events_path, eps, opt.dying_polls);
    if (status) {
        vold::close_endpoints(eps);
        return status;
    }

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The stop signals stay blocked except inside the wait, which unblocks them atomically: one
    // that came just after the flag was checked still ends the wait instead of waiting for a
    // datagram.
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);

    // Readiness through epoll, so that a fleet's thousand sockets cost nothing while quiet.
    appliance::unique_fd ep_fd(epoll_create1(EPOLL_CLOEXEC));
    const uint64_t kStdin = eps.size();
    for (size_t i = 0; i < eps.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep_fd.get(), EPOLL_CTL_ADD, eps[i].sock.get(), &ev);
    }
    epoll_event in_ev{};
    in_ev.events = EPOLLIN;
    in_ev.data.u64 = kStdin;
    epoll_ctl(ep_fd.get(), EPOLL_CTL_ADD, STDIN_FILENO, &in_ev);  // fails for /dev/null: no commands then

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (eps.size() == 1 && opt.serve_path.empty())
        std::printf("virtual_olt: listening on %s, product %s\n", eps[0].own.sun_path,
                    eps[0].device->state().product_code.c_str());
    else
        for (const auto& ep : eps)
            std::printf("virtual_olt: %slistening on %s, product %s\n", ep.prefix.c_str(), ep.own.sun_path,
                        ep.device->state().product_code.c_str());

    // What the contract leaves free and this run varies, with the seed that repeats it.
    if (opt.sw.junk || opt.sw.tags_zero || opt.sw.jitter_ms)
        std::printf("virtual_olt: %s junk_seed=%llu\n", vold::switches_text(opt.sw).c_str(), opt.junk_seed);


    vold::event_log events;
    if (!opt.event_log_path.empty() && !events.open(opt.event_log_path)) {
        std::fprintf(stderr, "virtual_olt: cannot write %s: %s\n", opt.event_log_path.c_str(), std::strerror(errno));
        return 1;
    }
    events.set_quiet(opt.quiet);
    events.start(vold::now_ms(), opt.seq_first, opt.seq_step);
    vold::churn_timer churn(opt.seed, opt.churn_kinds, opt.churn_shown);
    churn.set_rate(opt.churn_rate, events.start_ms(), events);
    vold::replies out;
    out.set_quiet(opt.quiet);
    vold::control_input input;

    epoll_event ready[64];
    bool quit = false;
    while (!g_stop && !quit) {
        int timeout = -1;
        const uint64_t due = std::min({script.due_ms(events), churn.due_ms(), out.due_ms()});
        if (due != UINT64_MAX) {
            const uint64_t now = vold::now_ms();
            timeout = due > now ? static_cast<int>(std::min<uint64_t>(due - now, 60000)) : 0;
        }
        const int r = epoll_pwait(ep_fd.get(), ready, 64, timeout, &wait_mask);
        if (r < 0 && errno != EINTR) break;
        // Events that are due, before any reply: a request that comes after an event sees it.
        script.fire(vold::now_ms(), eps, events);
        churn.fire(vold::now_ms(), eps, events);
        out.send_due(eps, vold::now_ms());
        for (int k = 0; k < r; ++k) {
            if (ready[k].data.u64 == kStdin) {
                if (!input.read_from(STDIN_FILENO, eps, events, churn, quit))
                    epoll_ctl(ep_fd.get(), EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
            } else {
                out.answer_queued(eps, ready[k].data.u64);
            }
        }
    }
    out.flush(eps);
    vold::close_endpoints(eps);
    return 0;
}
