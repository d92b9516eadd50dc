// virtual_olt: a stand-in for the appliance's local command daemon. Binds D/tmp/cmd_daemon,
// answers each request datagram from a device model and logs one line per request on stdout.
// With --serve it stands in for the daemons of many appliances at once (a fleet): one socket and
// one model per appliance root, all in one process. Test switches (command line, or the same
// words on standard input at run time, optionally for one appliance) make it stay silent, answer
// late, send mismatching replies first, answer empty, or reply from a foreign socket. Network
// events (an ONU offline, a fibre cut, a card pulled) come from the same input, from a script or
// from a seeded generator, and each one applied is numbered and timed in the event log.
// Command line: see sim/vold/README.md.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "sim/sandbox_guard.h"
#include "sim/vold/events.h"
#include "sim/vold/olt.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct switches {
    bool silent = false;
    bool foreign = false;
    bool empty = false;
    int late_ms = 0;
    int mismatch = 0;  // mismatching replies sent before each real one
};

// One appliance's daemon: its socket (and the foreign one), its model and its switches.
struct endpoint {
    std::string prefix;  // "" alone, "[N] " in a fleet, before each log line
    sockaddr_un own{}, foreign_addr{};
    appliance::unique_fd sock, foreign;
    std::unique_ptr<vold::olt> device;
    switches sw;
};

// A reply held back by `late`: sent when due, without holding up anyone else's.
struct pending_reply {
    uint64_t due_ms;
    size_t ep;
    sockaddr_un peer;
    socklen_t peer_len;
    std::vector<uint8_t> reply;
    std::string log;
    int late_ms;
    bool operator>(const pending_reply& o) const { return due_ms > o.due_ms; }
};

bool g_quiet = false;  // only what went wrong, and control confirmations

// The applied events, numbered in the order they were applied, one line each.
struct event_log {
    FILE* file = nullptr;
    uint64_t seq = 0;   // the last number given
    uint64_t step = 1;  // numbers FIRST, FIRST + STEP, ...: unique across a fleet's processes
    uint64_t start_ms = 0;
};
event_log g_events;
int g_dying_polls = 1;

// The generator's rate, changed at run time by "churn RATE" (0 stops it).
struct churn_state {
    double rate = 0;
    double at = 0;  // seconds after the start of the next event, exact so the stream does not drift
    uint64_t next_ms = UINT64_MAX;
};
churn_state g_churn;

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: virtual_olt --model FILE [--reboot-polls N] [--silent] [--late-ms N]\n"
                 "                   [--mismatch N] [--foreign] [--empty]\n"
                 "       virtual_olt --serve LIST [--quiet] [--reboot-polls N] [switches]\n"
                 "  events: [--events FILE] [--event-log FILE] [--churn RATE] [--seed N]\n"
                 "          [--churn-kinds onu,pon,card] [--dying-polls N] [--event-seq FIRST/STEP]\n");
}

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool to_int(const char* s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_rate(const char* s, double& out);
vold::churn* g_generator = nullptr;

// A new rate from now on; the next event a Poisson gap away.
void set_churn(double rate, uint64_t now) {
    g_churn.rate = rate;
    if (rate <= 0 || !g_generator) {
        g_churn.next_ms = UINT64_MAX;
        return;
    }
    g_churn.at = static_cast<double>(now - g_events.start_ms) / 1000.0 + g_generator->gap(rate);
    g_churn.next_ms = g_events.start_ms + static_cast<uint64_t>(g_churn.at * 1000);
}

// One event for one appliance: applied and logged, or refused with its reason.
void apply_one(endpoint& ep, const vold::event& e, const char* source) {
    std::string why;
    const std::string text = vold::event_text(e);
    if (!ep.device->apply(e, why)) {
        std::printf("%sevent refused: %s: %s\n", ep.prefix.c_str(), text.c_str(), why.c_str());
        return;
    }
    const uint64_t seq = g_events.seq += g_events.step;
    const std::string mac = vold::mac_text(ep.device->state().mac);
    if (g_events.file)
        std::fprintf(g_events.file, "%llu %.6f +%.3f %s %s %s\n", static_cast<unsigned long long>(seq), wall_seconds(),
                     static_cast<double>(now_ms() - g_events.start_ms) / 1000.0, mac.c_str(), source, text.c_str());
    if (!g_quiet) std::printf("%sevent %llu %s %s\n", ep.prefix.c_str(), static_cast<unsigned long long>(seq), mac.c_str(), text.c_str());
}

// An event's text for appliances first to last (exclusive).
void apply_event_line(const std::string& text, std::vector<endpoint>& eps, size_t first, size_t last,
                      const char* source) {
    vold::event e;
    std::string error;
    if (!vold::parse_event(text, e, error)) {
        std::printf("event refused: %s: %s\n", text.c_str(), error.c_str());
        return;
    }
    for (size_t i = first; i < last; ++i) apply_one(eps[i], e, source);
}

// One run-time control line: "silent on", "late 500", "mismatch 2", "foreign off", "empty on",
// each for every appliance, or for the N-th of a fleet with "@N " first.
void control(const std::string& line, std::vector<endpoint>& eps) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word;
    size_t first = 0, last = eps.size();
    if (!word.empty() && word[0] == '@') {
        int n = 0;
        if (!to_int(word.c_str() + 1, n) || n < 1 || static_cast<size_t>(n) > eps.size()) {
            std::printf("ctl unknown: %s\n", line.c_str());
            return;
        }
        first = static_cast<size_t>(n) - 1;
        last = first + 1;
        in >> word;
    }
    if (word == "churn") {
        double rate = 0;
        in >> arg;
        if (!to_rate(arg.c_str(), rate)) {
            std::printf("ctl unknown: %s\n", line.c_str());
            return;
        }
        set_churn(rate, now_ms());
        std::printf("ctl churn=%g\n", rate);
        return;
    }
    if (word == "onu" || word == "pon" || word == "card") {
        std::string rest;
        std::getline(in, rest);
        apply_event_line(word + rest, eps, first, last, "ctl");
        return;
    }
    in >> arg;
    const bool on = arg == "on" || arg == "1";
    int n = 0;
    const bool number = to_int(arg.c_str(), n);
    if (word == "quit") {
        g_stop = 1;
        return;
    }
    if (!(word == "silent" || word == "foreign" || word == "empty" ||
          ((word == "late" || word == "mismatch") && number))) {
        std::printf("ctl unknown: %s\n", line.c_str());
        return;
    }
    for (size_t i = first; i < last; ++i) {
        switches& sw = eps[i].sw;
        if (word == "silent") sw.silent = on;
        else if (word == "foreign") sw.foreign = on;
        else if (word == "empty") sw.empty = on;
        else if (word == "late") sw.late_ms = n;
        else sw.mismatch = n;
    }
    const switches& sw = eps[first].sw;
    // Built by appending: GCC 12 at -O3 sees a false overlap in a literal plus a temporary.
    std::string who;
    if (last - first == 1 && eps.size() > 1) who.append("@").append(std::to_string(first + 1)).append(" ");
    std::printf("ctl %ssilent=%d late_ms=%d mismatch=%d foreign=%d empty=%d\n", who.c_str(), sw.silent,
                sw.late_ms, sw.mismatch, sw.foreign, sw.empty);
}

bool to_rate(const char* s, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (!*s || *end || !(v >= 0) || v > 100000) return false;
    out = v;
    return true;
}

bool to_seed(const char* s, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (!*s || *end || *s == '-' || errno) return false;
    out = v;
    return true;
}

int bind_path(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    unlink(addr.sun_path);  // a path left by an earlier run
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool load_model(const std::string& path, int reboot_polls, std::unique_ptr<vold::olt>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "virtual_olt: cannot read %s\n", path.c_str());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    vold::model m;
    std::string error;
    if (!vold::parse_model(text.str(), m, error)) {
        std::fprintf(stderr, "virtual_olt: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    out = std::make_unique<vold::olt>(std::move(m), reboot_polls, g_dying_polls);
    return true;
}

// An appliance root of a fleet: inside this process's own sandbox, by the same rule as a root.
bool fleet_root_ok(const std::string& root, const std::string& own) {
    if (root.size() <= own.size() + 1 || root.compare(0, own.size(), own) != 0 || root[own.size()] != '/')
        return false;
    if (root.find("/../") != std::string::npos || root.size() < 3 || root.compare(root.size() - 3, 3, "/..") == 0)
        return false;
    for (char c : root)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '/' || c == '-'))
            return false;
    return true;
}

bool open_endpoint(endpoint& ep, const std::string& daemon_path, const std::string& foreign_path) {
    ep.sock.reset(bind_path(daemon_path, ep.own));
    if (!ep.sock) {
        std::fprintf(stderr, "virtual_olt: cannot bind %s: %s\n", daemon_path.c_str(), std::strerror(errno));
        return false;
    }
    // A second socket of the same process, for replies that must not count as the daemon's.
    ep.foreign.reset(bind_path(foreign_path, ep.foreign_addr));
    return true;
}

// Never blocks: a client that does not read (its queue full) loses the reply, as it would lose it
// to a daemon busy elsewhere, and the daemon goes on answering the others.
void send_reply(endpoint& ep, const sockaddr_un& peer, socklen_t peer_len, const std::vector<uint8_t>& reply,
                std::string log, int late_ms) {
    auto send_to_peer = [&](int fd, const uint8_t* p, size_t len) {
        return sendto(fd, p, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), peer_len) >= 0 ? 0 : errno;
    };
    const switches& sw = ep.sw;
    int wrong_failed = 0;
    for (int i = 0; i < sw.mismatch; ++i) {
        std::vector<uint8_t> wrong = reply;
        wrong[0] = static_cast<uint8_t>(wrong[0] + 1);
        wrong_failed += send_to_peer(ep.sock.get(), wrong.data(), wrong.size()) != 0;
    }
    if (sw.mismatch) log += " mismatch=" + std::to_string(sw.mismatch);
    if (wrong_failed) log += " mismatch_lost=" + std::to_string(wrong_failed);
    if (late_ms) log += " late_ms=" + std::to_string(late_ms);
    const size_t reply_len = sw.empty ? 0 : reply.size();
    int err;
    if (sw.foreign && ep.foreign) {
        err = send_to_peer(ep.foreign.get(), reply.data(), reply_len);
        log += " foreign";
    } else {
        err = send_to_peer(ep.sock.get(), reply.data(), reply_len);
    }
    if (err == EAGAIN || err == EWOULDBLOCK)
        std::printf("%s%s reply=none (dropped: the client's queue is full)\n", ep.prefix.c_str(), log.c_str());
    else if (err)
        std::printf("%s%s reply=none (error: sendto: %s)\n", ep.prefix.c_str(), log.c_str(), std::strerror(err));
    else if (!g_quiet)
        std::printf("%s%s reply=%zu\n", ep.prefix.c_str(), log.c_str(), reply_len);
}

}  // namespace

int main(int argc, char** argv) {
    // Its usage needs no sandbox: nothing runs.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    if (!sim::sandbox_or_board("virtual_olt")) return 1;
    std::string model_path, serve_path;
    int reboot_polls = 3;
    switches sw;
    std::string events_path, event_log_path;
    double churn_rate = 0;
    unsigned long long seed = 1;
    unsigned churn_kinds = vold::churn_all;
    unsigned long long seq_first = 1, seq_step = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_arg = i + 1 < argc;
        if (a == "--model" && has_arg) model_path = argv[++i];
        else if (a == "--serve" && has_arg) serve_path = argv[++i];
        else if (a == "--quiet") g_quiet = true;
        else if (a == "--reboot-polls" && has_arg && to_int(argv[i + 1], reboot_polls)) ++i;
        else if (a == "--late-ms" && has_arg && to_int(argv[i + 1], sw.late_ms)) ++i;
        else if (a == "--mismatch" && has_arg && to_int(argv[i + 1], sw.mismatch)) ++i;
        else if (a == "--silent") sw.silent = true;
        else if (a == "--foreign") sw.foreign = true;
        else if (a == "--empty") sw.empty = true;
        else if (a == "--events" && has_arg) events_path = argv[++i];
        else if (a == "--event-log" && has_arg) event_log_path = argv[++i];
        else if (a == "--dying-polls" && has_arg && to_int(argv[i + 1], g_dying_polls) && g_dying_polls > 0) ++i;
        else if (a == "--churn-kinds" && has_arg && vold::parse_churn_kinds(argv[i + 1], churn_kinds)) ++i;
        else if (a == "--churn" && has_arg && to_rate(argv[i + 1], churn_rate)) ++i;
        else if (a == "--seed" && has_arg && to_seed(argv[i + 1], seed)) ++i;
        else if (a == "--event-seq" && has_arg && std::sscanf(argv[i + 1], "%llu/%llu", &seq_first, &seq_step) == 2 &&
                 seq_first >= 1 && seq_step >= 1)
            ++i;
        else {
            usage();
            return 2;
        }
    }
    if (model_path.empty() == serve_path.empty()) {
        usage();
        return 2;
    }
    std::vector<vold::scripted_event> script;
    if (!events_path.empty()) {
        std::string text, error;
        if (!read_text(events_path, text)) {
            std::fprintf(stderr, "virtual_olt: cannot read %s\n", events_path.c_str());
            return 1;
        }
        if (!vold::parse_script(text, script, error)) {
            std::fprintf(stderr, "virtual_olt: %s: %s\n", events_path.c_str(), error.c_str());
            return 2;
        }
    }

    std::vector<endpoint> eps;
    if (!serve_path.empty()) {
        // One line per appliance: its root (inside this process's sandbox) and its model file.
        const std::string own = appliance::sandbox_root();
        std::ifstream list(serve_path);
        if (!list || own.empty()) {
            std::fprintf(stderr, "virtual_olt: cannot read %s%s\n", serve_path.c_str(),
                         own.empty() ? " (a fleet needs a sandbox root)" : "");
            return 1;
        }
        std::string line;
        for (int no = 1; std::getline(list, line); ++no) {
            std::istringstream f(line);
            std::string root, model;
            if (!(f >> root)) continue;
            if (!(f >> model) || !fleet_root_ok(root, own)) {
                std::fprintf(stderr, "virtual_olt: %s line %d: expected ROOT MODEL with ROOT inside %s\n",
                             serve_path.c_str(), no, own.c_str());
                return 2;
            }
            endpoint& ep = eps.emplace_back();
            ep.sw = sw;
            ep.prefix.append("[").append(std::to_string(eps.size())).append("] ");
            if (!load_model(model, reboot_polls, ep.device)) return 1;
            if (!open_endpoint(ep, root + "/tmp/cmd_daemon", root + "/tmp/cmd_daemon.foreign")) return 1;
        }
        if (eps.empty()) {
            std::fprintf(stderr, "virtual_olt: %s names no appliance\n", serve_path.c_str());
            return 2;
        }
    } else {
        endpoint& ep = eps.emplace_back();
        ep.sw = sw;
        if (!load_model(model_path, reboot_polls, ep.device)) return 1;
        sockaddr_un fixed{}, foreign_fixed{};
        if (appliance::sandbox_socket_address("/tmp/cmd_daemon", fixed) != 0 ||
            appliance::sandbox_socket_address("/tmp/cmd_daemon.foreign", foreign_fixed) != 0) {
            std::fprintf(stderr, "virtual_olt: cannot bind /tmp/cmd_daemon: %s\n", std::strerror(ENAMETOOLONG));
            return 1;
        }
        if (!open_endpoint(ep, fixed.sun_path, foreign_fixed.sun_path)) return 1;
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
    if (eps.size() == 1 && serve_path.empty())
        std::printf("virtual_olt: listening on %s, product %s\n", eps[0].own.sun_path,
                    eps[0].device->state().product_code.c_str());
    else
        for (const auto& ep : eps)
            std::printf("virtual_olt: %slistening on %s, product %s\n", ep.prefix.c_str(), ep.own.sun_path,
                        ep.device->state().product_code.c_str());

    for (const auto& ev : script)
        if (ev.target > static_cast<int>(eps.size())) {
            std::fprintf(stderr, "virtual_olt: %s: @%d: there are %zu appliances\n", events_path.c_str(), ev.target,
                         eps.size());
            return 2;
        }
    if (!event_log_path.empty()) {
        g_events.file = std::fopen(event_log_path.c_str(), "w");
        if (!g_events.file) {
            std::fprintf(stderr, "virtual_olt: cannot write %s: %s\n", event_log_path.c_str(), std::strerror(errno));
            return 1;
        }
        // Line by line: a reader follows the log while the network changes.
        std::setvbuf(g_events.file, nullptr, _IOLBF, 0);
    }
    g_events.start_ms = now_ms();
    g_events.seq = seq_first - seq_step;
    g_events.step = seq_step;
    size_t next_script = 0;
    vold::churn generator(seed, churn_kinds);
    g_generator = &generator;
    set_churn(churn_rate, g_events.start_ms);
    auto script_due_ms = [&]() {
        return next_script < script.size() ? g_events.start_ms + static_cast<uint64_t>(script[next_script].at * 1000)
                                           : UINT64_MAX;
    };

    std::vector<uint8_t> buf(2 * 102401);
    std::string pending_stdin;
    std::priority_queue<pending_reply, std::vector<pending_reply>, std::greater<>> late;
    epoll_event ready[64];
    while (!g_stop) {
        int timeout = -1;
        uint64_t due = std::min(script_due_ms(), g_churn.next_ms);
        if (!late.empty()) due = std::min(due, late.top().due_ms);
        if (due != UINT64_MAX) {
            const uint64_t now = now_ms();
            timeout = due > now ? static_cast<int>(std::min<uint64_t>(due - now, 60000)) : 0;
        }
        const int r = epoll_pwait(ep_fd.get(), ready, 64, timeout, &wait_mask);
        if (r < 0 && errno != EINTR) break;
        // Events that are due, before any reply: a request that comes after an event sees it.
        while (script_due_ms() <= now_ms()) {
            const vold::scripted_event& ev = script[next_script++];
            const size_t first = ev.target ? static_cast<size_t>(ev.target) - 1 : 0;
            const size_t last = ev.target ? first + 1 : eps.size();
            for (size_t i = first; i < last; ++i) apply_one(eps[i], ev.e, "script");
        }
        while (g_churn.next_ms <= now_ms()) {
            endpoint& ep = eps[eps.size() == 1 ? 0 : generator.below(eps.size())];
            vold::event e;
            if (generator.pick(ep.device->state(), e)) apply_one(ep, e, "churn");
            g_churn.at += generator.gap(g_churn.rate);
            g_churn.next_ms = g_events.start_ms + static_cast<uint64_t>(g_churn.at * 1000);
        }
        // Held-back replies that are due go first, in the order they were due.
        while (!late.empty() && late.top().due_ms <= now_ms()) {
            pending_reply p = late.top();
            late.pop();
            send_reply(eps[p.ep], p.peer, p.peer_len, p.reply, std::move(p.log), p.late_ms);
        }
        for (int k = 0; k < r; ++k) {
            if (ready[k].data.u64 == kStdin) {
                char chunk[4096];
                const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
                if (n <= 0) {
                    epoll_ctl(ep_fd.get(), EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
                } else {
                    pending_stdin.append(chunk, static_cast<size_t>(n));
                }
                size_t nl;
                while ((nl = pending_stdin.find('\n')) != std::string::npos) {
                    control(pending_stdin.substr(0, nl), eps);
                    pending_stdin.erase(0, nl + 1);
                }
                continue;
            }
            endpoint& ep = eps[ready[k].data.u64];
            // Everything queued on this socket, so a busy appliance costs one wake-up per burst.
            for (;;) {
                sockaddr_un peer{};
                socklen_t peer_len = sizeof peer;
                const ssize_t n = recvfrom(ep.sock.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&peer), &peer_len);
                if (n < 0) break;
                std::string log;
                std::vector<uint8_t> reply = ep.device->answer(buf.data(), static_cast<size_t>(n), log);
                if (n != 102401) log += " size=" + std::to_string(n);
                if (peer_len <= offsetof(sockaddr_un, sun_path)) {
                    std::printf("%s%s reply=none (unbound sender)\n", ep.prefix.c_str(), log.c_str());
                    continue;
                }
                if (ep.sw.silent) {
                    if (!g_quiet) std::printf("%s%s reply=none (silent)\n", ep.prefix.c_str(), log.c_str());
                    continue;
                }
                if (ep.sw.late_ms) {
                    late.push({now_ms() + static_cast<uint64_t>(ep.sw.late_ms), static_cast<size_t>(ready[k].data.u64), peer, peer_len,
                               std::move(reply), std::move(log), ep.sw.late_ms});
                    continue;
                }
                send_reply(ep, peer, peer_len, reply, std::move(log), 0);
            }
        }
    }
    // A stop cuts the held-back pauses short; those replies still go out.
    while (!late.empty()) {
        pending_reply p = late.top();
        late.pop();
        send_reply(eps[p.ep], p.peer, p.peer_len, p.reply, std::move(p.log), p.late_ms);
    }
    if (g_events.file) std::fclose(g_events.file);
    for (auto& ep : eps) {
        unlink(ep.own.sun_path);
        if (ep.foreign) unlink(ep.foreign_addr.sun_path);
    }
    return 0;
}
