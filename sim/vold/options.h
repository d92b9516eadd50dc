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
    // What the contract leaves free, varied (junk.h): junk in the fields named, the corrTag
    // answered 0 instead of echoed, each reply held back a random 0 to jitter_ms more.
    unsigned junk = 0;
    bool tags_zero = false;
    int jitter_ms = 0;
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
    unsigned long long junk_seed = 1;  // --seed unless --junk-seed is given
    unsigned churn_kinds = churn_all;
    bool churn_shown = false;  // the generator draws only what some report of the product can show
    unsigned long long seq_first = 1, seq_step = 1;
    bool help = false;
    bool version = false;
};

// False on a bad command line (the caller prints the usage and ends with status 2).
bool parse_options(int argc, char** argv, options& out);
void usage(std::FILE* to);

// Whole decimal numbers 0 to 1000000, as the switches take them.
bool to_int(const char* s, int& out);
// Events per second, 0 to 100000.
bool to_rate(const char* s, double& out);
// "echo" or "zero": the corrTag a reply carries.
bool parse_tags(const std::string& word, bool& zero);

}  // namespace vold
