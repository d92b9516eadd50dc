// The per-appliance table written at the end of a run: CSV, or JSON for a name ending in .json.
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "sim/fleet/runner.h"

namespace fleet {
namespace {

// Bytes outside printable ASCII are escaped one by one, so the output is plain ASCII whatever the
// device sent. The loop variable is unsigned because a negative char would print as more than four
// hex digits.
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

}  // namespace

void Fleet::write_table() const {
    if (opt_.table.empty()) return;
    // The length test keeps compare from starting before the text, and a name that is just ".json"
    // gives CSV.
    const bool json = opt_.table.size() > 5 && opt_.table.compare(opt_.table.size() - 5, 5, ".json") == 0;
    // The heading and the rows both walk this list, so a type added here appears in both formats
    // and stays aligned.
    static const char* types[] = {"A001", "A002", "A003", "A004", "A005", "A006", "A009"};
    std::ofstream out(opt_.table);
    if (json) out << "[\n";
    else {
        out << "index,mac,model,name,serial,connections,";
        for (const char* ty : types) out << ty << ",";
        out << "last_report,restarts,frames_checked,wrong_frames,events,events_shown,events_never,event_latency_p50_s,event_latency_max_s\n";
    }
    for (size_t i = 0; i < apps_.size(); ++i) {
        const Appliance& a = apps_[i];
        // An appliance the console never heard of still gets its row, with the defaults of an
        // empty AgentStats.
        const auto it = stats_.agents.find(a.id.mac_text);
        const AgentStats none;
        const AgentStats& s = it == stats_.agents.end() ? none : it->second;
        auto frames = [&](const char* ty) {
            // A type that was never received has no entry in the map and is shown as 0.
            auto f = s.frames.find(ty);
            return f == s.frames.end() ? 0ull : static_cast<unsigned long long>(f->second);
        };
        char last[32] = "";
        // The time stays an empty text when there was no report; otherwise it is given in UTC,
        // which the Z states.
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
            out << "}, \"last_report\": \"" << last << "\", \"restarts\": " << a.restarts
                << ", \"frames_checked\": " << s.checked << ", \"wrong_frames\": " << s.wrong << ", \"events\": {\"count\": "
                << s.events.count << ", \"shown\": " << s.events.shown << ", \"never\": " << s.events.never + s.events.pending
                << ", \"latency_p50_s\": " << s.events.p50 << ", \"latency_max_s\": " << s.events.max << "}}"
                << (i + 1 < apps_.size() ? ",\n" : "\n");
        } else {
            // Names come from the device as reported; quotes doubled as CSV wants.
            auto csv = [](std::string v) {
                // The search resumes two places on, past the inserted quote and the original one;
                // one place on it would find the original again and never end. Example: a"b has
                // its quote at 1, becomes a""b, and the search goes on at 3.
                for (size_t q = v.find('"'); q != std::string::npos; q = v.find('"', q + 2)) v.insert(q, 1, '"');
                return "\"" + v + "\"";
            };
            // The fields must follow the order of the heading written above.
            out << a.id.index << "," << a.id.mac_text << "," << a.id.model->name << "," << csv(s.name) << ","
                << csv(s.serial) << "," << s.conns << ",";
            for (const char* ty : types) out << frames(ty) << ",";
            // Events still pending at the end of the run count as never shown, as in
            // closing_summary.
            out << last << "," << a.restarts << "," << s.checked << "," << s.wrong << "," << s.events.count << ","
                << s.events.shown << "," << s.events.never + s.events.pending << "," << s.events.p50 << "," << s.events.max
                << "\n";
        }
    }
    if (json) out << "]\n";
}

}  // namespace fleet
