// The network's events matched to the reports (--events): the log followed as it grows, each
// event applied to the device's network (with --verify, from its model), which moves the report
// oracle's expectations and tells the follower what the event can show; a line per event as it
// is shown, the figures per kind at the end and in the statistics file, and the report
// (--event-report) to set beside a server's alarm log.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "sim/console/server_internal.h"
#include "sim/vold/timing.h"

namespace console {

namespace {

// The times read 0.000 when no event was shown, so shown= has to be read along with them. Both the
// closing event lines and the statistics text use this format.
std::string figures_text(const KindFigures& k) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "count=%zu shown=%zu not_visible=%zu never_shown=%zu pending=%zu p50_s=%.3f p95_s=%.3f max_s=%.3f overtaken=%zu",
                  k.count, k.shown, k.not_visible, k.never, k.pending, k.p50, k.p95, k.max, k.overtaken);
    return line;
}

// "onu offline" -> "onu-offline": one word, for the key=value lines.
std::string kind_word(std::string kind) {
    for (char& c : kind)
        if (c == ' ') c = '-';
    return kind;
}

// A field of the report: as it is, or double-quoted (quotes doubled) when it holds a comma or a
// quote, as a rename's name may.
std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// "2027-01-04T08:27:34.803Z": wall-clock seconds in UTC, to the millisecond.
std::string iso_time(double unix_seconds) {
    const auto whole = static_cast<time_t>(unix_seconds);
    int ms = static_cast<int>((unix_seconds - static_cast<double>(whole)) * 1000 + 0.5);
    time_t secs = whole;
    if (ms >= 1000) ++secs, ms -= 1000;
    tm utc{};
    gmtime_r(&secs, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", ms);
    return text;
}

std::string fixed(double v, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

const char* state_word(FollowedEvent::State s) {
    switch (s) {
    case FollowedEvent::State::shown: return "shown";
    case FollowedEvent::State::not_visible: return "not_visible";
    case FollowedEvent::State::never: return "never_shown";
    default: return "pending";
    }
}

// What the agent reads of a slot: a pulled card's slot reads as empty.
void slot_fields(const vold::card& c, uint8_t& status, uint16_t& code, uint8_t& pons) {
    // The status passes through even for a removed card; just the code and the PON count are
    // blanked.
    status = c.status;
    code = c.removed ? 0 : c.code;
    pons = c.removed ? 0 : c.pons;
}

// The oracle's expectations follow one event: every field the model changed, at time t.
void follow_model(ExpectedDevice& x, const vold::model& before, const vold::model& after, VerifyTime t) {
    for (int s = 0; s < vold::kSlots; ++s) {
        const vold::card& a = after.cards[static_cast<size_t>(s)];
        const vold::card& b = before.cards[static_cast<size_t>(s)];
        const auto slot = static_cast<uint8_t>(s + 1);
        uint8_t status, pons, old_status, old_pons;
        uint16_t code, old_code;
        slot_fields(a, status, code, pons);
        slot_fields(b, old_status, old_code, old_pons);
        if (status != old_status || code != old_code || pons != old_pons) x.card_change(slot, status, code, pons, t);
        for (int p = 0; p < vold::kPons; ++p) {
            const auto& now = a.onus[static_cast<size_t>(p)];
            const auto& was = b.onus[static_cast<size_t>(p)];
            const auto pon = static_cast<uint8_t>(p + 1);
            const auto on = [](const std::vector<vold::onu>& list, const vold::onu& o) {
                return std::find_if(list.begin(), list.end(), [&](const vold::onu& n) { return n.mac == o.mac; });
            };
            for (const vold::onu& o : was)
                if (on(now, o) == now.end())
                    if (ExpectedOnu* e = x.onu(slot, pon, o.mac)) x.onu_leave(*e, t);
            for (const vold::onu& o : now) {
                const auto old = on(was, o);
                if (old == was.end()) {
                    x.onu_join(slot, pon, o, t);
                    continue;
                }
                ExpectedOnu* e = x.onu(slot, pon, o.mac);
                if (!e) continue;
                const bool online = o.state == vold::onu_state::online;
                if (online != (old->state == vold::onu_state::online)) x.onu_state(*e, online, t);
                if (o.name != old->name) x.onu_rename(*e, o.name, t);
            }
        }
    }
}

}  // namespace

const vold::model* Server::network_follows(const FollowedEvent& f, vold::model& before) {
    ExpectedDevice* x = verify_.device(f.device);
    if (!x) return nullptr;
    vold::model& m = x->network();
    before = m;
    std::string why;
    // The virtual OLT applied it to the same model, so it applies here too.
    if (!vold::apply_event(m, f.e, 1, why)) {
        event("events the oracle's copy refused " + f.text + ": " + why);
        return nullptr;
    }
    // The event's wall-clock time on the oracle's steady clock.
    const double ago = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - f.at;
    const auto t = Steady::now() - std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::max(0.0, ago)));
    follow_model(*x, before, m, t);
    return &m;
}

bool Server::open_event_log() {
    for (const std::string& path : opt_.events) {
        std::string error;
        if (!event_logs_.add(path, error)) {
            std::fprintf(stderr, "mgmt_console: --events %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

void Server::follow_event_log(bool heard) {
    if (event_logs_.empty()) return;
    // A log is read once the watch has heard it written to, when the line is written: before
    // any frame that shows its event can have been sent. The watch is in the loop's epoll set,
    // so that a turn in which it is not ready costs nothing.
    std::vector<std::string> lines, notes;
    event_logs_.poll(heard, lines, notes);
    for (const std::string& note : notes) event(note);
    for (const std::string& line : lines) {
        FollowedEvent f;
        if (!parse_event_log_line(line, f)) {
            event("events unreadable line: " + line);
            continue;
        }
        vold::model before;
        const vold::model* after = network_follows(f, before);
        follower_.add(std::move(f), after ? &before : nullptr, after);
    }
}

// The product and the bound of docs/protocol.md, section 6, on the event's time to its first
// report, when the device's model is known (--verify).
Server::EventBound Server::bound_of(const FollowedEvent& f) {
    EventBound b;
    ExpectedDevice* x = verify_.device(f.device);
    if (!x) return b;
    b.product = x->model().product_code;
    b.seconds = vold::model_timing(x->model()).bound_for(f.e.kind);
    return b;
}

// One line per event as it is shown, or found to be one that no report can show.
void Server::announce_events() {
    for (size_t i : follower_.take_decided()) {
        const FollowedEvent& f = follower_.events()[i];
        std::string line = "event " + std::string(state_word(f.state)) + " seq=" + std::to_string(f.seq) +
                           " device=" + mac_text(f.device) + " " + f.text;
        if (f.state != FollowedEvent::State::shown) {
            event(line + " (" + f.why + ")");
            continue;
        }
        const EventBound b = bound_of(f);
        const double latency = f.shown_at - f.at;
        line += " latency_s=" + fixed(latency, 3) + " by=" + f.by;
        if (f.by_frame.slot) line += " slot=" + std::to_string(f.by_frame.slot);
        if (f.by_frame.pon) line += " pon=" + std::to_string(f.by_frame.pon);
        if (f.by_frame.has_onu) line += " onu=" + mac_text(f.by_frame.onu);
        if (b.seconds > 0) line += " bound_s=" + fixed(b.seconds, 1) + " within_bound=" + (latency <= b.seconds ? "yes" : "no");
        event(line);
    }
}

void Server::report_events() {
    if (opt_.events.empty()) return;
    // Lines written since the loop's last turn, and a backlog up to a thousand turns' share.
    follow_event_log(true);
    for (int turn = 0; turn < 1000 && event_logs_.behind(); ++turn) follow_event_log(false);
    announce_events();
    follower_.finish();
    for (const auto& k : follower_.figures()) event("events " + kind_word(k.kind) + " " + figures_text(k));
    std::FILE* csv = opt_.event_report.empty() ? nullptr : std::fopen(opt_.event_report.c_str(), "w");
    // Beside a server's alarm log: both clocks, what was expected (the model's bound) and what
    // came, and fields left empty where nothing was shown.
    if (csv)
        std::fprintf(csv, "seq,device,event,at,at_iso,model,bound_s,state,shown_at,shown_at_iso,latency_s,within_bound,"
                          "by,by_slot,by_pon,by_onu,why\n");
    for (const auto& f : follower_.events()) {
        if (f.state == FollowedEvent::State::never)
            event("event never_shown seq=" + std::to_string(f.seq) + " device=" + mac_text(f.device) + " " + f.text +
                  " (" + f.why + ")");
        if (!csv) continue;
        const bool shown = f.state == FollowedEvent::State::shown;
        const EventBound b = bound_of(f);
        const double latency = f.shown_at - f.at;
        std::string row = std::to_string(f.seq) + "," + mac_text(f.device) + "," + csv_field(f.text) + "," +
                          fixed(f.at, 6) + "," + iso_time(f.at) + "," + csv_field(b.product) + "," +
                          (b.seconds > 0 ? fixed(b.seconds, 1) : "") + "," + state_word(f.state) + ",";
        if (shown) {
            row += fixed(f.shown_at, 6) + "," + iso_time(f.shown_at) + "," + fixed(latency, 3) + "," +
                   (b.seconds > 0 ? (latency <= b.seconds ? "yes" : "no") : "") + "," + f.by + "," +
                   (f.by_frame.slot ? std::to_string(f.by_frame.slot) : "") + "," +
                   (f.by_frame.pon ? std::to_string(f.by_frame.pon) : "") + "," +
                   (f.by_frame.has_onu ? mac_text(f.by_frame.onu) : "") + ",";
        } else {
            row += ",,,,,,,,";
        }
        row += csv_field(f.why) + "\n";
        std::fputs(row.c_str(), csv);
    }
    if (csv) std::fclose(csv);
}

// Does not call finish(), so during a run pending= can be above zero. Each call works through all
// stored events again, so its cost grows with the run.
std::string Server::event_stats_lines() const {
    if (opt_.events.empty()) return {};
    std::string out;
    for (const auto& k : follower_.figures()) out += "events " + kind_word(k.kind) + " " + figures_text(k) + "\n";
    for (const auto& [mac, k] : follower_.figures_by_device())
        out += "events_agent " + mac_text(mac) + " " + figures_text(k) + "\n";
    return out;
}

}  // namespace console
