// The fleet's set-up, main loop and shutdown.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/clock.h"
#include "sim/fleet/limits.h"
#include "sim/fleet/runner.h"
#include "sim/fleet/spawn.h"
#include "sim/read_input.h"
#include "sim/vold/model.h"

namespace fleet {

// Set by the signal handler and polled by the loops here and in agents.cpp, which then start no
// more agents; the type is one a handler may write.
volatile sig_atomic_t g_stop = 0;

namespace {

void on_stop(int) { g_stop = 1; }

// A CA file of a few certificates is kilobytes; a bundle of every public CA about 200 KiB.
constexpr size_t kCaFileBytes = size_t{1} << 20;

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush comes before the result is taken, so a write that fails only when the buffer goes
    // out still gives false, as a failed open does.
    return static_cast<bool>(out.flush());
}

}  // namespace

// Monotonic time for deadlines, back-offs and the run's own clock, so setting the system clock
// neither stretches nor cuts them.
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

namespace {

// One appliance of a model file as it is (--model): its identity is the model's own.
bool single_model(const std::string& path, Profile& profile, Identity& id) {
    std::string text, error;
    vold::model m;
    if (!sim::read_input(path, text, sim::kModelFileBytes, error)) {
        std::fprintf(stderr, "appliance_fleet: cannot read the model %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    if (!vold::parse_model(text, m, error)) {
        std::fprintf(stderr, "appliance_fleet: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    uint32_t onus = 0;
    for (const auto& card : m.cards)
        for (const auto& pon : card.onus) onus += static_cast<uint32_t>(pon.size());
    profile.models = {ModelShare{m.product_code, 1, text, onus}};
    id.index = 1;
    id.mac = m.mac;
    id.mac_text = vold::mac_text(m.mac);
    id.ip = m.ip;
    id.serial = m.serial_number;
    id.name = m.name;
    id.description = m.description;
    id.location = m.location;
    id.model = &profile.models[0];
    return true;
}

}  // namespace

bool Fleet::prepare() {
    std::string error;
    std::vector<std::string> texts;
    if (!opt_.model.empty()) {
        Identity id;
        if (!single_model(opt_.model, profile_, id)) return false;
        ids_.push_back(id);
        texts.push_back(profile_.models[0].text);
    } else {
        // Every identity's fields are checked here, and not found too long by a virtual OLT that
        // refuses its model after the start.
        const unsigned first = shard_first(opt_.shard_k, opt_.count);
        if (!load_profile(opt_.profile, profile_, error) || !check_stamped_fields(profile_, first, opt_.count, error)) {
            std::fprintf(stderr, "appliance_fleet: %s: %s\n", opt_.profile.c_str(), error.c_str());
            return false;
        }
        for (unsigned n = 0; n < opt_.count; ++n) {
            ids_.push_back(identity_for(profile_, first + n));
            texts.push_back(stamped_model(ids_.back()));
        }
    }
    // The schedule of each model (stamping changes no count); the script played against each
    // appliance's model: all before anything starts.
    std::map<const ModelShare*, vold::ModelTiming> by_model;
    for (const auto& m : profile_.models) {
        vold::model parsed;
        vold::parse_model(m.text, parsed, error);
        by_model[&m] = vold::model_timing(parsed);
    }
    for (const auto& id : ids_) timing_.push_back(by_model[id.model]);
    if (!opt_.events.empty() && !load_script(ids_, texts)) {
        prepare_status_ = 2;
        return false;
    }
    settle_timings();
    if (!fits_machine()) return false;
    if (!opt_.tls_ca.empty()) {
        std::string why;
        if (!sim::read_input(opt_.tls_ca, tls_ca_text_, kCaFileBytes, why) || tls_ca_text_.empty()) {
            std::fprintf(stderr, "appliance_fleet: --tls-ca %s: %s\n", opt_.tls_ca.c_str(),
                         why.empty() ? "empty" : why.c_str());
            return false;
        }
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
    server_ = !opt_.server.empty() ? opt_.server : !opt_.console_listen.empty() ? opt_.console_listen : free_loopback_address();
    if (server_.empty()) {
        std::fprintf(stderr, "appliance_fleet: no free loopback address for the console\n");
        return false;
    }
    groups_.resize((ids_.size() + opt_.per_vold - 1) / opt_.per_vold);
    std::vector<std::string> lists(groups_.size());
    for (unsigned n = 0; n < ids_.size(); ++n) {
        Appliance a;
        a.id = ids_[n];
        char name[16];
        std::snprintf(name, sizeof name, "/%05u", a.id.index);
        a.root = dir_ + name;
        a.group = static_cast<int>(n / opt_.per_vold);
        a.entry = static_cast<int>(n % opt_.per_vold) + 1;
        for (const char* sub : {"", "/tmp", "/mnt", "/mnt/apps", "/dev"})
            mkdir((a.root + sub).c_str(), 0755);
        const std::string model = a.root + "/model";
        vold::model parsed;
        vold::parse_model(texts[n], parsed, error);
        a.pons = vold::shown_pons(parsed);
        // With TLS each agent gets the CA in its own root, as a board would hold it.
        std::string conf = "server_ip " + server_ + "\n";
        if (!opt_.tls_ca.empty()) {
            conf += "tls on\ntls_ca_file ca.pem\ntls_server_name " + opt_.tls_name + "\ntls_port " +
                    std::to_string(opt_.tls_port) + "\n";
        }
        if (!write_file(model, texts[n]) || !write_file(a.root + "/mnt/apps/appd_qn.conf", conf) ||
            (!opt_.tls_ca.empty() && !write_file(a.root + "/mnt/apps/ca.pem", tls_ca_text_))) {
            std::fprintf(stderr, "appliance_fleet: cannot write into %s\n", a.root.c_str());
            return false;
        }
        lists[static_cast<size_t>(a.group)] += a.root + " " + model + "\n";
        apps_.push_back(std::move(a));
    }
    for (size_t g = 0; g < groups_.size(); ++g)
        if (!write_file(dir_ + "/vold" + std::to_string(g + 1) + ".list", lists[g]) ||
            !write_file(dir_ + "/events-" + std::to_string(g + 1) + ".log", ""))  // followed from the start
            return false;
    // The seed of the run, so that the same network can be run again (--seed).
    seed_ = opt_.seed ? opt_.seed : static_cast<uint64_t>(wall_s() * 1000) ^ static_cast<uint64_t>(getpid());
    rng_.seed(static_cast<std::mt19937::result_type>(seed_));
    if (!write_file(dir_ + "/seed", std::to_string(seed_) + "\n")) return false;
    return true;
}

// The tasks, descriptors and memory of the whole fleet against the machine's limits, before any
// of it starts.
bool Fleet::fits_machine() const {
    FleetShape shape;
    for (const auto& id : ids_) shape.onus.push_back(id.model->onus);
    shape.per_vold = opt_.per_vold;
    shape.own_console = opt_.server.empty();
    // As start_servers gives its console the event logs and the models.
    shape.console_keeps_onus = opt_.event_report || network_scenario(opt_.scenario) || !script_.empty() ||
                               opt_.scenario == "daemon-faults";
    const std::string refused = check_limits(shape, read_limits());
    std::istringstream lines(refused);
    for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "appliance_fleet: %s\n", line.c_str());
    return refused.empty();
}

bool Fleet::start_servers() {
    const std::string bin = opt_.bin;
    auto failed = [](const std::string& program) {
        std::fprintf(stderr, "appliance_fleet: cannot run %s: %s (see --bin)\n", program.c_str(), std::strerror(errno));
        return false;
    };
    // Switches for every virtual OLT, words apart: the tests vary what the daemon's contract
    // leaves free (junk, tag mode; sim/vold/README.md).
    std::vector<std::string> olt_switches;
    const char* from_env = std::getenv("APPLIANCE_FLEET_OLT_SWITCHES");
    std::istringstream words(from_env ? from_env : "");
    for (std::string w; words >> w;) olt_switches.push_back(w);
    for (size_t g = 0; g < groups_.size(); ++g) {
        const std::string n = std::to_string(g + 1);
        // Each process numbers its events apart from the others' (g, g + G, ...) and draws its
        // own stream from the run's seed.
        std::vector<std::string> argv = {bin + "/virtual_olt", "--serve", dir_ + "/vold" + n + ".list", "--quiet",
                                         "--event-log", dir_ + "/events-" + n + ".log", "--event-seq",
                                         n + "/" + std::to_string(groups_.size()), "--seed", std::to_string(seed_ + g),
                                         "--churn-kinds", "onu", "--churn-shown"};
        argv.insert(argv.end(), olt_switches.begin(), olt_switches.end());
        groups_[g].pid = spawn(argv, {"APPLIANCE_ROOT=" + dir_}, dir_ + "/vold" + n + ".log", &groups_[g].ctl);
        if (groups_[g].pid < 0) return failed(bin + "/virtual_olt");
    }
    if (opt_.server.empty()) {
        std::vector<std::string> argv = {bin + "/mgmt_console", "--listen", server_, "--quiet", "--fleet", "--stats",
                                         dir_ + "/console.stats"};
        // Likewise for the console: told, for one, when those virtual OLTs order their tables freely.
        const char* console_env = std::getenv("APPLIANCE_FLEET_CONSOLE_SWITCHES");
        std::istringstream console_words(console_env ? console_env : "");
        for (std::string w; console_words >> w;) argv.push_back(w);
        if (!opt_.tls_cert.empty()) {
            for (const std::string& arg : {std::string("--tls-cert"), opt_.tls_cert, std::string("--tls-key"),
                                           opt_.tls_key, std::string("--tls-port"), std::to_string(opt_.tls_port)})
                argv.push_back(arg);
        }
        // Events come from the network's scenarios, the script and the control socket, so the
        // console follows the logs unless told not to (--no-event-report): with a thousand
        // appliances keeping every ONU of every report is a fifth of its own time per frame.
        const bool events = opt_.event_report;
        const bool changing = network_scenario(opt_.scenario) || !script_.empty();
        if (events) {
            argv.push_back("--event-report");
            argv.push_back(dir_ + "/event-report.csv");
        }
        for (size_t g = 0; g < groups_.size(); ++g) {
            if (events) {
                argv.push_back("--events");
                argv.push_back(dir_ + "/events-" + std::to_string(g + 1) + ".log");
            }
            // Under the daemon's faults, and wherever events may come, every frame is checked
            // against its appliance's (changing) model; the models also give the event report
            // what each event can show and its bound.
            if (events || changing || opt_.scenario == "daemon-faults") {
                argv.push_back("--verify-list");
                argv.push_back(dir_ + "/vold" + std::to_string(g + 1) + ".list");
            }
        }
        // A thousand appliances' records are tens of MiB that every turn of the console's loop
        // reaches at random: in 4 KiB pages nearly each of them misses the TLB, which cost it a
        // quarter of its own time per frame. glibc's malloc asks for huge pages when told so.
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        std::string huge = "GLIBC_TUNABLES=";
        if (tunables && *tunables) huge += std::string(tunables) + ":";
        huge += "glibc.malloc.hugetlb=1";
        console_ = spawn(argv, {"APPLIANCE_ROOT=" + dir_, huge}, dir_ + "/console.log", &console_ctl_);
        if (console_ < 0) return failed(bin + "/mgmt_console");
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

// Everything ends within about a second: a load test needs no graceful end, and a user who asked
// for --run-for should not wait on it.
void Fleet::shutdown() {
    close_control();
    // Agents first (their links end at the server), then the daemons and the console.
    for (auto& a : apps_)
        if (a.agent > 0) kill(a.agent, SIGTERM);
    const double deadline = now_s() + 1;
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
    const double until = now_s() + 1;
    for (pid_t p : rest) {
        while (waitpid(p, nullptr, WNOHANG) == 0) {
            if (now_s() > until) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
                break;
            }
            appliance::sleep_ms(5);
        }
    }
    alarm_verdict();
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
        return prepare_status_;
    }
    std::fprintf(stderr, "appliance_fleet: %zu appliances in %s, server %s:1126%s, scenario %s\n",
                 apps_.size(), dir_.c_str(), server_.c_str(), opt_.server.empty() ? " (own console)" : "",
                 opt_.scenario.c_str());
    int status = 0;
    if (!start_servers()) {
        status = 1;
    } else {
        open_control();
        // Close-on-exec ("e"): the agents started later must not hold the series open.
        series_ = std::fopen((dir_ + "/connections.csv").c_str(), "we");
        if (series_) std::fprintf(series_, "seconds,connected\n");
        start_ = now_s();
        double next_summary = 0, next_sample = 0;
        while (!g_stop && !gave_up_) {
            const double t = now_s() - start_;
            if (opt_.run_for > 0 && t >= opt_.run_for) break;
            if (opt_.run_for <= 0 && !script_.empty() && script_over(t)) break;
            // Paced start-up: as many as the rate allows by now.
            const size_t due = std::min(apps_.size(), static_cast<size_t>(t * opt_.rate) + 1);
            while (launched_ < due && !gave_up_) start_agent(apps_[launched_++]);
            reap();
            start_due(now_s());
            if (gave_up_) break;
            scenario_step(t);
            network_step(t);
            if (t >= next_sample) {
                read_stats();
                if (series_) std::fprintf(series_, "%.1f,%u\n", t, connected_);
                if (all_connected_after_ < 0 && connected_ >= apps_.size()) {
                    say("all %zu connected after %.1f s\n", apps_.size(), t);
                    all_connected_after_ = t;
                }
                if (blackout_at_ >= 0 && connected_ >= apps_.size()) {
                    say("all %zu connected again %.1f s after the blackout\n",
                                 apps_.size(), t - blackout_at_);
                    blackout_back_.push_back(t - blackout_at_);
                    blackout_at_ = -1;
                }
                next_sample = t + (blackout_at_ >= 0 ? 0.1 : 1.0);
            }
            if (!opt_.quiet && t >= next_summary) {
                summary(t, false);
                next_summary = t + 1;
            }
            serve_control(launched_ < apps_.size() || blackout_at_ >= 0 ? 10 : 100);
        }
        read_stats();
        const double t = now_s() - start_;
        if (!gave_up_) summary(t, true);
        closing_summary(t);
        if (series_) std::fclose(series_);
        if (gave_up_) status = 1;
    }
    merge_event_logs();
    write_table();
    shutdown();
    return status ? status : verdict_status_;
}

int run(const Options& opt) { return Fleet(opt).run(); }

}  // namespace fleet
