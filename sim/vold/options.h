// The virtual OLT's command line: what it serves (one model, or a fleet's list), the reply
// switches every appliance starts with, and where its events come from and go. Parsed once by
// main(); the parts read the result.
#pragma once

#include <cstdio>
#include <string>

#include "sim/vold/events.h"

namespace vold {

// How one appliance's daemon answers; the same words change them at run time (control.h).
struct switches {
    bool silent = false;
    bool foreign = false;
    bool empty = false;
    int late_ms = 0;
    int mismatch = 0;  // mismatching replies sent before each real one
};

struct options {
    std::string model_path, serve_path;
    bool quiet = false;  // only what went wrong, and control confirmations
    int reboot_polls = 3;
    int dying_polls = 1;
    switches sw;
    std::string events_path, event_log_path;
    double churn_rate = 0;
    unsigned long long seed = 1;
    unsigned churn_kinds = churn_all;
    unsigned long long seq_first = 1, seq_step = 1;
    bool help = false;
};

// False on a bad command line (the caller prints the usage and ends with status 2).
bool parse_options(int argc, char** argv, options& out);
void usage(std::FILE* to);

// Whole decimal numbers 0 to 1000000, as the switches take them.
bool to_int(const char* s, int& out);
// Events per second, 0 to 100000.
bool to_rate(const char* s, double& out);

}  // namespace vold
