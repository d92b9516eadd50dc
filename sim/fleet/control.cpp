// The fleet's control socket, DIR/ctl: `appliance_fleet ctl DIR COMMAND` sends one line, the fleet
// carries it out and answers with what was done or why it was refused, then closes. Events go to
// the appliances' virtual OLTs as their control lines; each is answered from the event log (the
// line it was applied with) or from the virtual OLT's own log (why it was refused). The client
// half is here too. Single-threaded: the main loop serves the socket in its pauses.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "common/clock.h"
#include "sim/fleet/runner.h"

namespace fleet {
namespace {

constexpr double kAnswerWithin = 3;  // seconds a virtual OLT has to apply or refuse an event
constexpr size_t kLineMost = 4096;  // a command line longer than this is refused
constexpr double kIdleMost = 60;    // seconds a client may take to send its line

const char* kHelp =
    "commands:\n"
    "  list [@TARGET]          appliances: number, model, device MAC, link, events so far (shown)\n"
    "  status                  the fleet's summary line\n"
    "  @TARGET EVENT           a network event now (onu offline 1/1 MAC, pon cut 1/2, card fail 3, ...)\n"
    "  @TARGET fault silent|late [MS]|mismatch [N]|off   the local daemon's fault switches\n"
    "  churn RATE              ONU events drawn at RATE per second fleet-wide (0 stops them)\n"
    "  stop                    end the run, as SIGTERM does\n"
    "TARGET: N (appliance number), FIRST-LAST, a device MAC, model:NAME or all\n";

bool socket_address(const std::string& path, sockaddr_un& sa) {
    if (path.size() >= sizeof sa.sun_path) return false;
    sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string appliance_name(const Appliance& a) {
    return "appliance " + std::to_string(a.id.index) + " (" + a.id.mac_text + ")";
}

// The socket inodes an agent's descriptors hold.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char target[64];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
    }
    closedir(d);
    return out;
}

std::string read_all(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace

std::vector<std::string> FileTail::lines() {
    std::vector<std::string> out;
    // Never waits: a FIFO put in a log's place would hold the fleet's loop at the open.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset_ && lseek(fd, offset_, SEEK_SET) == offset_) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            partial_.append(buf, static_cast<size_t>(n));
            offset_ += n;
        }
        size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            out.push_back(partial_.substr(start, nl - start));
            start = nl + 1;
        }
        partial_.erase(0, start);
        // A log line is under 200 bytes: what runs on without an end is no line of it.
        if (partial_.size() > kLineMost) partial_.clear();
    }
    close(fd);
    return out;
}

void Fleet::open_control() {
    for (size_t g = 0; g < groups_.size(); ++g) {
        event_tails_.emplace_back(dir_ + "/events-" + std::to_string(g + 1) + ".log");
        vold_tails_.emplace_back(dir_ + "/vold" + std::to_string(g + 1) + ".log");
    }
    if (console_ > 0 && opt_.event_report && !opt_.quiet) console_tail_.emplace_back(dir_ + "/console.log");
    events_of_.assign(apps_.size(), 0);
    for (size_t i = 0; i < apps_.size(); ++i) by_mac_[apps_[i].id.mac_text] = i;
    sockaddr_un sa{};
    const std::string path = dir_ + "/ctl";
    if (!socket_address(path, sa)) {
        say("no control socket: %s is too long for a socket path (a shorter --dir)\n", path.c_str());
        return;
    }
    control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Whoever can connect can change the network: the owner only.
    const mode_t mask = umask(077);
    const bool bound = control_ >= 0 && bind(control_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    umask(mask);
    if (!bound || listen(control_, 16) != 0) {
        say("no control socket %s: %s\n", path.c_str(), std::strerror(errno));
        if (control_ >= 0) close(control_);
        control_ = -1;
    }
}

void Fleet::close_control() {
    for (auto& c : clients_) close(c.fd);
    clients_.clear();
    if (control_ >= 0) {
        close(control_);
        unlink((dir_ + "/ctl").c_str());
        control_ = -1;
    }
}

void Fleet::read_logs() {
    for (auto& tail : event_tails_) {
        for (const std::string& line : tail.lines()) {
            // SEQ UNIX_SECONDS +SINCE DEVICE_MAC SOURCE EVENT
            std::istringstream f(line);
            std::string seq, at, since, mac, source;
            if (!(f >> seq >> at >> since >> mac >> source)) continue;
            auto it = by_mac_.find(mac);
            if (it == by_mac_.end()) continue;
            ++events_applied_;
            ++events_of_[it->second];
            std::string text;
            std::getline(f, text);
            text = vold::trim(text);
            for (auto& c : clients_)
                for (auto& w : c.waits)
                    if (w.answer.empty() && w.appliance == it->second && source == "ctl" && w.text == text) {
                        w.answer = "applied: " + line;
                        vold::event e;
                        std::string error;
                        const std::string hidden = vold::parse_event(text, e, error) ? vold::hidden_by_product(timing_[w.appliance], e) : "";
                        if (!hidden.empty()) w.answer += " (no report can show it: " + hidden + ")";
                        break;
                    }
        }
    }
    // The console's line per event as it is shown (or found to be no report's), said here too.
    for (auto& tail : console_tail_)
        for (const std::string& line : tail.lines()) {
            const size_t at = line.find(" event ");
            if (at != std::string::npos && (line.compare(at, 12, " event shown") == 0 || line.compare(at, 18, " event not_visible") == 0))
                say("%s\n", line.c_str() + at + 1);
        }
    for (size_t g = 0; g < vold_tails_.size(); ++g) {
        for (const std::string& line : vold_tails_[g].lines()) {
            // "[ENTRY] event refused: TEXT: REASON"
            for (auto& c : clients_)
                for (auto& w : c.waits) {
                    const Appliance& a = apps_[w.appliance];
                    const std::string head = "[" + std::to_string(a.entry) + "] event refused: " + w.text + ": ";
                    if (w.answer.empty() && static_cast<size_t>(a.group) == g && line.rfind(head, 0) == 0) {
                        w.answer = "refused: " + line.substr(head.size());
                        w.refused = true;
                    }
                }
        }
    }
}

void Fleet::answer_waits(ControlClient& c, double now) {
    if (c.answered || c.waits.empty()) return;
    const bool all = std::all_of(c.waits.begin(), c.waits.end(), [](const auto& w) { return !w.answer.empty(); });
    if (!all && now < c.deadline) return;
    bool ok = true;
    for (auto& w : c.waits) {
        if (w.answer.empty()) {
            w.answer = "no answer from its virtual OLT within " + std::to_string(static_cast<int>(kAnswerWithin)) +
                       " s (see " + dir_ + "/vold" + std::to_string(apps_[w.appliance].group + 1) + ".log)";
            w.refused = true;
        }
        ok = ok && !w.refused;
        c.out += appliance_name(apps_[w.appliance]) + ": " + w.answer + "\n";
    }
    c.out += ok ? "end ok\n" : "end refused\n";
    c.answered = true;
}

void Fleet::serve_control(int timeout_ms) {
    std::vector<pollfd> fds;
    if (control_ >= 0) fds.push_back({control_, POLLIN, 0});
    for (const auto& c : clients_) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    if (fds.empty()) {
        appliance::sleep_ms(timeout_ms);
    } else if (poll(fds.data(), fds.size(), timeout_ms) > 0 && control_ >= 0 && (fds[0].revents & POLLIN)) {
        int fd;
        while ((fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
            ControlClient c;
            c.fd = fd;
            c.opened = now_s();
            clients_.push_back(std::move(c));
        }
    }
    read_logs();
    const double now = now_s();
    for (auto& c : clients_) {
        char buf[4096];
        ssize_t n = -1;
        while (!c.answered && c.waits.empty() && (n = read(c.fd, buf, sizeof buf)) > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            const size_t nl = c.in.find('\n');
            if (nl != std::string::npos) {
                control_line(c, c.in.substr(0, nl));
                break;
            }
            if (c.in.size() > kLineMost) {
                c.out = "refused: a command line is at most " + std::to_string(kLineMost) + " bytes\nend refused\n";
                c.answered = true;
            }
        }
        // Closed before a whole line, or silent for too long: nothing to answer.
        if (!c.answered && c.waits.empty() && (n == 0 || now - c.opened > kIdleMost)) c.answered = true;
        answer_waits(c, now);
        while (!c.out.empty()) {
            const ssize_t w = write(c.fd, c.out.data(), c.out.size());
            if (w <= 0) {
                if (w < 0 && errno == EAGAIN) break;
                c.out.clear();
                c.answered = true;
                break;
            }
            c.out.erase(0, static_cast<size_t>(w));
        }
    }
    std::erase_if(clients_, [](const ControlClient& c) {
        if (!c.answered || !c.out.empty()) return false;
        close(c.fd);
        return true;
    });
}

void Fleet::control_line(ControlClient& c, const std::string& raw) {
    const std::string line = vold::trim(raw);
    std::istringstream in(line);
    std::string word;
    in >> word;
    auto finish = [&](const std::string& text, bool ok) {
        c.out += text + (text.empty() || text.back() == '\n' ? "" : "\n") + (ok ? "end ok\n" : "end refused\n");
        c.answered = true;
    };
    std::vector<size_t> who;
    std::string error;
    auto target = [&](const std::string& w) {
        Target t;
        return parse_target(w, t, error) && resolve(t, ids_, who, error);
    };
    if (!word.empty() && word[0] == '@') {
        if (!target(word)) return finish("refused: " + error, false);
        word.clear();
        in >> word;
    }
    if (word == "help" || word.empty()) return finish(kHelp, true);
    if (word == "list") {
        std::string which;
        if (in >> which && !target(which)) return finish("refused: " + error, false);
        if (who.empty())
            for (size_t i = 0; i < apps_.size(); ++i) who.push_back(i);
        return finish(control_list(who), true);
    }
    if (word == "status") return finish(summary_text(now_s() - start_), true);
    if (word == "stop") {
        g_stop = 1;
        return finish("stopping: the run ends now", true);
    }
    if (word == "churn") {
        std::string arg;
        char* end = nullptr;
        in >> arg;
        const double rate = std::strtod(arg.c_str(), &end);
        if (arg.empty() || *end || !(rate >= 0) || rate > 100000) return finish("refused: churn takes a rate, 0 to 100000 events/s", false);
        control_churn(rate);
        char text[128];
        std::snprintf(text, sizeof text, "churn: ONU events at %g per second fleet-wide", rate);
        return finish(text, true);
    }
    if (who.empty())
        return finish("refused: \"" + line + "\" is no command; events and faults name their appliances first "
                      "(@N, @MAC, @model:NAME or @all); help lists the commands", false);
    if (word == "fault") return control_fault(c, who, in);
    std::string rest;
    std::getline(in, rest);
    vold::event e;
    if (!vold::parse_event(word + rest, e, error)) return finish("refused: " + error, false);
    control_event(c, who, word + rest);
}

void Fleet::control_event(ControlClient& c, const std::vector<size_t>& who, const std::string& text) {
    vold::event e;
    std::string error;
    vold::parse_event(text, e, error);
    for (size_t i : who) {
        vold::event mine = e;
        if (opt_.model.empty() && e.kind <= vold::event_kind::onu_rename) mine.mac = stamp_onu_mac(e.mac, apps_[i].id.index);
        const std::string t = vold::event_text(mine);
        c.waits.push_back({i, t, "", false});
        vold_command(apps_[i], t);
    }
    c.deadline = now_s() + kAnswerWithin;
}

void Fleet::control_fault(ControlClient& c, const std::vector<size_t>& who, std::istringstream& in) {
    std::string kind, arg;
    in >> kind >> arg;
    int n = 0;
    if (!arg.empty()) {
        char* end = nullptr;
        const long v = std::strtol(arg.c_str(), &end, 10);
        if (*end || v < 0 || v > 1000000) n = -1;
        else n = static_cast<int>(v);
    }
    std::vector<std::string> lines;
    if (kind == "silent" && arg.empty()) lines = {"silent on"};
    else if (kind == "late" && n >= 0) lines = {"late " + std::to_string(arg.empty() ? 3500 : n)};
    else if (kind == "mismatch" && n >= 0) lines = {"mismatch " + std::to_string(arg.empty() ? 5 : n)};
    else if (kind == "off" && arg.empty()) lines = {"silent off", "late 0", "mismatch 0"};
    if (lines.empty()) {
        c.out += "refused: fault takes silent, late [MS], mismatch [N] or off\nend refused\n";
        c.answered = true;
        return;
    }
    for (size_t i : who) {
        for (const auto& l : lines) vold_command(apps_[i], l);
        c.out += appliance_name(apps_[i]) + ": local daemon " + (kind == "off" ? "without faults" : kind + (arg.empty() ? "" : " " + arg)) + "\n";
    }
    c.out += "end ok\n";
    c.answered = true;
}

std::string Fleet::control_list(const std::vector<size_t>& who) const {
    const std::set<unsigned long> links =
        established_inodes(read_all("/proc/net/tcp"), server_, server_port());
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-9s %-8s %-17s  %-7s  %s\n", "appliance", "model", "device MAC", "link", "events");
    out += line;
    for (size_t i : who) {
        const Appliance& a = apps_[i];
        const char* link = "stopped";
        if (a.agent > 0) {
            link = "down";
            for (unsigned long inode : socket_inodes(a.agent))
                if (links.count(inode)) link = "up";
        }
        std::string events = std::to_string(events_of_[i]);
        auto s = stats_.agents.find(a.id.mac_text);
        if (console_ > 0 && s != stats_.agents.end() && s->second.events.count)
            events += " (" + std::to_string(s->second.events.shown) + " shown)";
        std::snprintf(line, sizeof line, "%-9u %-8s %-17s  %-7s  %s\n", a.id.index, a.id.model->name.c_str(),
                      a.id.mac_text.c_str(), link, events.c_str());
        out += line;
    }
    return out;
}

// Each virtual OLT process takes its share of a fleet-wide rate, by the appliances it draws on
// (those whose ONU reports can show the events, --churn-shown).
void Fleet::control_churn(double rate) {
    std::vector<size_t> drawn(groups_.size(), 0);
    size_t all = 0;
    for (size_t i = 0; i < apps_.size(); ++i)
        if (timing_[i].onu_reports) ++drawn[static_cast<size_t>(apps_[i].group)], ++all;
    for (size_t g = 0; g < groups_.size(); ++g) {
        char line[64];
        std::snprintf(line, sizeof line, "churn %.6f\n", all ? rate * static_cast<double>(drawn[g]) / static_cast<double>(all) : 0.0);
        if (groups_[g].ctl >= 0) (void)!write(groups_[g].ctl, line, std::strlen(line));
    }
}

int control_client(int argc, char** argv) {
    if (argc < 1 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
        std::fprintf(argc < 1 ? stderr : stdout, "usage: appliance_fleet ctl DIR [COMMAND...]\n%s", kHelp);
        return argc < 1 ? 2 : 0;
    }
    const std::string path = std::string(argv[0]) + "/ctl";
    sockaddr_un sa{};
    if (!socket_address(path, sa)) {
        std::fprintf(stderr, "appliance_fleet: %s is too long for a socket path\n", path.c_str());
        return 2;
    }
    // One connection per command line: the fleet answers and closes.
    auto send = [&](const std::string& command) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            std::fprintf(stderr, "appliance_fleet: no fleet answers at %s: %s\n", path.c_str(), std::strerror(errno));
            if (fd >= 0) close(fd);
            return 2;
        }
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            close(fd);
            return 2;
        }
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
        close(fd);
        const size_t end = answer.rfind("end ");
        if (end == std::string::npos || (end > 0 && answer[end - 1] != '\n')) {
            std::fprintf(stderr, "appliance_fleet: the fleet ended before it answered\n");
            return 2;
        }
        std::fwrite(answer.data(), 1, end, stdout);
        std::fflush(stdout);
        return answer.compare(end, 6, "end ok") == 0 ? 0 : 1;
    };
    if (argc > 1) {
        std::string command;
        for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);
        return send(command);
    }
    const bool tty = isatty(STDIN_FILENO);
    int status = 0;
    std::string line;
    for (;;) {
        if (tty) std::fputs("fleet> ", stdout), std::fflush(stdout);
        if (!std::getline(std::cin, line)) break;
        line = vold::trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line == "quit" || line == "exit") break;
        const int s = send(line);
        if (s == 2) return 2;
        status |= s;
    }
    return status;
}

}  // namespace fleet
