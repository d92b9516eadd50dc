// What an event can show the server, and what a report will show once it does: decided from the
// network (the device's model as the events before it left it, and after this one) when the
// console has the model, otherwise from what the device's reports showed so far and the events
// since. See event_follow.h.
#include <algorithm>

#include "sim/console/event_follow.h"
#include "sim/console/schedule.h"

namespace console {

namespace {

using vold::event_kind;
using State = FollowedEvent::State;

void hide(FollowedEvent& f, std::string why) {
    f.state = State::not_visible;
    f.why = std::move(why);
}

int flag_of(const vold::onu& o) { return o.state == vold::onu_state::online ? 1 : 0; }

// What 0xA001 shows of a slot: a pulled card reads as empty.
int shown_status(const vold::card& c) { return c.removed ? 0 : c.status; }

const vold::onu* find_onu(const vold::model& m, int slot, int pon, const Mac& mac) {
    const auto& list = m.cards[static_cast<size_t>(slot)].onus[static_cast<size_t>(pon)];
    auto it = std::find_if(list.begin(), list.end(), [&](const vold::onu& o) { return o.mac == mac; });
    return it == list.end() ? nullptr : &*it;
}

// Why the reports list no ONU of that PON ("" when they do): the agent walks only the reported
// slots' PONs, fetches tables only for the first five, and a card that is not up lists none.
std::string unlisted(const Product& p, const vold::model& m, int slot, int pon) {
    const vold::card& c = m.cards[static_cast<size_t>(slot)];
    if (static_cast<unsigned>(slot) >= pon_slots(p)) return "this product reports slot 1 only";
    if (c.removed || c.status != vold::card_up) return "the card is not up: no report shows its ONUs";
    if (pon >= std::min<int>(c.pons, kWalkedPons)) return "no report walks that PON";
    if (static_cast<unsigned>(pon) >= kFetchedPons) return "the agent fetches no ONU table of that PON";
    return "";
}

// The state flag an ONU event leaves in the reports (1 online; 0 offline, dying, rejected), or -1
// for the events that are not about the flag.
int flag_after(event_kind k) {
    switch (k) {
    case event_kind::onu_offline:
    case event_kind::onu_dying:
    case event_kind::onu_rejected: return 0;
    case event_kind::onu_online: return 1;
    default: return -1;
    }
}

// Why no report of this device type can show the event ("" when one can). Device types of 0xA001:
// 1 the chassis (names, all slots), 2 the single board with ONU reports but no names, others no
// ONU reports and slot 1 only.
std::string hidden_on(uint8_t type, const FollowedEvent& f) {
    if (f.about_card()) return type != 1 && f.e.slot > 0 ? "this product reports slot 1 only" : "";
    if (type != 1 && type != 2) return "this product sends no ONU reports";
    if (f.e.kind == event_kind::onu_rename && type != 1) return "this product's reports carry no ONU names";
    return "";
}

}  // namespace

void EventFollower::judge_by_network(Device&, FollowedEvent& f, const vold::model& before, const vold::model& after) {
    const Product p = product_of(after.product_code);
    const vold::event& e = f.e;
    if (f.about_card()) {
        if (static_cast<size_t>(e.slot) >= p.slot_blocks) return hide(f, "this product reports slot 1 only");
        f.before = shown_status(before.cards[static_cast<size_t>(e.slot)]);
        f.want = shown_status(after.cards[static_cast<size_t>(e.slot)]);
        if (f.before == f.want) hide(f, "the slot shows that status before and after");
        return;
    }
    if (!p.onus) return hide(f, "this product sends no ONU reports");
    if (e.kind == event_kind::onu_rename && !p.onu_names) return hide(f, "this product's reports carry no ONU names");
    // A leave is shown by the ONU's absence, which needs it listed before; the rest by what the
    // reports list after.
    const std::string why = unlisted(p, e.kind == event_kind::onu_leave ? before : after, e.slot, e.pon);
    if (!why.empty()) return hide(f, why);
    if (f.about_pon()) {
        f.want = e.kind == event_kind::pon_cut ? 0 : 1;
        f.before = 1 - f.want;
        for (const vold::onu& o : after.cards[static_cast<size_t>(e.slot)].onus[static_cast<size_t>(e.pon)])
            if (const vold::onu* was = find_onu(before, e.slot, e.pon, o.mac); was && flag_of(*was) == f.before && flag_of(o) == f.want)
                f.waiting.insert(o.mac);
        if (f.waiting.empty()) hide(f, e.kind == event_kind::pon_cut ? "no ONU of the PON was up" : "the restore brought no ONU of the PON up");
        return;
    }
    if (e.kind == event_kind::onu_join || e.kind == event_kind::onu_leave) {
        f.want = e.kind == event_kind::onu_join;
        f.before = !f.want;
        return;
    }
    if (e.kind == event_kind::onu_rename) return;
    const vold::onu* was = find_onu(before, e.slot, e.pon, e.mac);
    const vold::onu* now = find_onu(after, e.slot, e.pon, e.mac);
    if (!was || !now) return hide(f, "no such ONU");
    f.before = flag_of(*was);
    f.want = flag_of(*now);
    if (f.before == f.want) hide(f, "the reports show state " + std::to_string(f.want) + " before and after");
}

void EventFollower::judge_by_reports(Device& dev, FollowedEvent& f) {
    const vold::event& e = f.e;
    auto flag_now = [&](const Mac& m) {
        auto i = dev.implied_flag.find(m);
        if (i != dev.implied_flag.end()) return i->second;
        const OnuSeen* s = dev.onus.find(m);
        return s ? static_cast<int>(s->flag) : -2;
    };
    const int flag = flag_after(e.kind);
    if (dev.typed && !hidden_on(dev.device_type, f).empty()) {
        hide(f, hidden_on(dev.device_type, f));
    } else if (flag >= 0) {
        f.want = flag;
        f.before = flag_now(e.mac);
        if (f.before == flag) hide(f, "the reports show state " + std::to_string(flag) + " before and after");
        dev.implied_flag[e.mac] = flag;
    } else if (e.kind == event_kind::onu_join || e.kind == event_kind::onu_leave) {
        f.want = e.kind == event_kind::onu_join;
        f.before = !f.want;
        dev.implied_flag[e.mac] = f.want ? 1 : -1;
    } else if (f.about_pon() && !card_up(dev, e.slot)) {
        hide(f, "the card is not up: no report shows its ONUs");
    } else if (f.about_pon()) {
        const auto key = std::make_pair(e.slot, e.pon);
        f.want = e.kind == event_kind::pon_cut ? 0 : 1;
        f.before = 1 - f.want;
        if (e.kind == event_kind::pon_cut) {
            for (const auto& [mac, seen] : dev.onus)
                if (seen.slot == e.slot + 1 && seen.pon == e.pon + 1 && flag_now(mac) == 1) f.waiting.insert(mac);
            dev.cut_took[key] = f.waiting;
        } else {
            for (const Mac& m : dev.cut_took[key])
                if (flag_now(m) == 0) f.waiting.insert(m);
            dev.cut_took.erase(key);
        }
        for (const Mac& m : f.waiting) dev.implied_flag[m] = f.want;
        if (f.waiting.empty()) hide(f, e.kind == event_kind::pon_cut ? "no ONU of the PON was up" : "the cut took no ONU down");
    } else if (f.about_card()) {
        // Fail as the model says: any status but empty and up.
        f.want = e.kind == event_kind::card_fail ? FollowedEvent::kAnyFailed : e.kind == event_kind::card_remove ? 0 : 1;
        auto i = dev.implied_status.find(e.slot);
        f.before = i != dev.implied_status.end() ? i->second : dev.slot_status[e.slot];
        if (f.before == f.want || (f.before >= 0 && shows(f, Aspect::status, f.before, "")))
            hide(f, "the slot shows that status already");
        dev.implied_status[e.slot] = f.want;
    }
}

void EventFollower::typed(Device& dev, uint8_t device_type) {
    dev.typed = true;
    dev.device_type = device_type;
    for (size_t i : dev.pending) {
        FollowedEvent& f = events_[i];
        if (const std::string why = hidden_on(dev.device_type, f); !why.empty()) {
            hide(f, why);
            decided_.push_back(i);
        }
    }
    prune(dev);
}

// A slot's status of a card event; an ONU's flag of a state event, or of one of the ONUs a cut
// or a restore waits for; whether an ONU is there, of a join or a leave; its name, of a rename.
bool EventFollower::concerns(const FollowedEvent& f, Aspect a, const Mac& onu, int slot) {
    switch (a) {
    case Aspect::status: return f.about_card() && f.e.slot == slot;
    case Aspect::presence: return (f.e.kind == event_kind::onu_join || f.e.kind == event_kind::onu_leave) && f.e.mac == onu;
    case Aspect::name: return f.e.kind == event_kind::onu_rename && f.e.mac == onu;
    case Aspect::flag: return f.about_pon() ? f.waiting.count(onu) > 0 : flag_after(f.e.kind) >= 0 && f.e.mac == onu;
    }
    return false;
}

bool EventFollower::shows(const FollowedEvent& f, Aspect a, int value, const std::string& name) {
    if (a == Aspect::name) return name == f.e.name;
    if (f.want == FollowedEvent::kAnyFailed) return value != 0 && value != 1 && value >= 0;
    return value == f.want;
}

}  // namespace console
