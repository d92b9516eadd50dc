// The network's events matched to the reports (--events): the log followed as it grows, a line
// per event shown, the figures per kind at the end and in the statistics file.
#include <cstdio>

#include "sim/console/server_internal.h"

namespace console {

namespace {

std::string figures_text(const KindFigures& k) {
    char line[256];
    std::snprintf(line, sizeof line, "count=%zu shown=%zu not_visible=%zu never_shown=%zu pending=%zu p50_s=%.3f p95_s=%.3f max_s=%.3f",
                  k.count, k.shown, k.not_visible, k.never, k.pending, k.p50, k.p95, k.max);
    return line;
}

// "onu offline" -> "onu-offline": one word, for the key=value lines.
std::string kind_word(std::string kind) {
    for (char& c : kind)
        if (c == ' ') c = '-';
    return kind;
}

const char* state_word(FollowedEvent::State s) {
    switch (s) {
    case FollowedEvent::State::shown: return "shown";
    case FollowedEvent::State::not_visible: return "not_visible";
    case FollowedEvent::State::never: return "never_shown";
    default: return "pending";
    }
}

}  // namespace

bool Server::open_event_log() {
    for (const std::string& path : opt_.events) {
        auto tail = std::make_unique<LogTail>();
        std::string error;
        if (!tail->open(path, error)) {
            std::fprintf(stderr, "mgmt_console: %s\n", error.c_str());
            return false;
        }
        event_logs_.push_back(std::move(tail));
    }
    return true;
}

void Server::follow_event_log() {
    for (auto& tail : event_logs_)
        for (const std::string& line : tail->poll()) {
            FollowedEvent f;
            if (!parse_event_log_line(line, f)) {
                event("events unreadable line: " + line);
                continue;
            }
            follower_.add(std::move(f));
        }
}

void Server::report_events() {
    if (opt_.events.empty()) return;
    follow_event_log();
    follower_.finish();
    for (const auto& k : follower_.figures()) event("events " + kind_word(k.kind) + " " + figures_text(k));
    std::FILE* csv = opt_.event_report.empty() ? nullptr : std::fopen(opt_.event_report.c_str(), "w");
    if (csv) std::fprintf(csv, "seq,device,event,at,state,shown_at,latency_s,by,why\n");
    for (const auto& f : follower_.events()) {
        if (f.state == FollowedEvent::State::never)
            event("event never_shown seq=" + std::to_string(f.seq) + " device=" + mac_text(f.device) + " " + f.text +
                  " (" + f.why + ")");
        if (!csv) continue;
        const bool shown = f.state == FollowedEvent::State::shown;
        std::fprintf(csv, "%llu,%s,%s,%.6f,%s,%.6f,%.3f,%s,%s\n", static_cast<unsigned long long>(f.seq),
                     mac_text(f.device).c_str(), f.text.c_str(), f.at, state_word(f.state), shown ? f.shown_at : 0.0,
                     shown ? f.shown_at - f.at : 0.0, f.by, f.why.c_str());
    }
    if (csv) std::fclose(csv);
}

std::string Server::event_stats_lines() const {
    if (opt_.events.empty()) return {};
    std::string out;
    for (const auto& k : follower_.figures()) out += "events " + kind_word(k.kind) + " " + figures_text(k) + "\n";
    for (const auto& [mac, k] : follower_.figures_by_device())
        out += "events_agent " + mac_text(mac) + " " + figures_text(k) + "\n";
    return out;
}

}  // namespace console
