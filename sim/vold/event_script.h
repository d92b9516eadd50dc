// The event script (--events): read once at the start, each line's event handed to the event
// log at its seconds after the start, for every appliance or the one its "@N" names.
// Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/vold/event_log.h"
#include "sim/vold/events.h"

namespace vold {

class event_script {
public:
    // The script file read and checked against the appliances: 0, or the exit status (1: it
    // cannot be read, 2: a bad line or an @N beyond them) after a line on standard error.
    int load(const std::string& path);
    int check_targets(const std::string& path, size_t appliances) const;
    // Each appliance's events played against its model before anything starts: every line that
    // would be refused when its time comes (an ONU the model does not have, a second offline of
    // one ONU) is said with its number, and the status is 2; else 0.
    int check_models(const std::string& path, const std::vector<endpoint>& eps, int dying_polls) const;
    uint64_t due_ms(const event_log& log) const;
    void fire(uint64_t now, std::vector<endpoint>& eps, event_log& log);

private:
    std::vector<scripted_event> lines_;
    size_t next_ = 0;
};

}  // namespace vold
