// When the fleet's events come and how long they are given: the defaults taken from the models'
// report schedule (timing.h), said when an option falls short of them, and the event script
// (--events), played against the models at start and sent to the virtual OLTs in time.
#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>

#include "sim/fleet/runner.h"
#include "sim/read_input.h"

namespace fleet {
namespace {

// The largest of a figure over the appliances (that `take` counts), and a model that has it.
template <typename F, typename Take>
std::pair<double, std::string> longest(const std::vector<vold::ModelTiming>& timing, const std::vector<Identity>& ids,
                                       F figure, Take take) {
    std::pair<double, std::string> out{0, ""};
    for (size_t i = 0; i < timing.size(); ++i)
        if (take(timing[i]) && figure(timing[i]) > out.first) out = {figure(timing[i]), ids[i].model->name};
    return out;
}

}  // namespace

void Fleet::settle_timings() {
    const std::string& s = opt_.scenario;
    const bool network = network_scenario(s);
    auto any = [](const vold::ModelTiming&) { return true; };
    auto onus = [](const vold::ModelTiming& t) { return t.onu_reports; };
    // Seconds, rounded up: what a user reads and passes again.
    auto whole = [](double v) { return std::ceil(v); };
    const auto first = longest(timing_, ids_, [](const vold::ModelTiming& t) { return t.first_whole_cycle(); }, any);
    if (opt_.events_after < 0) {
        opt_.events_after = whole(first.first);
    } else if ((network || !script_.empty()) && opt_.events_after < first.first) {
        say("--events-after %g s: the server has not seen a whole report cycle of %s before %.0f s, so the "
            "first events may meet ONUs it does not know yet\n", opt_.events_after, first.second.c_str(), whole(first.first));
    }
    if (opt_.run_for > 0 && !script_.empty() && opt_.events_after + script_until_ > opt_.run_for)
        say("--run-for %g s ends before the script's last event has had its bound, %.0f s after all are connected\n",
            opt_.run_for, whole(opt_.events_after + script_until_));
    if (!network) {
        if (opt_.fault_every < 0) opt_.fault_every = 60;
        if (opt_.fault_for < 0) opt_.fault_for = 30;
        if (opt_.event_drain < 0) opt_.event_drain = 0;
        return;
    }
    // The bound of the events the scenario draws, on the models whose reports can show them.
    const bool leaves = s == "onu-churn";
    const auto bound = longest(timing_, ids_, [&](const vold::ModelTiming& t) { return leaves ? t.bound_leave : t.bound; }, onus);
    if (bound.second.empty()) {
        say("%s: no appliance of this fleet sends ONU reports, so none of its events can reach a server\n", s.c_str());
    } else if (opt_.event_drain < 0) {
        opt_.event_drain = whole(bound.first);
    } else if (opt_.run_for > 0 && opt_.event_drain < bound.first) {
        say("--event-drain %g s is below the bound of %s (%.0f s%s): the last events may never be shown\n",
            opt_.event_drain, bound.second.c_str(), whole(bound.first), leaves ? " for an ONU that leaves" : "");
    }
    if (opt_.event_drain < 0) opt_.event_drain = 0;
    size_t dark = 0;
    for (const auto& t : timing_) dark += !t.onu_reports;
    if (s == "onu-churn") {
        if (dark)
            say("onu-churn: the events are drawn on the %zu appliances whose ONU reports can show them (%zu send "
                "none), and no renames where the reports carry no names\n", timing_.size() - dark, dark);
        return;
    }
    if (opt_.fault_for < 0) {
        opt_.fault_for = whole(bound.first);
    } else if (opt_.fault_for < bound.first) {
        say("--fault-for %g s is below the bound of %s (%.0f s): a cut may be restored before any report shows it\n",
            opt_.fault_for, bound.second.c_str(), whole(bound.first));
    }
    if (opt_.fault_every < 0) opt_.fault_every = opt_.fault_for + whole(bound.first);
    if (dark)
        say("%s: only appliances whose ONU reports can show it are cut (%zu of the %zu send none)\n", s.c_str(), dark,
            timing_.size());
}

bool Fleet::load_script(const std::vector<Identity>& ids, const std::vector<std::string>& models) {
    // A script of a few thousand lines is a long alarm test.
    constexpr size_t kScriptBytes = size_t{8} << 20;
    std::string text, why;
    if (!sim::read_input(opt_.events, text, kScriptBytes, why)) {
        std::fprintf(stderr, "appliance_fleet: cannot read the event script %s: %s\n", opt_.events.c_str(), why.c_str());
        return false;
    }
    std::vector<std::string> errors;
    const std::vector<ScriptLine> lines = parse_fleet_script(text, errors);
    Plan plan = plan_script(lines, ids, models, opt_.model.empty());
    errors.insert(errors.end(), plan.errors.begin(), plan.errors.end());
    // In the order of the file ("line N: ..."; an appliance's unreadable model first).
    std::stable_sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
    });
    if (errors.empty() && lines.empty()) errors.push_back("no event in it");
    constexpr size_t kShown = 20;
    for (size_t k = 0; k < errors.size() && k < kShown; ++k)
        std::fprintf(stderr, "appliance_fleet: %s: %s\n", opt_.events.c_str(), errors[k].c_str());
    if (errors.size() > kShown) std::fprintf(stderr, "appliance_fleet: %s: %zu more\n", opt_.events.c_str(), errors.size() - kShown);
    if (!errors.empty()) return false;
    if (plan.unseen)
        say("%s: %zu of its %zu events cannot be shown by any report (%s)\n", opt_.events.c_str(), plan.unseen,
            plan.events.size(), plan.unseen_example.c_str());
    script_ = std::move(plan.events);
    script_until_ = plan.until;
    return true;
}

void Fleet::script_step(double t) {
    while (script_next_ < script_.size() && t >= network_from_ + script_[script_next_].at) {
        const PlannedEvent& p = script_[script_next_++];
        vold_command(apps_[p.appliance], "script " + vold::event_text(p.e));
        script_sent_at_ = t;
    }
}

// Every event sent and, with the fleet's own console, every one matched to a report (or known
// never to be); else every bound gone by.
bool Fleet::script_over(double t) const {
    if (network_from_ < 0 || script_next_ < script_.size()) return false;
    if (t >= network_from_ + script_until_) return true;
    if (console_ <= 0 || !opt_.event_report || !stats_.valid || stats_.events.empty() || t - script_sent_at_ < 1)
        return false;
    const EventFigures& all = stats_.events.back();
    return all.pending == 0 && all.count >= events_applied_;
}

void Fleet::alarm_verdict() {
    if (script_.empty() || console_ < 0 || !opt_.event_report || !opt_.server.empty()) return;
    // The console's log once it has ended: a line per event as it was decided, and one per event
    // never shown at the end.
    FileTail log(dir_ + "/console.log");
    size_t within = 0, late = 0, never = 0, unseen = 0, unknown = 0;
    for (const std::string& line : log.lines()) {
        if (line.find(" event never_shown ") != std::string::npos) ++never;
        else if (line.find(" event not_visible ") != std::string::npos) ++unseen;
        else if (line.find(" event shown ") == std::string::npos) continue;
        else if (line.find(" within_bound=yes") != std::string::npos) ++within;
        else if (line.find(" within_bound=no") != std::string::npos) ++late;
        else ++unknown;
    }
    std::fprintf(stderr, "appliance_fleet: alarm test: %zu events shown within their bound, %zu past it, %zu never shown, "
                         "%zu that no report can show%s\n", within, late, never, unseen,
                 unknown ? (", " + std::to_string(unknown) + " without a known bound").c_str() : "");
    if (late || never) verdict_status_ = 1;
}

}  // namespace fleet
