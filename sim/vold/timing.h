// What the agent's report schedule makes of a device model (docs/protocol.md, sections 5 and 6):
// the length of its report cycle and of its poll pass, and so the bound on the time from a network
// event to the first report that shows it, and what no report of its product can show. The fleet
// takes its defaults from these, the generator its choices, the console its bounds. Pure
// functions of the model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/vold/events.h"
#include "sim/vold/model.h"

namespace vold {

struct ModelTiming {
    bool onu_reports = false;  // 0xA002 and 0xA006 are sent (RY9000, RY6200)
    bool onu_names = false;    // and carry the ONU's name, not its MAC text (RY9000)
    bool all_slots = false;    // 0xA001 fills every slot block, not slot 1's alone (RY9000)
    double cycle = 0;          // seconds of a cycle without the statistics steps
    double cycle_worst = 0;    // with 0xA004 and 0xA005 in it
    double poll = 0;           // T_poll: a pass, with one wait for a whole ONU report step
    double bound = 0;          // B = T_poll + the worst cycle
    double bound_leave = 0;    // an ONU that leaves: a whole cycle more
    // The first cycle's device reports come before the first poll and are skipped, so a server
    // has seen the whole device once two cycles have gone by.
    double first_whole_cycle() const { return 2 * cycle; }
    double bound_for(event_kind k) const { return k == event_kind::onu_leave ? bound_leave : bound; }
};

ModelTiming model_timing(const model& m);

// The PONs (slot and PON, 0-based) whose fibre cut a report can show: on a product that sends ONU
// reports, of a card that is up, with an ONU online.
std::vector<std::pair<int, int>> shown_pons(const model& m);

// Why no report of this product can show the event whatever the model's state ("" when one can).
std::string hidden_by_product(const ModelTiming& t, const event& e);
// Why no report of this model can show the event, or "" when one can: the product, then the state
// of the model before the event (an ONU already down shows state 0 after a gasp as before it).
std::string unseen_reason(const ModelTiming& t, const model& before, const event& e);

}  // namespace vold
