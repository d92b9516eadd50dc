/*
 * Computes report and poll times from a model by adding up fixed pauses per slot, PON and ONU, and
 * decides from the same product rules which events a report can show. model_timing comes first:
 * its product flags steer shown_pons, hidden_by_product and unseen_reason. Slots and PONs count
 * from 0 here, while the messages count slots from 1.
 */
#include "sim/vold/timing.h"

#include <algorithm>

namespace vold {
namespace {

// The agent's pacing: 200 ms after a slot request and after each per-PON frame, 400 ms after an
// ONU table, 20 ms after an ONU frame, six 1 s sleeps between passes, 11 s of pauses per cycle.
constexpr double kPassPause = 6, kSlotRequest = 0.2, kOnuTable = 0.4, kPonFrame = 0.2, kOnuFrame = 0.02;
constexpr double kCyclePauses = 11;

// A card that is down still counts its PONs; only an empty slot counts none. The cap keeps the PON
// index within kPons.
unsigned walked(const card& c) {
    return c.status == card_empty ? 0u : std::min<unsigned>(c.pons, kPons);
}

// One ONU report step over PONs 1..pons[s] of each slot s.
double onu_step(const model& m, int slots, unsigned (*pons_of)(const model&, int)) {
    double t = 0;
    for (int s = 0; s < slots; ++s) {
        const unsigned k = pons_of(m, s);
        t += kPonFrame * k;
        // For two PONs with 64 and 10 ONUs the step takes 2 * 0.2 + 74 * 0.02 = 1.88 s.
        for (unsigned p = 0; p < k; ++p) t += kOnuFrame * static_cast<double>(m.cards[s].onus[p].size());
    }
    return t;
}

// Both tests compare positions in event_kind, so the order of its values matters: the ONU kinds up
// to onu_rename first, the card kinds from card_fail to the end.
bool is_onu(event_kind k) { return k <= event_kind::onu_rename; }
bool is_card(event_kind k) { return k >= event_kind::card_fail; }

// The result points into the card, so it holds only as long as the card's ONU lists are not
// changed.
const onu* find_onu(const card& c, int pon, const std::array<uint8_t, 6>& mac) {
    for (const onu& o : c.onus[pon])
        if (o.mac == mac) return &o;
    return nullptr;
}

}  // namespace

ModelTiming model_timing(const model& m) {
    ModelTiming t;
    const bool chassis = m.product_code == "RY9000";
    const bool board = m.product_code == "RY6200";
    t.onu_reports = chassis || board;
    t.onu_names = chassis;
    t.all_slots = chassis;
    const int slots = chassis ? kSlots : 1;
    // These stay 0 for a product without ONU reports, whose cycle is then the fixed pauses alone.
    double per_pon = 0, a002 = 0, a006 = 0;
    unsigned fetched = 0;
    if (t.onu_reports) {
        for (int s = 0; s < slots; ++s) {
            per_pon += kPonFrame * walked(m.cards[s]);
            fetched += walked(m.cards[s]);
        }
        // 0xA002 walks each slot's own PONs (the RY6200 always two), 0xA006 in every slot the
        // PON count of slot 1.
        a002 = chassis ? onu_step(m, slots, [](const model& x, int s) { return walked(x.cards[s]); })
                       : onu_step(m, 1, [](const model&, int) { return 2u; });
        a006 = onu_step(m, slots, [](const model& x, int) { return walked(x.cards[0]); });
    }
    t.cycle = kCyclePauses + a002 + a006 + per_pon;
    // Two more per-PON steps. An RY6200 with two PONs and no ONUs has per_pon, a002 and a006 at
    // 0.4 s each, so its cycle is 11.8 s and its worst cycle 12.6 s.
    t.cycle_worst = t.cycle + 2 * per_pon;
    // Each of the kSlots slots is asked whatever the product, but ONU tables are counted only for
    // the PONs in `fetched`.
    t.poll = kPassPause + kSlots * kSlotRequest + kOnuTable * fetched + std::max(a002, a006);
    t.bound = t.poll + t.cycle_worst;
    t.bound_leave = t.bound + t.cycle_worst;
    return t;
}

std::vector<std::pair<int, int>> shown_pons(const model& m) {
    std::vector<std::pair<int, int>> out;
    const ModelTiming t = model_timing(m);
    if (!t.onu_reports) return out;
    for (int s = 0; s < (t.all_slots ? kSlots : 1); ++s) {
        const card& c = m.cards[s];
        if (c.status != card_up) continue;
        for (int p = 0; p < static_cast<int>(walked(c)); ++p)
            if (std::any_of(c.onus[p].begin(), c.onus[p].end(), [](const onu& o) { return o.state == onu_state::online; }))
                out.emplace_back(s, p);
    }
    return out;
}

std::string hidden_by_product(const ModelTiming& t, const event& e) {
    // Card events are settled before the ONU tests, since they do not depend on ONU reports.
    if (is_card(e.kind)) return e.slot > 0 && !t.all_slots ? "this product reports slot 1 only" : "";
    if (!t.onu_reports) return "this product sends no ONU reports";
    if (e.kind == event_kind::onu_rename && !t.onu_names) return "this product's reports carry no ONU names";
    return "";
}

std::string unseen_reason(const ModelTiming& t, const model& before, const event& e) {
    // For a card event the product alone decides, and the state of the model is not looked at. For
    // the others e.slot and e.pon index the model directly and must be in range.
    if (std::string why = hidden_by_product(t, e); !why.empty() || is_card(e.kind)) return why;
    const card& c = before.cards[e.slot];
    if (c.status != card_up) return "its card is not up: no report shows its ONUs";
    if (e.kind == event_kind::pon_cut || e.kind == event_kind::pon_restore) {
        const bool cut = e.kind == event_kind::pon_cut;
        // A cut shows if it takes down an ONU that is online now; a restore shows if an ONU was
        // online before the cut.
        for (const onu& o : c.onus[e.pon])
            if ((cut ? o.state : o.before_cut) == onu_state::online) return "";
        return cut ? "no ONU of the PON is up" : "the cut took no ONU down";
    }
    if (!is_onu(e.kind) || e.kind == event_kind::onu_join || e.kind == event_kind::onu_leave ||
        e.kind == event_kind::onu_rename)
        return "";
    // Offline, dying and rejected all show state 0.
    const onu* o = find_onu(c, e.pon, e.mac);
    // A gasp of an ONU already offline compares false with false and is unseen; bringing a dying
    // one online compares false with true and shows. An ONU that is not found gives no reason.
    const bool up_before = o && o->state == onu_state::online;
    const bool up_after = e.kind == event_kind::onu_online;
    return o && up_before == up_after ? "the reports show the same state before and after" : "";
}

}  // namespace vold
