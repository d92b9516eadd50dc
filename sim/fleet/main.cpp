// appliance_fleet: N virtual appliances (the real agent, each in its own sandbox root, in front of
// a shared virtual OLT) against one management server, for load tests and alarm tests; with
// `ctl` first, a command to a fleet that runs. See sim/fleet/README.md.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/fleet/fleet.h"
#include "sim/read_input.h"
#include "sim/version.h"

namespace {

// A new option has to be entered here, in the chain in main() and, if it takes a value, in
// kValued, which only decides between "needs a value" and "unknown option" when the option comes
// last.
const char* kUsage =
    "usage: appliance_fleet --profile FILE | --model FILE [--count N] [--server ADDRESS]\n"
    "         [--console-listen ADDRESS] [--rate PER_SECOND] [--events SCRIPT]\n"
    "         [--scenario steady|blackout|churn|flap|daemon-faults|onu-churn|fiber-cut|power-outage]\n"
    "         [--every SECONDS] [--event-rate R] [--events-after S] [--events-for S]\n"
    "         [--event-drain S] [--seed N] [--no-event-report]\n"
    "         [--churn-rate R] [--flap-rate R] [--fault-share S] [--fault-every SECONDS]\n"
    "         [--fault-for SECONDS] [--fault late|silent|mismatch] [--run-for SECONDS] [--dir DIR] [--keep]\n"
    "         [--shard K/M] [--table FILE.csv|FILE.json] [--per-vold N] [--bin DIR] [--agent-logs]\n"
    "         [--quiet] [--tls-ca FILE --tls-name NAME [--tls-port PORT]\n"
    "         [--tls-cert FILE --tls-key FILE]] [--help] [--version]\n"
    "       appliance_fleet ctl DIR [COMMAND...]\n";

// The options that take a value.
const char* const kValued[] = {"--profile", "--model", "--events", "--server", "--console-listen", "--scenario",
                               "--dir", "--table", "--bin", "--fault", "--shard", "--count", "--per-vold", "--rate",
                               "--every", "--churn-rate", "--flap-rate", "--fault-share", "--fault-every", "--fault-for",
                               "--run-for", "--event-rate", "--events-after", "--events-for", "--event-drain", "--seed",
                               "--tls-ca", "--tls-name", "--tls-cert", "--tls-key", "--tls-port"};

// The names are spelled out again in kUsage and in main()'s error message, which have to be kept
// in step with this list.
const char* const kScenarios[] = {"steady", "blackout", "churn", "flap", "daemon-faults", "onu-churn", "fiber-cut",
                                  "power-outage"};

// Accepts the text only if all of it is one finite number within lo..hi, both included; otherwise
// `out` keeps its value.
bool number(const char* s, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // For an empty string strtod stops at once, on the terminating zero, so *end alone would let
    // it pass as 0. NaN compares false with both bounds, hence the isfinite test.
    if (!*s || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The folder the running binary lies in, whatever the working directory is:
// /opt/sim/appliance_fleet gives /opt/sim. Without a readable link it falls back to the current
// folder.
std::string own_folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero; the buffer size passed to it leaves one byte for this.
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash) *slash = '\0';
    return path;
}

// One line on standard error, and the status of a bad command line.
int bad(const std::string& what) {
    std::fprintf(stderr, "appliance_fleet: %s (--help lists the options)\n", what.c_str());
    return 2;
}

bool loopback(const std::string& address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && ntohl(a.s_addr) >> 24 == 127;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before any option is parsed, as the words after `ctl` are not fleet options. The
    // client's arguments begin with DIR, without the program name.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return fleet::control_client(argc - 2, argv + 2);
    fleet::Options o;
    // Set before the loop so that --bin can replace it.
    o.bin = own_folder();
    // Tells an explicit --count from the default of 20, which the check for --model further down
    // has to know.
    bool count_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Only a look ahead: the next argument is consumed where an option that takes a value
        // moves i on.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Every number option passes through a double. The largest bound for a whole number, 1e15
        // for --seed, lies below 2^53 (about 9.0e15), so no seed is rounded. --seed starts at 1
        // because 0 in Options means a seed from the clock.
        double d = 0;
        // A number option: its value within [lo, hi], else one line that says so.
        std::string range;
        // Fills `range` before it tests anything, so the message is ready if the value is refused.
        // Only a good value moves i past it; the comma expressions in the chain below then store d
        // and yield true.
        auto num = [&](double lo, double hi) {
            char text[96];
            std::snprintf(text, sizeof text, "a number from %g to %g", lo, hi);
            range = text;
            return v && number(v, lo, hi, d) && (++i, true);
        };
        bool ok = true;
        // Acts as soon as it is reached: a mistake in an earlier argument is reported instead, and
        // later arguments are not looked at.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::puts("See sim/fleet/README.md for the profiles, scenarios, event scripts and the statistics they give.");
            return 0;
        }
        if (a == "--version") {
            std::puts("appliance_fleet " SIM_VERSION);
            return 0;
        }
        // The options without a value come before the test of v, since they may be the last
        // argument, where v is null. All branches after that test can rely on v.
        if (a == "--keep") o.keep = true;
        else if (a == "--agent-logs") o.agent_logs = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--no-event-report") o.event_report = false;
        else if (!v) return bad(std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)
                                    ? a + " needs a value" : "unknown option " + a);
        else if (a == "--profile") o.profile = argv[++i];
        else if (a == "--model") o.model = argv[++i];
        else if (a == "--events") o.events = argv[++i];
        else if (a == "--server") o.server = argv[++i];
        else if (a == "--console-listen") o.console_listen = argv[++i];
        else if (a == "--scenario") o.scenario = argv[++i];
        else if (a == "--dir") o.dir = argv[++i];
        else if (a == "--table") o.table = argv[++i];
        else if (a == "--bin") o.bin = argv[++i];
        else if (a == "--fault") o.fault_kind = argv[++i];
        else if (a == "--tls-ca") o.tls_ca = argv[++i];
        else if (a == "--tls-name") o.tls_name = argv[++i];
        else if (a == "--tls-cert") o.tls_cert = argv[++i];
        else if (a == "--tls-key") o.tls_key = argv[++i];
        else if (a == "--tls-port") ok = num(1, 65535) && (o.tls_port = static_cast<unsigned>(d), true);
        else if (a == "--shard") {
            // This option does not go through num(), so it sets the text for the error message
            // itself.
            range = "K/M with 1 <= K <= M";
            ok = std::sscanf(argv[++i], "%u/%u", &o.shard_k, &o.shard_m) == 2 && o.shard_m >= 1 && o.shard_k >= 1 &&
                 o.shard_k <= o.shard_m;
        }
        else if (a == "--count") ok = num(1, 20000) && (o.count = static_cast<unsigned>(d), count_given = true);
        else if (a == "--per-vold") ok = num(1, 5000) && (o.per_vold = static_cast<unsigned>(d), true);
        else if (a == "--rate") ok = num(0.01, 100000) && (o.rate = d, true);
        else if (a == "--every") ok = num(1, 1e6) && (o.every = d, true);
        else if (a == "--churn-rate") ok = num(0.001, 1000) && (o.churn_rate = d, true);
        else if (a == "--flap-rate") ok = num(0.001, 1000) && (o.flap_rate = d, true);
        else if (a == "--fault-share") ok = num(0, 1) && (o.fault_share = d, true);
        else if (a == "--fault-every") ok = num(1, 1e6) && (o.fault_every = d, true);
        else if (a == "--fault-for") ok = num(1, 1e6) && (o.fault_for = d, true);
        else if (a == "--run-for") ok = num(0, 1e7) && (o.run_for = d, true);
        else if (a == "--event-rate") ok = num(0.001, 100000) && (o.event_rate = d, true);
        else if (a == "--events-after") ok = num(0, 1e6) && (o.events_after = d, true);
        else if (a == "--events-for") ok = num(0, 1e7) && (o.events_for = d, true);
        else if (a == "--event-drain") ok = num(0, 1e6) && (o.event_drain = d, true);
        else if (a == "--seed") ok = num(1, 1e15) && (o.seed = static_cast<uint64_t>(d), true);
        else return bad("unknown option " + a);
        // v is not null here: ok turns false only in branches behind the test of v. --rate 0 gives
        // "--rate 0: not a number from 0.01 to 100000".
        if (!ok) return bad(a + " " + v + ": not " + range);
    }
    // The checks from here on wait for the end of the loop, so that the order of the options makes
    // no difference.
    const std::string s = o.scenario;
    if (std::find(std::begin(kScenarios), std::end(kScenarios), s) == std::end(kScenarios))
        return bad("--scenario " + s + ": not one of steady, blackout, churn, flap, daemon-faults, onu-churn, fiber-cut, "
                   "power-outage");
    if (o.fault_kind != "silent" && o.fault_kind != "late" && o.fault_kind != "mismatch")
        return bad("--fault " + o.fault_kind + ": not one of silent, late, mismatch");
    // Equal means both or neither were given, and exactly one is needed; the message then tells
    // the two cases apart.
    if (o.profile.empty() == o.model.empty())
        return bad(o.profile.empty() ? "which appliances: --profile FILE (a fleet) or --model FILE (one appliance)"
                                     : "--profile and --model exclude each other");
    // Said in one line before anything else; reading it again for its content costs nothing.
    const std::string& input = o.model.empty() ? o.profile : o.model;
    std::string text, why;
    // The text itself is not used here; only whether the file can be read within the size bound
    // counts. The message leaves out bad()'s hint at --help, as the command line is well formed,
    // but the status is 2 all the same.
    if (!sim::read_input(input, text, sim::kModelFileBytes, why)) {
        std::fprintf(stderr, "appliance_fleet: cannot read the %s %s: %s\n", o.model.empty() ? "profile" : "model",
                     input.c_str(), why.c_str());
        return 2;
    }
    if (!o.model.empty()) {
        // An explicit --count 1 agrees with --model and is let through.
        if (count_given && o.count != 1)
            return bad("--model runs one appliance, the model's own: --count is for a profile");
        // Replaces the default of 20, which would otherwise stand when no --count was given.
        o.count = 1;
    }
    // The agents' side needs the CA and the name; the fleet's own console a certificate and key.
    if (o.tls_ca.empty() != o.tls_name.empty() || o.tls_cert.empty() != o.tls_key.empty() ||
        (!o.tls_ca.empty() && o.server.empty() && o.tls_cert.empty()) || (!o.tls_cert.empty() && o.tls_ca.empty()) ||
        (!o.tls_cert.empty() && !o.server.empty())) {
        // Three combinations get past this: no TLS at all, CA and name with --server, and all four
        // files and names with the fleet's own console. A certificate together with --server is
        // refused because the fleet then runs no console to present it.
        return bad("TLS takes --tls-ca with --tls-name, and for the fleet's own console --tls-cert with --tls-key "
                   "(not with --server)");
    }
    if (!o.server.empty() && !o.console_listen.empty()) return bad("--console-listen is for the fleet's own console, not with --server");
    // An empty address means that none was asked for, so it is not tested.
    if (!o.console_listen.empty() && !loopback(o.console_listen))
        return bad("--console-listen " + o.console_listen + ": the console listens on a loopback address (127.0.0.0/8) only");
    // In this scenario it is the server that drops the links, which the fleet can bring about only
    // in a console of its own.
    if (!o.server.empty() && (s == "flap")) return bad("flap needs the fleet's own console (no --server)");
    return fleet::run(o);
}
