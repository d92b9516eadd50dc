// The network's events matched to the reports (--events): the log followed as it grows, the
// report oracle's expectations moved with each event (with --verify), the figures per kind at the
// end and in the statistics file.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sim/console/server_internal.h"

namespace console {

namespace {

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

const char* state_word(FollowedEvent::State s) {
    switch (s) {
    case FollowedEvent::State::shown: return "shown";
    case FollowedEvent::State::not_visible: return "not_visible";
    case FollowedEvent::State::never: return "never_shown";
    default: return "pending";
    }
}

std::string hex4(uint16_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04x", v);
    return t;
}

// What the agent reads of a slot: a pulled card's slot reads as empty.
void slot_fields(const vold::card& c, uint8_t& status, uint16_t& code, uint8_t& pons) {
    status = c.status;
    code = c.removed ? 0 : c.code;
    pons = c.removed ? 0 : c.pons;
}

// The oracle's expectations follow one event: every field the model changed, at time t.
void follow_model(ExpectedDevice& x, const vold::model& before, const vold::model& after, VerifyTime t) {
    const VerifySpan w = x.window();
    for (int s = 0; s < vold::kSlots; ++s) {
        const vold::card& a = after.cards[static_cast<size_t>(s)];
        const vold::card& b = before.cards[static_cast<size_t>(s)];
        ExpectedSlot& slot = x.slots[static_cast<size_t>(s)];
        uint8_t status, pons;
        uint16_t code;
        slot_fields(a, status, code, pons);
        uint8_t old_status, old_pons;
        uint16_t old_code;
        slot_fields(b, old_status, old_code, old_pons);
        if (status != old_status) x.card_status(static_cast<uint8_t>(s + 1), status, t);
        if (code != old_code) slot.code.set(hex4(code), t);
        if (pons != old_pons) slot.pons.set(pons, t);
        for (int p = 0; p < vold::kPons; ++p) {
            const auto& now = a.onus[static_cast<size_t>(p)];
            const auto& was = b.onus[static_cast<size_t>(p)];
            const auto key = [&](const vold::onu& o) {
                return std::make_tuple(static_cast<uint8_t>(s + 1), static_cast<uint8_t>(p + 1), o.mac);
            };
            for (const vold::onu& o : was)
                if (std::none_of(now.begin(), now.end(), [&](const vold::onu& n) { return n.mac == o.mac; }))
                    if (ExpectedOnu* e = x.onu(std::get<0>(key(o)), std::get<1>(key(o)), o.mac)) e->present.set(false, t);
            for (const vold::onu& o : now) {
                auto old = std::find_if(was.begin(), was.end(), [&](const vold::onu& n) { return n.mac == o.mac; });
                ExpectedOnu* e = x.onu(std::get<0>(key(o)), std::get<1>(key(o)), o.mac);
                if (!e) {
                    ExpectedOnu n;
                    n.slot = static_cast<uint8_t>(s + 1);
                    n.pon = static_cast<uint8_t>(p + 1);
                    n.mac = o.mac;
                    n.present = History<bool>(false);
                    n.onu_no = History<uint8_t>(o.no);
                    n.code = History<std::string>(hex4(o.code));
                    n.online = History<uint8_t>(0);
                    n.name = History<std::string>(o.name);
                    n.factory_name = o.factory_name;
                    e = &x.onus.emplace(key(o), std::move(n)).first->second;
                    old = was.end();
                }
                if (old == was.end()) {
                    e->present.set(true, t);
                    e->onu_no.set(o.no, t);
                    e->code.set(hex4(o.code), t);
                }
                const bool online = o.state == vold::onu_state::online;
                if (old == was.end() || online != (old->state == vold::onu_state::online)) x.onu_state(*e, online, t);
                if (old == was.end() || o.name != old->name) x.onu_rename(*e, o.name, t);
                e->present.forget(t, w);
            }
        }
    }
}

}  // namespace

void Server::oracle_follows(const FollowedEvent& f) {
    if (verify_.empty()) return;
    ExpectedDevice* x = verify_.device(f.device);
    if (!x) return;
    vold::model& m = replicas_.try_emplace(f.device, x->model()).first->second;
    const vold::model before = m;
    std::string why;
    // The virtual OLT applied it to the same model, so it applies here too.
    if (!vold::apply_event(m, f.e, 1, why)) {
        event("events the oracle's copy refused " + f.text + ": " + why);
        return;
    }
    // The event's wall-clock time on the oracle's steady clock.
    const double ago = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - f.at;
    const auto t = Steady::now() - std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::max(0.0, ago)));
    follow_model(*x, before, m, t);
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
        oracle_follows(f);
        follower_.add(std::move(f));
    }
}

void Server::report_events() {
    if (opt_.events.empty()) return;
    // Lines written since the loop's last turn, and a backlog up to a thousand turns' share.
    follow_event_log(true);
    for (int turn = 0; turn < 1000 && event_logs_.behind(); ++turn) follow_event_log(false);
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
