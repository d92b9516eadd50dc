// The events applied to the appliances: each checked against its appliance's model, then
// numbered in the order applied, timed and written to the event log (one line each, as it
// happens) and shown on standard output; a refused one shown with its reason, unnumbered.
// Every source of events (control input, script, generator) goes through here. Single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/vold/endpoint.h"
#include "sim/vold/events.h"

namespace vold {

// Monotonic milliseconds, the clock of every timer of the program.
uint64_t now_ms();

class event_log {
public:
    event_log() = default;
    event_log(const event_log&) = delete;
    event_log& operator=(const event_log&) = delete;
    ~event_log();

    // Writes the log to `path` from now on: false (errno set) when it cannot be created.
    bool open(const std::string& path);
    // Numbers FIRST, FIRST + STEP, ... (unique across a fleet's processes), times from `start_ms`.
    void start(uint64_t start_ms, uint64_t first, uint64_t step);
    uint64_t start_ms() const { return start_ms_; }
    void set_quiet(bool quiet) { quiet_ = quiet; }

    // One event for one appliance: applied and logged, or refused with its reason.
    void apply(endpoint& ep, const event& e, const char* source);
    // An event's text for appliances first to last (exclusive).
    void apply_line(const std::string& text, std::vector<endpoint>& eps, size_t first, size_t last,
                    const char* source);

private:
    std::FILE* file_ = nullptr;
    uint64_t seq_ = 0;   // the last number given
    uint64_t step_ = 1;
    uint64_t start_ms_ = 0;
    bool quiet_ = false;
};

}  // namespace vold
