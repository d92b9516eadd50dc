// The run-time control input (standard input): one line each, a switch ("silent on",
// "late 500", ...), a network event (logged with source ctl, or script or scenario when that word
// comes first: a fleet's own), "churn RATE" or "quit", for every appliance or, with "@N " first,
// for the N-th of a fleet. Each line is confirmed or refused on standard output, a
// refused one shown with its bytes escaped.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "sim/vold/churn_timer.h"
#include "sim/vold/endpoint.h"
#include "sim/vold/event_log.h"

namespace vold {

// Longer than any line the input takes (an event with a 32-character name is about 100 bytes).
constexpr size_t kControlLineLimit = 1024;

// The lines of the control input as they arrive. A line longer than kControlLineLimit is
// refused with one line and skipped to its end, holding no more than the limit meanwhile.
class control_input {
public:
    // Reads what is there on `fd` and runs every whole line; false at the end of the input
    // (or a read error): nothing more comes.
    bool read_from(int fd, std::vector<endpoint>& eps, event_log& events, churn_timer& churn, bool& quit);

private:
    std::string pending_;
    bool skipping_ = false;  // the rest of a line refused for its length
};

// "silent=0 late_ms=0 mismatch=0 foreign=0 empty=0 tags=echo junk=none jitter_ms=0": the
// switches as a control line confirms them, and as the start shows them.
std::string switches_text(const switches& sw);

// One control line. False when it asks the program to end.
bool control(const std::string& line, std::vector<endpoint>& eps, event_log& events, churn_timer& churn);

}  // namespace vold
