// The run-time control input (standard input): one line each, a switch ("silent on",
// "late 500", ...), a network event, "churn RATE" or "quit", for every appliance or, with "@N "
// first, for the N-th of a fleet. Each line is confirmed or refused on standard output.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "sim/vold/churn_timer.h"
#include "sim/vold/endpoint.h"
#include "sim/vold/event_log.h"

namespace vold {

// The lines of the control input as they arrive.
class control_input {
public:
    // Reads what is there on `fd` and runs every whole line; false at the end of the input
    // (or a read error): nothing more comes.
    bool read_from(int fd, std::vector<endpoint>& eps, event_log& events, churn_timer& churn, bool& quit);

private:
    std::string pending_;
};

// One control line. False when it asks the program to end.
bool control(const std::string& line, std::vector<endpoint>& eps, event_log& events, churn_timer& churn);

}  // namespace vold
