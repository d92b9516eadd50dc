#include "sim/fleet/fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <sstream>

#include "common/clock.h"

namespace fleet {
namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts a program with `extra` added to the environment. The child dies with the fleet (a fleet
// killed outright leaves nothing running), has the fleet's signal dispositions reset, and reads
// from a pipe the fleet keeps (when `stdin_fd` is given) or /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& out_path, int* stdin_fd) {
    int in_pipe[2] = {-1, -1};
    if (stdin_fd && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (stdin_fd) {
            close(in_pipe[0]);
            *stdin_fd = pid > 0 ? in_pipe[1] : (close(in_pipe[1]), -1);
        }
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = stdin_fd ? in_pipe[0] : open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (const auto& e : extra) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// A loopback address whose port 1126 is free, so that two fleets or suites never collide.
std::string free_loopback_address() {
    std::mt19937 rng(static_cast<unsigned>(getpid() ^ time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "127.%u.%u.%u", unsigned(1 + rng() % 250), unsigned(rng() % 256), unsigned(1 + rng() % 250));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1126);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return addr;
    }
    return "";
}

std::string json_text(const std::string& v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

struct Appliance {
    Identity id;
    std::string root;
    pid_t agent = -1;
    unsigned starts = 0;
    unsigned restarts = 0;  // starts after the first, for whatever reason
    int group = 0, entry = 0;  // its virtual OLT process and its place there (1-based)
    double fault_until = 0;
};

struct Group {
    pid_t pid = -1;
    int ctl = -1;  // the process's standard input: run-time switches
};

class Fleet {
public:
    explicit Fleet(const Options& o) : opt_(o), rng_(static_cast<unsigned>(getpid())) {}
    int run();

private:
    bool prepare();
    bool start_servers();
    void start_agent(Appliance& a);
    void kill_agent(Appliance& a, bool wait);
    void reap();
    void scenario_step(double t);
    void read_stats();
    void summary(double t, bool final_line);
    void write_table() const;
    void shutdown();
    void console_command(const std::string& line);
    void vold_command(const Appliance& a, const std::string& line);

    Options opt_;
    Profile profile_;
    std::string dir_, server_;
    std::vector<Appliance> apps_;
    std::vector<Group> groups_;
    pid_t console_ = -1;
    int console_ctl_ = -1;
    std::mt19937 rng_;
    size_t launched_ = 0;
    double start_ = 0, next_event_ = 0;
    double blackout_at_ = -1;   // when the last power cut began, until all are back
    std::FILE* series_ = nullptr;  // connections over time
    ServerStats stats_, prev_stats_;
    double prev_stats_t_ = 0;
    double rx_rate_ = 0, tx_rate_ = 0;
    unsigned connected_ = 0;
};

bool Fleet::prepare() {
    std::string error;
    if (!load_profile(opt_.profile, profile_, error)) {
        std::fprintf(stderr, "appliance_fleet: %s: %s\n", opt_.profile.c_str(), error.c_str());
        return false;
    }
    if (opt_.dir.empty()) {
        char tmpl[] = "/tmp/fleetXXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("appliance_fleet: mkdtemp");
            return false;
        }
        dir_ = tmpl;
    } else {
        // A folder of its own, never one that holds anything else: it is removed at the end.
        dir_ = opt_.dir;
        if (mkdir(dir_.c_str(), 0755) != 0) {
            std::fprintf(stderr, "appliance_fleet: cannot make %s: %s\n", dir_.c_str(), std::strerror(errno));
            return false;
        }
    }
    server_ = opt_.server.empty() ? free_loopback_address() : opt_.server;
    if (server_.empty()) {
        std::fprintf(stderr, "appliance_fleet: no free loopback address for the console\n");
        return false;
    }
    const unsigned first = shard_first(opt_.shard_k, opt_.count);
    groups_.resize((opt_.count + opt_.per_vold - 1) / opt_.per_vold);
    std::vector<std::string> lists(groups_.size());
    for (unsigned n = 0; n < opt_.count; ++n) {
        Appliance a;
        a.id = identity_for(profile_, first + n);
        char name[16];
        std::snprintf(name, sizeof name, "/%05u", a.id.index);
        a.root = dir_ + name;
        a.group = static_cast<int>(n / opt_.per_vold);
        a.entry = static_cast<int>(n % opt_.per_vold) + 1;
        for (const char* sub : {"", "/tmp", "/mnt", "/mnt/apps", "/dev"})
            mkdir((a.root + sub).c_str(), 0755);
        const std::string model = a.root + "/model";
        if (!write_file(model, stamped_model(a.id)) ||
            !write_file(a.root + "/mnt/apps/appd_qn.conf", "server_ip " + server_ + "\n")) {
            std::fprintf(stderr, "appliance_fleet: cannot write into %s\n", a.root.c_str());
            return false;
        }
        lists[static_cast<size_t>(a.group)] += a.root + " " + model + "\n";
        apps_.push_back(std::move(a));
    }
    for (size_t g = 0; g < groups_.size(); ++g)
        if (!write_file(dir_ + "/vold" + std::to_string(g + 1) + ".list", lists[g])) return false;
    return true;
}

bool Fleet::start_servers() {
    const std::string bin = opt_.bin;
    for (size_t g = 0; g < groups_.size(); ++g) {
        const std::string n = std::to_string(g + 1);
        groups_[g].pid = spawn({bin + "/virtual_olt", "--serve", dir_ + "/vold" + n + ".list", "--quiet"},
                               {"APPLIANCE_ROOT=" + dir_}, dir_ + "/vold" + n + ".log", &groups_[g].ctl);
        if (groups_[g].pid < 0) return false;
    }
    if (opt_.server.empty()) {
        console_ = spawn({bin + "/mgmt_console", "--listen", server_, "--quiet", "--fleet", "--stats",
                          dir_ + "/console.stats"},
                         {"APPLIANCE_ROOT=" + dir_}, dir_ + "/console.log", &console_ctl_);
        if (console_ < 0) return false;
    }
    // Every daemon socket bound, and the console's statistics written once (it listens by then).
    const double deadline = now_s() + 30;
    for (const auto& a : apps_) {
        while (access((a.root + "/tmp/cmd_daemon").c_str(), F_OK) != 0) {
            if (now_s() > deadline || g_stop) {
                std::fprintf(stderr, "appliance_fleet: the virtual OLT did not bind %s/tmp/cmd_daemon (see %s/vold*.log)\n",
                             a.root.c_str(), dir_.c_str());
                return false;
            }
            appliance::sleep_ms(20);
        }
    }
    while (console_ > 0 && access((dir_ + "/console.stats").c_str(), F_OK) != 0) {
        if (now_s() > deadline || g_stop) {
            std::fprintf(stderr, "appliance_fleet: the console did not start (see %s/console.log)\n", dir_.c_str());
            return false;
        }
        appliance::sleep_ms(20);
    }
    return true;
}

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

// Exponentially spaced events at `rate` per second.
double next_after(std::mt19937& rng, double rate) {
    std::exponential_distribution<double> d(rate > 0 ? rate : 1e-9);
    return d(rng);
}

void Fleet::scenario_step(double t) {
    const std::string& s = opt_.scenario;
    if (launched_ < apps_.size()) return;  // scenarios begin once every appliance is started
    if (s == "blackout") {
        if (next_event_ == 0) next_event_ = t + opt_.every;
        if (t >= next_event_) {
            // Power cut: every agent dies, and every one starts again in the same second.
            for (auto& a : apps_) kill_agent(a, false);
            for (auto& a : apps_) kill_agent(a, true);
            // The server's view at the moment of the cut, so the series shows the drop.
            read_stats();
            if (series_) std::fprintf(series_, "%.1f,%u\n", now_s() - start_, connected_);
            for (auto& a : apps_) start_agent(a);
            blackout_at_ = t;
            std::fprintf(stderr, "\nappliance_fleet: blackout at %.1f s: %zu agents started again\n", t, apps_.size());
            next_event_ = t + opt_.every;
        }
    } else if (s == "churn" || s == "flap") {
        const double rate = s == "churn" ? opt_.churn_rate : opt_.flap_rate;
        if (next_event_ == 0) next_event_ = t + next_after(rng_, rate);
        while (t >= next_event_) {
            Appliance& a = apps_[rng_() % apps_.size()];
            if (s == "churn") {
                kill_agent(a, true);
                start_agent(a);
            } else {
                auto it = stats_.agents.find(a.id.mac_text);
                if (it != stats_.agents.end() && it->second.open)
                    console_command("reset @" + std::to_string(it->second.conn));
            }
            next_event_ += next_after(rng_, rate);
        }
    } else if (s == "daemon-faults") {
        if (next_event_ == 0) next_event_ = t + opt_.fault_every;
        for (auto& a : apps_) {
            if (a.fault_until > 0 && t >= a.fault_until) {
                vold_command(a, opt_.fault_kind == "late" ? "late 0" : "silent off");
                a.fault_until = 0;
            }
        }
        if (t >= next_event_) {
            const size_t hit = static_cast<size_t>(std::ceil(opt_.fault_share * static_cast<double>(apps_.size())));
            for (size_t k = 0; k < hit; ++k) {
                Appliance& a = apps_[rng_() % apps_.size()];
                vold_command(a, opt_.fault_kind == "late" ? "late 3500" : "silent on");
                a.fault_until = t + opt_.fault_for;
            }
            next_event_ = t + opt_.fault_every;
        }
    }
}

void Fleet::read_stats() {
    const std::string text = read_file("/proc/net/tcp");
    connected_ = count_connections(text, server_);
    if (console_ <= 0) return;
    ServerStats s;
    if (!parse_server_stats(read_file(dir_ + "/console.stats"), s)) return;
    const double t = now_s();
    if (prev_stats_.valid && t > prev_stats_t_) {
        rx_rate_ = static_cast<double>(s.frames_rx - prev_stats_.frames_rx) / (t - prev_stats_t_);
        tx_rate_ = static_cast<double>(s.frames_tx - prev_stats_.frames_tx) / (t - prev_stats_t_);
    }
    prev_stats_ = s;
    prev_stats_t_ = t;
    stats_ = std::move(s);
}

void Fleet::summary(double t, bool final_line) {
    size_t running = 0;
    unsigned restarts = 0;
    for (const auto& a : apps_) {
        running += a.agent > 0;
        restarts += a.restarts;
    }
    char line[512];
    int n = std::snprintf(line, sizeof line, "%6.1fs started %zu/%zu connected %u", t, running, apps_.size(), connected_);
    if (console_ > 0 && stats_.valid) {
        const double wall = wall_s();
        unsigned reporting = 0;
        for (const auto& [mac, ag] : stats_.agents) reporting += ag.open && wall - ag.last < 60;
        const uint64_t reconnects = stats_.accepted > stats_.agents.size() ? stats_.accepted - stats_.agents.size() : 0;
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                           " reporting %u  frames/s in %.0f out %.1f  rtt p50 %.2f p99 %.2f ms  reconnects %llu",
                           reporting, rx_rate_, tx_rate_, stats_.rtt_p50_ms, stats_.rtt_p99_ms,
                           static_cast<unsigned long long>(reconnects));
    }
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  restarted %u", restarts);
    if (final_line || !isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", line);
    else std::fprintf(stderr, "\r%s\033[K", line);
}

void Fleet::write_table() const {
    if (opt_.table.empty()) return;
    const bool json = opt_.table.size() > 5 && opt_.table.compare(opt_.table.size() - 5, 5, ".json") == 0;
    static const char* types[] = {"A001", "A002", "A003", "A004", "A005", "A006", "A009"};
    std::ofstream out(opt_.table);
    if (json) out << "[\n";
    else {
        out << "index,mac,model,name,serial,connections,";
        for (const char* ty : types) out << ty << ",";
        out << "last_report,restarts\n";
    }
    for (size_t i = 0; i < apps_.size(); ++i) {
        const Appliance& a = apps_[i];
        const auto it = stats_.agents.find(a.id.mac_text);
        const AgentStats none;
        const AgentStats& s = it == stats_.agents.end() ? none : it->second;
        auto frames = [&](const char* ty) {
            auto f = s.frames.find(ty);
            return f == s.frames.end() ? 0ull : static_cast<unsigned long long>(f->second);
        };
        char last[32] = "";
        if (s.last > 0) {
            const time_t secs = static_cast<time_t>(s.last);
            tm tmv{};
            gmtime_r(&secs, &tmv);
            std::strftime(last, sizeof last, "%Y-%m-%dT%H:%M:%SZ", &tmv);
        }
        if (json) {
            out << "  {\"index\": " << a.id.index << ", \"mac\": \"" << a.id.mac_text << "\", \"model\": \""
                << a.id.model->name << "\", \"name\": " << json_text(s.name) << ", \"serial\": "
                << json_text(s.serial) << ", \"connections\": " << s.conns << ", \"frames\": {";
            for (size_t k = 0; k < std::size(types); ++k)
                out << (k ? ", " : "") << "\"" << types[k] << "\": " << frames(types[k]);
            out << "}, \"last_report\": \"" << last << "\", \"restarts\": " << a.restarts << "}"
                << (i + 1 < apps_.size() ? ",\n" : "\n");
        } else {
            // Names come from the device as reported; quotes doubled as CSV wants.
            auto csv = [](std::string v) {
                for (size_t q = v.find('"'); q != std::string::npos; q = v.find('"', q + 2)) v.insert(q, 1, '"');
                return "\"" + v + "\"";
            };
            out << a.id.index << "," << a.id.mac_text << "," << a.id.model->name << "," << csv(s.name) << ","
                << csv(s.serial) << "," << s.conns << ",";
            for (const char* ty : types) out << frames(ty) << ",";
            out << last << "," << a.restarts << "\n";
        }
    }
    if (json) out << "]\n";
}

void Fleet::shutdown() {
    // Agents first (their links end at the server), then the daemons and the console.
    for (auto& a : apps_)
        if (a.agent > 0) kill(a.agent, SIGTERM);
    const double deadline = now_s() + 8;
    for (auto& a : apps_) {
        while (a.agent > 0) {
            if (waitpid(a.agent, nullptr, WNOHANG) == a.agent) a.agent = -1;
            else if (now_s() > deadline) kill_agent(a, true);
            else appliance::sleep_ms(5);
        }
    }
    std::vector<pid_t> rest;
    for (auto& g : groups_)
        if (g.pid > 0) rest.push_back(g.pid);
    if (console_ > 0) rest.push_back(console_);
    for (pid_t p : rest) kill(p, SIGTERM);
    for (pid_t p : rest) {
        const double until = now_s() + 5;
        while (waitpid(p, nullptr, WNOHANG) == 0) {
            if (now_s() > until) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
                break;
            }
            appliance::sleep_ms(5);
        }
    }
    if (!opt_.keep) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    } else {
        std::fprintf(stderr, "appliance_fleet: fleet folder kept: %s\n", dir_.c_str());
    }
}

int Fleet::run() {
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!prepare()) {
        if (!dir_.empty()) shutdown();
        return 1;
    }
    std::fprintf(stderr, "appliance_fleet: %zu appliances in %s, server %s:1126%s, scenario %s\n",
                 apps_.size(), dir_.c_str(), server_.c_str(), opt_.server.empty() ? " (own console)" : "",
                 opt_.scenario.c_str());
    int status = 0;
    if (!start_servers()) {
        status = 1;
    } else {
        series_ = std::fopen((dir_ + "/connections.csv").c_str(), "w");
        if (series_) std::fprintf(series_, "seconds,connected\n");
        start_ = now_s();
        double next_summary = 0, next_sample = 0;
        bool all_connected_said = false;
        while (!g_stop) {
            const double t = now_s() - start_;
            if (opt_.run_for > 0 && t >= opt_.run_for) break;
            // Paced start-up: as many as the rate allows by now.
            const size_t due = std::min(apps_.size(), static_cast<size_t>(t * opt_.rate) + 1);
            while (launched_ < due) start_agent(apps_[launched_++]);
            reap();
            scenario_step(t);
            if (t >= next_sample) {
                read_stats();
                if (series_) std::fprintf(series_, "%.1f,%u\n", t, connected_);
                if (!all_connected_said && connected_ >= apps_.size()) {
                    std::fprintf(stderr, "\nappliance_fleet: all %zu connected after %.1f s\n", apps_.size(), t);
                    all_connected_said = true;
                }
                if (blackout_at_ >= 0 && connected_ >= apps_.size()) {
                    std::fprintf(stderr, "\nappliance_fleet: all %zu connected again %.1f s after the blackout\n",
                                 apps_.size(), t - blackout_at_);
                    blackout_at_ = -1;
                }
                next_sample = t + (blackout_at_ >= 0 ? 0.1 : 1.0);
            }
            if (!opt_.quiet && t >= next_summary) {
                summary(t, false);
                next_summary = t + 1;
            }
            appliance::sleep_ms(launched_ < apps_.size() || blackout_at_ >= 0 ? 10 : 100);
        }
        read_stats();
        summary(now_s() - start_, true);
        if (series_) std::fclose(series_);
    }
    write_table();
    shutdown();
    return status;
}

}  // namespace

namespace {

// The rest of a line as key=value pairs; a value may be "double-quoted" with \" and \\ inside.
std::vector<std::pair<std::string, std::string>> key_values(std::istream& in) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const size_t eq = rest.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = rest.substr(i, eq - i), value;
        i = eq + 1;
        if (i < rest.size() && rest[i] == '"') {
            for (++i; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            ++i;
        } else {
            const size_t end = rest.find(' ', i);
            value = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? rest.size() : end;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace

bool parse_server_stats(const std::string& text, ServerStats& out) {
    ServerStats s;
    std::istringstream in(text);
    std::string line;
    bool seen_end = false;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        if (key == "accepted") f >> s.accepted;
        else if (key == "open") f >> s.open;
        else if (key == "frames_rx") f >> s.frames_rx;
        else if (key == "frames_tx") f >> s.frames_tx;
        else if (key == "rtt") {
            for (const auto& [k, v] : key_values(f)) {
                if (k == "count") s.rtt_count = static_cast<unsigned>(std::atol(v.c_str()));
                else if (k == "p50_ms") s.rtt_p50_ms = std::atof(v.c_str());
                else if (k == "p99_ms") s.rtt_p99_ms = std::atof(v.c_str());
            }
        } else if (key == "agent") {
            std::string mac;
            f >> mac;
            AgentStats a;
            for (const auto& [k, v] : key_values(f)) {
                if (k == "conns") a.conns = static_cast<unsigned>(std::atol(v.c_str()));
                else if (k == "open") a.open = v == "1";
                else if (k == "conn") a.conn = std::atoi(v.c_str());
                else if (k == "last") a.last = std::atof(v.c_str());
                else if (k == "name") a.name = v;
                else if (k == "serial") a.serial = v;
                else if (k == "ip") a.ip = v;
                else if (k.size() == 4 && k[0] == 'A') a.frames[k] = std::strtoull(v.c_str(), nullptr, 10);
            }
            s.agents[mac] = std::move(a);
        } else if (key == "end") {
            seen_end = true;
        }
    }
    s.valid = seen_end;  // a file caught half-written is ignored
    if (s.valid) out = std::move(s);
    return s.valid;
}

unsigned count_connections(const std::string& proc_net_tcp, const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
    // /proc/net/tcp prints the address as the host-order view of the network-order word.
    char want[16];
    std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, 1126);
    unsigned n = 0;
    std::istringstream in(proc_net_tcp);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        if (!(f >> slot >> local >> remote >> state)) continue;
        n += remote == want && state == "01";
    }
    return n;
}

int run(const Options& opt) { return Fleet(opt).run(); }

}  // namespace fleet
