// The load patterns run once every appliance is started: steady (nothing), blackout, churn, flap,
// daemon-faults. Each step is called from the main loop with the seconds since the start.
#include <cmath>
#include <cstdio>
#include <random>

#include "sim/fleet/runner.h"

namespace fleet {
namespace {

// Exponentially spaced events at `rate` per second.
double next_after(std::mt19937& rng, double rate) {
    std::exponential_distribution<double> d(rate > 0 ? rate : 1e-9);
    return d(rng);
}

// The virtual OLT's switch that starts or ends a fault of that kind.
const char* fault_line(const std::string& kind, bool on) {
    if (kind == "late") return on ? "late 3500" : "late 0";
    if (kind == "mismatch") return on ? "mismatch 5" : "mismatch 0";
    return on ? "silent on" : "silent off";
}

}  // namespace

void Fleet::scenario_step(double t) {
    const std::string& s = opt_.scenario;
    if (launched_ < apps_.size()) return;  // scenarios begin once every appliance is started
    if (s == "blackout") {
        if (next_event_ == 0) next_event_ = t + opt_.every;
        if (t >= next_event_) {
            // Power cut: every agent dies, and every one starts again in the same second.
            for (auto& a : apps_) kill_agent(a, false);
            for (auto& a : apps_) kill_agent(a, true);
            // The server's view at the moment of the cut, so the series shows the drop.
            read_stats();
            if (series_) std::fprintf(series_, "%.1f,%u\n", now_s() - start_, connected_);
            for (auto& a : apps_) start_agent(a);
            blackout_at_ = t;
            ++blackouts_;
            say("blackout at %.1f s: %zu agents started again\n", t, apps_.size());
            next_event_ = t + opt_.every;
        }
    } else if (s == "churn" || s == "flap") {
        const double rate = s == "churn" ? opt_.churn_rate : opt_.flap_rate;
        if (next_event_ == 0) next_event_ = t + next_after(rng_, rate);
        while (t >= next_event_) {
            Appliance& a = apps_[rng_() % apps_.size()];
            if (s == "churn") {
                kill_agent(a, true);
                start_agent(a);
            } else {
                auto it = stats_.agents.find(a.id.mac_text);
                if (it != stats_.agents.end() && it->second.open)
                    console_command(std::string("@").append(std::to_string(it->second.conn)).append(" reset"));  // RST, as a broken link
            }
            next_event_ += next_after(rng_, rate);
        }
    } else if (s == "daemon-faults") {
        if (next_event_ == 0) next_event_ = t + opt_.fault_every;
        for (auto& a : apps_) {
            if (a.fault_until > 0 && t >= a.fault_until) {
                vold_command(a, fault_line(opt_.fault_kind, false));
                a.fault_until = 0;
            }
        }
        if (t >= next_event_) {
            const size_t hit = static_cast<size_t>(std::ceil(opt_.fault_share * static_cast<double>(apps_.size())));
            for (size_t k = 0; k < hit; ++k) {
                Appliance& a = apps_[rng_() % apps_.size()];
                vold_command(a, fault_line(opt_.fault_kind, true));
                a.fault_until = t + opt_.fault_for;
            }
            next_event_ = t + opt_.fault_every;
        }
    }
}

}  // namespace fleet
