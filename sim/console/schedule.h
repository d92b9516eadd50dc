// The agent's report schedule and poll pacing for one device model, in the agent's own seconds
// (docs/protocol.md, sections 5 and 6): which slots and PONs its reports walk, how long a cycle
// and a poll pass take, and from these how long after a change of the model a report may still
// show the old value. Pure functions of a model; used by the report oracle (expected.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/vold/model.h"

namespace console {

// Which reports a product code sends and how, as the agent's report schedule gives them.
struct Product {
    uint8_t device_type = 0;
    size_t slot_blocks = 0;    // slot blocks filled in 0xA001
    bool base_info = false;    // 0xA003 carries the system fields
    bool per_pon = false;      // 0xA004, 0xA005, 0xA009
    bool onus = false;         // 0xA002, 0xA006
    bool onu_names = false;    // the ONU names are read (else the MAC text is shown)
    bool chassis = false;      // every slot reported, not slot 1 alone
};
Product product_of(const std::string& product_code);

// The agent fetches the ONU tables of PON indexes 0 to 4 only (its request refuses higher ones),
// while its reports walk up to 8 PONs of a slot.
constexpr unsigned kFetchedPons = 5;
constexpr unsigned kWalkedPons = vold::kPons;
// Slots whose PONs the per-PON and ONU reports walk.
inline unsigned pon_slots(const Product& p) { return p.per_pon ? (p.chassis ? vold::kSlots : 1) : 0; }

// Seconds of the agent's schedule for one model.
struct Timing {
    double onu_step = 0;  // one 0xA002 or 0xA006 step: 0.2 s per PON walked, 0.02 s per ONU
    double cycle = 0;     // a report cycle with the rarer statistics in it (the worst one)
    double poll = 0;      // the longest time from a change in the local daemon to the poll pass that reads it
};
Timing timing_of(const vold::model& m);

// How long after a change of the model a report may still show the old value: the poll pass
// that reads it, with a tenth on top and 2 s for the requests' and frames' own time.
double stale_window_s(const vold::model& m);

}  // namespace console
