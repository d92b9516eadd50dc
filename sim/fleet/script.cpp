#include "sim/fleet/script.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace fleet {
namespace {

std::string line_text(int line) { return "line " + std::to_string(line) + ": "; }

std::string appliance_text(const Identity& id) {
    return "appliance " + std::to_string(id.index) + " (" + id.mac_text + ")";
}

bool onu_event(vold::event_kind k) { return k <= vold::event_kind::onu_rename; }

}  // namespace

bool parse_target(const std::string& word, Target& out, std::string& error) {
    Target t;
    const std::string w = word.substr(word.empty() || word[0] != '@' ? 0 : 1);
    unsigned long n = 0;
    if (w == "all") {
        t.kind = Target::all;
    } else if (w.rfind("model:", 0) == 0 && w.size() > 6) {
        t.kind = Target::model;
        t.model_name = w.substr(6);
    } else if (vold::parse_mac(w, t.device)) {
        t.kind = Target::mac;
    } else if (const size_t dash = w.find('-'); dash != std::string::npos) {
        unsigned long last = 0;
        if (!vold::parse_uint(w.substr(0, dash), 1000000, n) || !vold::parse_uint(w.substr(dash + 1), 1000000, last) ||
            n == 0 || last < n) {
            error = "\"" + word + "\" is no run of appliances (@FIRST-LAST, FIRST from 1 and not above LAST)";
            return false;
        }
        t.kind = Target::number;
        t.index = static_cast<unsigned>(n);
        t.last = static_cast<unsigned>(last);
    } else if (vold::parse_uint(w, 1000000, n) && n > 0) {
        t.kind = Target::number;
        t.index = t.last = static_cast<unsigned>(n);
    } else {
        error = "\"" + word + "\" is no target (@N, @FIRST-LAST, @MAC, @model:NAME or @all)";
        return false;
    }
    out = t;
    return true;
}

bool resolve(const Target& t, const std::vector<Identity>& fleet, std::vector<size_t>& out, std::string& error) {
    out.clear();
    for (size_t i = 0; i < fleet.size(); ++i) {
        const Identity& id = fleet[i];
        const bool named = t.kind == Target::all || (t.kind == Target::number && id.index >= t.index && id.index <= t.last) ||
                           (t.kind == Target::mac && id.mac == t.device) ||
                           (t.kind == Target::model && id.model && id.model->name == t.model_name);
        if (named) out.push_back(i);
    }
    const std::string range = fleet.empty() ? "none" :
        std::to_string(fleet.front().index) + " to " + std::to_string(fleet.back().index);
    // A run must lie within the fleet: one that runs past it is a script for another fleet.
    if (t.kind == Target::number && out.size() != t.last - t.index + 1) {
        unsigned missing = t.index;
        for (size_t i : out) missing += fleet[i].index == missing;  // `out` is in ascending numbers
        error = "no appliance " + std::to_string(missing) + " in this fleet (appliances " + range + ")";
        out.clear();
        return false;
    }
    if (!out.empty()) return true;
    switch (t.kind) {
    case Target::mac: error = "no appliance with the device MAC " + vold::mac_text(t.device) + " in this fleet"; break;
    case Target::model: error = "no appliance of the model " + t.model_name + " in this fleet"; break;
    default: error = "the fleet has no appliance"; break;
    }
    return false;
}

std::array<uint8_t, 6> stamp_onu_mac(std::array<uint8_t, 6> mac, unsigned index) {
    mac[1] = static_cast<uint8_t>(index >> 8 & 0xff);
    mac[2] = static_cast<uint8_t>(index & 0xff);
    return mac;
}

std::vector<ScriptLine> parse_fleet_script(const std::string& text, std::vector<std::string>& errors) {
    std::vector<ScriptLine> out;
    std::istringstream lines(text);
    std::string raw;
    for (int number = 1; std::getline(lines, raw); ++number) {
        const std::string t = vold::trim(raw);
        if (t.empty() || t[0] == '#') continue;
        ScriptLine s;
        s.line = number;
        std::string rest;
        if (!vold::parse_at(t, s.at, rest)) {
            errors.push_back(line_text(number) + "expected \"at SECONDS [@TARGET] EVENT\"");
            continue;
        }
        std::string error;
        if (!rest.empty() && rest[0] == '@') {
            const size_t sp = rest.find(' ');
            if (!parse_target(rest.substr(0, sp), s.target, error)) {
                errors.push_back(line_text(number) + error);
                continue;
            }
            rest = sp == std::string::npos ? "" : vold::trim(rest.substr(sp));
        }
        if (!vold::parse_event(rest, s.e, error)) {
            errors.push_back(line_text(number) + error);
            continue;
        }
        out.push_back(s);
    }
    return out;
}

Plan plan_script(const std::vector<ScriptLine>& lines, const std::vector<Identity>& fleet,
                 const std::vector<std::string>& models, bool stamp) {
    Plan plan;
    for (const ScriptLine& l : lines) {
        std::vector<size_t> who;
        std::string error;
        if (!resolve(l.target, fleet, who, error)) {
            plan.errors.push_back(line_text(l.line) + error);
            continue;
        }
        for (size_t i : who) {
            PlannedEvent p{l.at, i, l.e, l.line};
            if (stamp && onu_event(p.e.kind)) p.e.mac = stamp_onu_mac(p.e.mac, fleet[i].index);
            plan.events.push_back(p);
        }
    }
    std::stable_sort(plan.events.begin(), plan.events.end(),
                     [](const PlannedEvent& a, const PlannedEvent& b) { return a.at < b.at; });

    // Each appliance's events against its own model, in the order the virtual OLT applies them.
    std::map<size_t, std::vector<const PlannedEvent*>> by_appliance;
    for (const PlannedEvent& p : plan.events) by_appliance[p.appliance].push_back(&p);
    struct Refusal {
        size_t count = 0, named = 0;
        std::string first;
    };
    std::map<int, Refusal> refused;  // by line
    for (const ScriptLine& l : lines) {
        std::vector<size_t> who;
        std::string error;
        if (resolve(l.target, fleet, who, error)) refused[l.line].named = who.size();
    }
    for (const auto& [i, events] : by_appliance) {
        vold::model m;
        std::string error;
        if (!vold::parse_model(models[i], m, error)) {
            plan.errors.push_back(appliance_text(fleet[i]) + ": its model: " + error);
            continue;
        }
        const vold::ModelTiming timing = vold::model_timing(m);
        for (const PlannedEvent* p : events) {
            const std::string unseen = vold::unseen_reason(timing, m, p->e);
            std::string why;
            if (!vold::apply_event(m, p->e, 1, why)) {
                Refusal& r = refused[p->line];
                if (r.count++ == 0) r.first = appliance_text(fleet[i]) + ": " + vold::event_text(p->e) + ": " + why;
                continue;
            }
            plan.until = std::max(plan.until, p->at + timing.bound_for(p->e.kind));
            if (!unseen.empty() && plan.unseen++ == 0)
                plan.unseen_example = appliance_text(fleet[i]) + ": " + vold::event_text(p->e) + ": " + unseen;
        }
    }
    for (const auto& [line, r] : refused) {
        if (!r.count) continue;
        std::string text = line_text(line);
        if (r.named > 1) text += "refused on " + std::to_string(r.count) + " of the " + std::to_string(r.named) + " appliances it names, first ";
        plan.errors.push_back(text + r.first);
    }
    return plan;
}

}  // namespace fleet
