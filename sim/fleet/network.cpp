// The network's scenarios, run by the virtual OLTs' events: onu-churn (ONU events at a rate
// fleet-wide, drawn by the virtual OLTs' seeded generators), fiber-cut (a share of the fleet's
// PONs cut at once, restored later), power-outage (a share of the appliances lose every ONU at
// once, as in a district's power cut: every PON dark, every ONU's dying gasp). The virtual OLTs
// log each event; at the end their logs are merged by time into the fleet folder's events.log.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/fleet/runner.h"
#include "sim/read_input.h"
#include "sim/vold/model.h"

namespace fleet {

bool network_scenario(const std::string& s) { return s == "onu-churn" || s == "fiber-cut" || s == "power-outage"; }

void Fleet::network_step(double t) {
    const std::string& s = opt_.scenario;
    const bool scenario = network_scenario(s);
    if (!scenario && script_.empty()) return;
    // Events begin once every agent has connected and its server has seen a whole report cycle
    // (--events-after), so that what is measured is the network's delay, not the start-up's.
    if (network_from_ < 0) {
        if (launched_ < apps_.size() || connected_ < apps_.size()) return;
        network_from_ = t + opt_.events_after;
        say("network events from %.1f s (seed %llu)\n", network_from_, static_cast<unsigned long long>(seed_));
    }
    if (t < network_from_) return;
    script_step(t);
    if (!scenario) return;
    // The last --event-drain seconds (or all after --events-for) bring no new event, so that
    // every one has time to be shown.
    const bool draining = (opt_.run_for > 0 && t >= opt_.run_for - opt_.event_drain) ||
                          (opt_.events_for > 0 && t >= network_from_ + opt_.events_for);
    if (draining && !drained_) {
        drained_ = true;
        for (auto& g : groups_)
            if (g.ctl >= 0) (void)!write(g.ctl, "churn 0\n", 8);
        for (auto& a : apps_)
            if (!a.cut.empty()) a.fault_until = t;  // restored below, now
        say("no new network events from %.1f s\n", t);
    }
    if (s == "onu-churn") {
        if (churn_started_ || drained_) return;
        churn_started_ = true;
        control_churn(opt_.event_rate);
        return;
    }
    // fiber-cut and power-outage: cut now, restore after --fault-for, again every --fault-every.
    for (auto& a : apps_) {
        if (a.fault_until > 0 && t >= a.fault_until) {
            for (const auto& [slot, pon] : a.cut) vold_command(a, "scenario pon restore " + std::to_string(slot + 1) + "/" + std::to_string(pon + 1));
            a.cut.clear();
            a.fault_until = 0;
            a.restored_at = t;
        }
    }
    if (next_event_ == 0) next_event_ = t;
    if (t < next_event_ || drained_) return;
    // A cut that would be restored early by the drain, before its --fault-for, is not begun.
    if (opt_.run_for > 0 && t + opt_.fault_for > opt_.run_for - opt_.event_drain) return;
    next_event_ = t + opt_.fault_every;
    std::vector<Appliance*> dark;  // hit now (an appliance once per PON it loses)
    // Only where a report can show the cut (a.pons), and not again before the last restore can
    // have been shown.
    auto ready = [&](size_t i) { return apps_[i].cut.empty() && t - apps_[i].restored_at >= timing_[i].bound; };
    if (s == "fiber-cut") {
        std::vector<std::pair<size_t, size_t>> all;  // appliance, PON index in its list
        size_t shown = 0;  // PONs whose cut a report can show
        for (size_t i = 0; i < apps_.size(); ++i) {
            shown += apps_[i].pons.size();
            if (ready(i))
                for (size_t k = 0; k < apps_[i].pons.size(); ++k) all.emplace_back(i, k);
        }
        std::shuffle(all.begin(), all.end(), rng_);
        const size_t hit = std::min(all.size(), static_cast<size_t>(std::ceil(opt_.fault_share * static_cast<double>(shown))));
        for (size_t k = 0; k < hit; ++k) {
            Appliance& a = apps_[all[k].first];
            a.cut.push_back(a.pons[all[k].second]);
            a.fault_until = t + opt_.fault_for;
            dark.push_back(&a);
        }
        say("fiber cut at %.1f s: %zu PONs dark for %.0f s\n", t, hit, opt_.fault_for);
    } else {
        std::vector<size_t> order;
        size_t shown = 0;  // appliances whose outage a report can show
        for (size_t i = 0; i < apps_.size(); ++i) {
            shown += !apps_[i].pons.empty();
            if (ready(i) && !apps_[i].pons.empty()) order.push_back(i);
        }
        std::shuffle(order.begin(), order.end(), rng_);
        const size_t hit = std::min(order.size(), static_cast<size_t>(std::ceil(opt_.fault_share * static_cast<double>(shown))));
        for (size_t k = 0; k < hit; ++k) {
            Appliance& a = apps_[order[k]];
            a.cut = a.pons;
            a.fault_until = t + opt_.fault_for;
            dark.push_back(&a);
        }
        say("power outage at %.1f s: %zu appliances lose every ONU for %.0f s\n", t, hit, opt_.fault_for);
    }
    std::sort(dark.begin(), dark.end());
    dark.erase(std::unique(dark.begin(), dark.end()), dark.end());
    for (Appliance* a : dark)
        for (const auto& [slot, pon] : a->cut) vold_command(*a, "scenario pon cut " + std::to_string(slot + 1) + "/" + std::to_string(pon + 1));
}

// events-1.log, events-2.log, ... in one, by time: the expected list for the server.
void Fleet::merge_event_logs() const {
    std::vector<std::pair<double, std::string>> lines;
    // The virtual OLTs still run, and a log is only ever the events of the run: a bound far
    // above that keeps a file that grows without end from taking the memory.
    constexpr size_t kLogBytes = size_t{256} << 20;
    for (size_t g = 0; g < groups_.size(); ++g) {
        const std::string path = dir_ + "/events-" + std::to_string(g + 1) + ".log";
        std::string text, why;
        if (!sim::read_input(path, text, kLogBytes, why)) {
            std::fprintf(stderr, "appliance_fleet: %s is not merged: %s\n", path.c_str(), why.c_str());
            continue;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            unsigned long long seq;
            double at;
            if (f >> seq >> at) lines.emplace_back(at, line);
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::ofstream out(dir_ + "/events.log");
    for (const auto& [at, line] : lines) out << line << "\n";
}

}  // namespace fleet
