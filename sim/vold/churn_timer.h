// The generator's events (--churn) in time: a Poisson stream at the rate in force, which
// "churn RATE" changes at run time, each event due handed to the event log. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/vold/event_log.h"
#include "sim/vold/events.h"

namespace vold {

class churn_timer {
public:
    // `shown_only`: events only where some report of the appliance's product can show them (a
    // product that sends ONU reports; no rename where they carry no ONU names).
    churn_timer(uint64_t seed, unsigned kinds, bool shown_only = false) : generator_(seed, kinds), shown_only_(shown_only) {}

    // A new rate from `now` on (0 stops it); the next event a Poisson gap away.
    void set_rate(double rate, uint64_t now, const event_log& log);
    uint64_t due_ms() const { return next_ms_; }
    // Every event due by `now`, each on an appliance drawn at random.
    void fire(uint64_t now, std::vector<endpoint>& eps, event_log& log);

private:
    churn generator_;
    bool shown_only_;
    // With shown_only_: the appliances drawn from, and whether each one's reports carry names
    // (products do not change, so both are worked out at the first event).
    std::vector<size_t> drawn_;
    std::vector<bool> names_;
    bool known_ = false;
    double rate_ = 0;
    double at_ = 0;  // seconds after the start of the next event, exact so the stream does not drift
    uint64_t next_ms_ = UINT64_MAX;
};

}  // namespace vold
