// The statistics file a fleet runner reads (--stats).
#include <algorithm>
#include <cstdio>

#include "sim/console/server_internal.h"

namespace console {

// The statistics a fleet reads, written whole and renamed into place so a reader never sees half.
void Server::write_stats(Steady::time_point now) {
    if (opt_.stats.empty() || now < next_stats_) return;
    next_stats_ = now + 1s;
    std::vector<double> v(recent_rtt_ms_.begin(), recent_rtt_ms_.end());
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    char head[256];
    std::snprintf(head, sizeof head, "accepted %llu\nopen %zu\nframes_rx %llu\nframes_tx %llu\nrtt count=%zu p50_ms=%.3f p99_ms=%.3f\n",
                  static_cast<unsigned long long>(accepted_), conns_.size(), static_cast<unsigned long long>(frames_rx_),
                  static_cast<unsigned long long>(frames_tx_), v.size(), at(0.5), at(0.99));
    // Built in the same buffer every time: a fleet's file is larger than what malloc takes from
    // its heap, and mapping it afresh each second costs page faults and TLB flushes.
    std::string& text = stats_text_;
    text.assign(head);
    text += event_stats_lines();
    view_.stats_lines(text);
    if (!verify_.empty()) verify_.stats_lines(text);
    text += "end\n";
    const std::string tmp = opt_.stats + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), opt_.stats.c_str());
}

}  // namespace console
