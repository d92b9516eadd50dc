// What the fleet shows while it runs: the server's figures (from the console's statistics file and
// /proc/net/tcp) and the summary line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/fleet/runner.h"

namespace fleet {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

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

}  // namespace fleet
