// appliance_fleet: N virtual appliances (the real agent, each in its own sandbox root, in front of
// a shared virtual OLT) against one management server, for load tests. See sim/fleet/README.md.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/fleet/fleet.h"

namespace {

const char* kUsage =
    "usage: appliance_fleet --profile FILE [--count N] [--server ADDRESS] [--rate PER_SECOND]\n"
    "         [--scenario steady|blackout|churn|flap|daemon-faults|onu-churn|fiber-cut|power-outage]\n"
    "         [--every SECONDS] [--event-rate R] [--events-after S] [--events-for S]\n"
    "         [--event-drain S] [--seed N]\n"
    "         [--churn-rate R] [--flap-rate R] [--fault-share S] [--fault-every SECONDS]\n"
    "         [--fault-for SECONDS] [--fault late|silent|mismatch] [--run-for SECONDS] [--dir DIR] [--keep]\n"
    "         [--shard K/M] [--table FILE.csv|FILE.json] [--per-vold N] [--bin DIR] [--agent-logs]\n"
    "         [--quiet] [--tls-ca FILE --tls-name NAME [--tls-port PORT]\n"
    "         [--tls-cert FILE --tls-key FILE]] [--help]\n";

bool number(const char* s, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (!*s || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::string own_folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash) *slash = '\0';
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    fleet::Options o;
    o.bin = own_folder();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        double d = 0;
        bool ok = true;
        auto num = [&](double lo, double hi) { return v && number(v, lo, hi, d) && (++i, true); };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::puts("See sim/fleet/README.md for the profiles, scenarios and the statistics they give.");
            return 0;
        }
        if (a == "--keep") o.keep = true;
        else if (a == "--agent-logs") o.agent_logs = true;
        else if (a == "--quiet") o.quiet = true;
        else if (!v) ok = false;
        else if (a == "--profile") o.profile = argv[++i];
        else if (a == "--server") o.server = argv[++i];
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
        else if (a == "--shard") ok = std::sscanf(argv[++i], "%u/%u", &o.shard_k, &o.shard_m) == 2 &&
                                      o.shard_m >= 1 && o.shard_k >= 1 && o.shard_k <= o.shard_m;
        else if (a == "--count") ok = num(1, 20000) && (o.count = static_cast<unsigned>(d), true);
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
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "appliance_fleet: bad option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    const std::string s = o.scenario;
    if (o.profile.empty() ||
        (s != "steady" && s != "blackout" && s != "churn" && s != "flap" && s != "daemon-faults" && s != "onu-churn" &&
         s != "fiber-cut" && s != "power-outage") ||
        (o.fault_kind != "silent" && o.fault_kind != "late" && o.fault_kind != "mismatch")) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    // The agents' side needs the CA and the name; the fleet's own console a certificate and key.
    if (o.tls_ca.empty() != o.tls_name.empty() || o.tls_cert.empty() != o.tls_key.empty() ||
        (!o.tls_ca.empty() && o.server.empty() && o.tls_cert.empty()) || (!o.tls_cert.empty() && o.tls_ca.empty()) ||
        (!o.tls_cert.empty() && !o.server.empty())) {
        std::fprintf(stderr, "appliance_fleet: TLS takes --tls-ca with --tls-name, and for the fleet's own console "
                             "--tls-cert with --tls-key (not with --server)\n");
        return 2;
    }
    if (!o.server.empty() && (s == "flap")) {
        std::fprintf(stderr, "appliance_fleet: flap needs the fleet's own console (no --server)\n");
        return 2;
    }
    return fleet::run(o);
}
