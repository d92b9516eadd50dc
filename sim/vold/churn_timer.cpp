/*
 * Turns an event rate into due times and generates one event for each that has passed. set_rate
 * places the first due time, and fire works through them until the next lies after now. Times
 * count from log.start_ms(), so the log must be started first and now must not precede it.
 */
#include "sim/vold/churn_timer.h"

#include "sim/vold/timing.h"

namespace vold {

void churn_timer::set_rate(double rate, uint64_t now, const event_log& log) {
    rate_ = rate;
    if (rate <= 0) {
        next_ms_ = UINT64_MAX;
        return;
    }
    at_ = static_cast<double>(now - log.start_ms()) / 1000.0 + generator_.gap(rate);
    next_ms_ = log.start_ms() + static_cast<uint64_t>(at_ * 1000);
}

void churn_timer::fire(uint64_t now, std::vector<endpoint>& eps, event_log& log) {
    if (!known_) {
        known_ = true;
        for (size_t i = 0; i < eps.size(); ++i) {
            const ModelTiming t = model_timing(eps[i].device->state());
            if (!shown_only_ || t.onu_reports) drawn_.push_back(i);
            names_.push_back(!shown_only_ || t.onu_names);
        }
    }
    while (next_ms_ <= now) {
        // With nothing to draw from, the time below still advances, or the loop would not end.
        if (!drawn_.empty()) {
            const size_t i = drawn_[drawn_.size() == 1 ? 0 : generator_.below(drawn_.size())];
            event e;
            if (generator_.pick(eps[i].device->state(), e, names_[i])) log.apply(eps[i], e, "churn");
        }
        at_ += generator_.gap(rate_);
        next_ms_ = log.start_ms() + static_cast<uint64_t>(at_ * 1000);
    }
}

}  // namespace vold
