// The fleet's event script (--events) and the targets of its control commands: the virtual OLT's
// script lines with a target in front, "at SECONDS [@TARGET] EVENT", where TARGET names one
// appliance by its number (@17) or device MAC (@00:1c:3d:80:00:11), a run of numbers (@1-50),
// every appliance of a model of the profile (@model:RY9000) or all of them (@all, as when no
// target is given). Each line becomes
// the events of every appliance it names, with the ONU MACs stamped as the appliance's model is;
// the events of each appliance are then played against its model before anything starts, so that
// a line the virtual OLT would refuse when its time comes is said at once, with its number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/fleet/profile.h"
#include "sim/vold/timing.h"
#include "sim/vold/events.h"

namespace fleet {

struct Target {
    enum Kind { all, number, mac, model } kind = all;
    unsigned index = 0, last = 0;   // number: from index to last
    std::array<uint8_t, 6> device{};  // mac
    std::string model_name;         // model
};
// "@all", "@17", "@1-50", "@00:1c:3d:80:00:11", "@model:RY9000"; false with the reason.
bool parse_target(const std::string& word, Target& out, std::string& error);

// The appliances a target names, as positions in `fleet`; false with the reason when it names
// none, or a number that is not in the fleet.
bool resolve(const Target& t, const std::vector<Identity>& fleet, std::vector<size_t>& out, std::string& error);

// An ONU MAC as the fleet's stamped models carry it for appliance `index`: its second and third
// bytes are the appliance's number. Stamping a stamped MAC changes nothing.
std::array<uint8_t, 6> stamp_onu_mac(std::array<uint8_t, 6> mac, unsigned index);

struct ScriptLine {
    int line = 0;  // in the file
    double at = 0;  // seconds after the network's events begin
    Target target;
    vold::event e;
};
// Reads a script ('#' comment lines and blank lines skipped); every bad line goes into `errors`
// as "line N: why".
std::vector<ScriptLine> parse_fleet_script(const std::string& text, std::vector<std::string>& errors);

// One event for one appliance.
struct PlannedEvent {
    double at = 0;
    size_t appliance = 0;  // position in the fleet
    vold::event e;
    int line = 0;
};

struct Plan {
    std::vector<PlannedEvent> events;  // in time order, equal times in the order of the file
    std::vector<std::string> errors;   // "line N: ..." for each line that cannot be carried out
    size_t unseen = 0;                 // events that no report of their appliance's product can show
    std::string unseen_example;        // one of them, with the reason
    double until = 0;                  // seconds after the network's events begin by which every
                                       // event's bound has gone by
};
// Expands the lines for the fleet (`stamp`: the fleet stamps its models' ONU MACs) and plays each
// appliance's events against its model (the model texts, by position).
Plan plan_script(const std::vector<ScriptLine>& lines, const std::vector<Identity>& fleet,
                 const std::vector<std::string>& models, bool stamp);

}  // namespace fleet
