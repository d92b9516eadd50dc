#include "sim/vold/churn_timer.h"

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
    while (next_ms_ <= now) {
        endpoint& ep = eps[eps.size() == 1 ? 0 : generator_.below(eps.size())];
        event e;
        if (generator_.pick(ep.device->state(), e)) log.apply(ep, e, "churn");
        at_ += generator_.gap(rate_);
        next_ms_ = log.start_ms() + static_cast<uint64_t>(at_ * 1000);
    }
}

}  // namespace vold
