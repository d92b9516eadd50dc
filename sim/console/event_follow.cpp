#include "sim/console/event_follow.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace console {

namespace {

using vold::event_kind;
using State = FollowedEvent::State;

bool onu_kind(event_kind k) { return k <= event_kind::onu_rename; }
bool card_kind(event_kind k) { return k >= event_kind::card_fail; }

// The state flag an ONU event leaves in the reports (1 online; 0 offline, dying, rejected), or -1
// for the events that are not about the flag.
int flag_after(event_kind k) {
    switch (k) {
    case event_kind::onu_offline:
    case event_kind::onu_dying:
    case event_kind::onu_rejected: return 0;
    case event_kind::onu_online:
    case event_kind::onu_join: return 1;
    default: return -1;
    }
}

// What the slot's status in 0xA001 reads after a card event: fail as the model says (any status
// but empty and up), empty after a removal, up otherwise.
constexpr int kFailed = 1000;
int status_after(event_kind k) {
    return k == event_kind::card_fail ? kFailed : k == event_kind::card_remove ? 0 : 1;
}
bool status_shows(int expected, int status) {
    return expected == kFailed ? status != 0 && status != 1 && status >= 0 : status == expected;
}

// Why no report of this device type can show the event ("" when one can). Device types of 0xA001:
// 1 the chassis (names, all slots), 2 the single board with ONU reports but no names, others no
// ONU reports and slot 1 only.
std::string hidden_on(uint8_t type, const vold::event& e) {
    if (card_kind(e.kind)) return type != 1 && e.slot > 0 ? "this product reports slot 1 only" : "";
    if (type != 1 && type != 2) return "this product sends no ONU reports";
    if (e.kind == event_kind::onu_rename && type != 1) return "this product's reports carry no ONU names";
    return "";
}

}  // namespace

bool parse_event_log_line(const std::string& line, FollowedEvent& out) {
    std::istringstream in(line);
    FollowedEvent f;
    std::string since, device, source, rest;
    if (!(in >> f.seq >> f.at >> since >> device >> source) || since.empty() || since[0] != '+' ||
        !parse_mac(device, f.device))
        return false;
    std::getline(in, rest);
    std::string error;
    if (!vold::parse_event(rest, f.e, error)) return false;
    f.text = vold::event_text(f.e);
    out = std::move(f);
    return true;
}

bool EventFollower::card_up(const Device& dev, int slot) {
    auto i = dev.implied_status.find(slot);
    return (i != dev.implied_status.end() ? i->second : dev.slot_status[slot]) == 1;
}

void EventFollower::add(FollowedEvent f) {
    Device& dev = devices_[f.device];
    const size_t index = events_.size();
    const vold::event& e = f.e;
    auto hide = [&](std::string why) {
        f.state = State::not_visible;
        f.why = std::move(why);
    };
    auto flag_now = [&](const Mac& m) {
        auto i = dev.implied_flag.find(m);
        if (i != dev.implied_flag.end()) return i->second;
        const OnuSeen* s = dev.onus.find(m);
        return s ? static_cast<int>(s->flag) : -2;
    };
    const int flag = flag_after(e.kind);
    if (dev.typed && !hidden_on(dev.device_type, e).empty()) {
        hide(hidden_on(dev.device_type, e));
    } else if (flag >= 0) {
        if (e.kind != event_kind::onu_join && flag_now(e.mac) == flag)
            hide("the reports show state " + std::to_string(flag) + " before and after");
        dev.implied_flag[e.mac] = flag;
    } else if (e.kind == event_kind::onu_leave) {
        dev.implied_flag[e.mac] = -1;
    } else if ((e.kind == event_kind::pon_cut || e.kind == event_kind::pon_restore) && !card_up(dev, e.slot)) {
        hide("the card is not up: no report shows its ONUs");
    } else if (e.kind == event_kind::pon_cut || e.kind == event_kind::pon_restore) {
        const auto key = std::make_pair(e.slot, e.pon);
        if (e.kind == event_kind::pon_cut) {
            for (const auto& [mac, seen] : dev.onus)
                if (seen.slot == e.slot + 1 && seen.pon == e.pon + 1 && flag_now(mac) == 1) f.waiting.insert(mac);
            dev.cut_took[key] = f.waiting;
        } else {
            for (const Mac& m : dev.cut_took[key])
                if (flag_now(m) == 0) f.waiting.insert(m);
            dev.cut_took.erase(key);
        }
        for (const Mac& m : f.waiting) dev.implied_flag[m] = e.kind == event_kind::pon_cut ? 0 : 1;
        if (f.waiting.empty())
            hide(e.kind == event_kind::pon_cut ? "no ONU of the PON was up" : "the cut took no ONU down");
    } else if (card_kind(e.kind)) {
        const int expected = status_after(e.kind);
        auto i = dev.implied_status.find(e.slot);
        const int now = i != dev.implied_status.end() ? i->second : dev.slot_status[e.slot];
        if (now == expected || (now >= 0 && status_shows(expected, now)))
            hide("the slot shows that status already");
        dev.implied_status[e.slot] = expected;
    }
    if (f.state == State::pending) dev.pending.push_back(index);
    events_.push_back(std::move(f));
}

void EventFollower::prefetch(const Hint& hint, const Decoded& d) {
    if (!hint.device) return;
    if (const auto* o = std::get_if<OnuInfo>(&d.body)) hint.device->onus.prefetch_slot(o->mac);
    else if (const auto* st = std::get_if<OnuStatus>(&d.body)) hint.device->onus.prefetch_slot(st->mac);
}

void EventFollower::frame(const Decoded& d, double now, Hint& hint) {
    if (!hint.device || hint.device->mac != d.mac) {
        auto it = devices_.find(d.mac);
        if (it == devices_.end()) {
            // A device with no event so far: its view is still needed for the first one.
            it = devices_.emplace(d.mac, Device{}).first;
            it->second.mac = d.mac;
        }
        hint.device = &it->second;
    }
    Device& dev = *hint.device;
    switch (d.head) {
    case 0xA001:
        if (auto* s = std::get_if<SlotInfo>(&d.body)) slot_frame(dev, *s, now);
        break;
    case 0xA002:
        if (auto* o = std::get_if<OnuInfo>(&d.body)) onu_frame(dev, o->mac, OnuTable::kA002, o->slot, o->pon, o->state, o->name, now);
        break;
    case 0xA006:
        if (auto* o = std::get_if<OnuStatus>(&d.body)) onu_frame(dev, o->mac, OnuTable::kA006, o->slot, o->pon, o->state, o->name, now);
        break;
    case 0xA009:
        if (!dev.onu_steps_over) onu_steps_end(dev, now);
        break;
    default: break;
    }
    hint.next[0] = dev.onus.expected(OnuTable::kA002);
    hint.next[1] = dev.onus.expected(OnuTable::kA006);
}

void EventFollower::slot_frame(Device& dev, const SlotInfo& s, double now) {
    if (!dev.typed) {
        dev.typed = true;
        dev.device_type = s.device_type;
        for (size_t i : dev.pending) {
            FollowedEvent& f = events_[i];
            const std::string why = hidden_on(dev.device_type, f.e);
            if (!why.empty()) {
                f.state = State::not_visible;
                f.why = why;
            }
        }
        prune(dev);
    }
    if (!dev.onu_steps_over) onu_steps_end(dev, now);
    ++dev.cycle;
    dev.onu_steps_over = false;
    for (int n = 0; n < 8; ++n) dev.slot_status[n] = s.slots[n].status;
    for (size_t k = 0; k < dev.pending.size(); ++k) {
        FollowedEvent& f = events_[dev.pending[k]];
        if (f.state != State::pending || f.at > now) continue;
        if (f.e.kind == event_kind::onu_leave && !f.armed_cycle) f.armed_cycle = dev.cycle;
        if (card_kind(f.e.kind) && status_shows(status_after(f.e.kind), s.slots[f.e.slot].status))
            shown(dev, dev.pending[k], now, "A001");
    }
    prune(dev);
}

EventFollower::OnuSeen& EventFollower::OnuTable::at(const Mac& mac, Stream stream) {
    uint32_t& next = next_[stream];
    if (next >= entries_.size() || entries_[next].mac != mac) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        uint64_t& slot = slots_[slot_of(mac)];
        if (slot == 0) {
            entries_.push_back({mac, {}});
            slot = (hash(mac) & kTopHalf) | entries_.size();
        }
        next = static_cast<uint32_t>(slot) - 1;
    }
    return entries_[next++].seen;
}

const EventFollower::OnuSeen* EventFollower::OnuTable::find(const Mac& mac) const {
    if (slots_.empty()) return nullptr;
    const uint64_t slot = slots_[slot_of(mac)];
    return slot ? &entries_[static_cast<uint32_t>(slot) - 1].seen : nullptr;
}

// Multiplied in 64 bits whatever size_t is: the top bits depend on every byte, the low ones
// only on the last few.
uint64_t EventFollower::OnuTable::hash(const Mac& mac) {
    uint64_t v = 0;
    for (uint8_t b : mac) v = v << 8 | b;
    return v * 0x9E3779B97F4A7C15ull;
}

size_t EventFollower::OnuTable::slot_of(const Mac& mac) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t h = hash(mac);
    const uint64_t tag = h & kTopHalf;
    for (size_t i = static_cast<size_t>(h >> shift_);; i = (i + 1) & mask) {
        const uint64_t s = slots_[i];
        if (s == 0 || ((s & kTopHalf) == tag && entries_[static_cast<uint32_t>(s) - 1].mac == mac)) return i;
    }
}

void EventFollower::OnuTable::grow() {
    std::vector<uint64_t> old(std::max<size_t>(64, 2 * slots_.size()), 0);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    const size_t mask = slots_.size() - 1;
    for (uint64_t s : old) {
        if (s == 0) continue;
        // The slot keeps the hash's top half, which is all a position takes.
        size_t i = static_cast<size_t>(s >> shift_);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void EventFollower::onu_frame(Device& dev, const Mac& onu, OnuTable::Stream stream, uint8_t slot, uint8_t pon,
                              uint8_t flag, const std::string& name, double now) {
    const char* by = stream == OnuTable::kA002 ? "A002" : "A006";
    OnuSeen& seen = dev.onus.at(onu, stream);
    seen.slot = slot;
    seen.pon = pon;
    seen.flag = flag;
    seen.name = name;
    seen.cycle = dev.cycle;
    for (size_t k = 0; k < dev.pending.size(); ++k) {
        FollowedEvent& f = events_[dev.pending[k]];
        if (f.state != State::pending || f.at > now) continue;
        const vold::event& e = f.e;
        if (onu_kind(e.kind)) {
            if (e.mac != onu) continue;
            const int want = flag_after(e.kind);
            if ((want >= 0 && flag == want) || (e.kind == event_kind::onu_rename && name == e.name))
                shown(dev, dev.pending[k], now, by);
        } else if ((e.kind == event_kind::pon_cut || e.kind == event_kind::pon_restore) && f.waiting.count(onu) &&
                   flag == (e.kind == event_kind::pon_cut ? 0 : 1)) {
            f.waiting.erase(onu);
            if (f.waiting.empty()) shown(dev, dev.pending[k], now, by);
        }
    }
    prune(dev);
}

// The ONU reports of a cycle are over: an ONU that left is shown gone once a whole cycle that
// began after its event went by without it.
void EventFollower::onu_steps_end(Device& dev, double now) {
    dev.onu_steps_over = true;
    for (size_t k = 0; k < dev.pending.size(); ++k) {
        FollowedEvent& f = events_[dev.pending[k]];
        if (f.state != State::pending || f.e.kind != event_kind::onu_leave || f.armed_cycle != dev.cycle) continue;
        const OnuSeen* s = dev.onus.find(f.e.mac);
        if (!s || s->cycle < f.armed_cycle) shown(dev, dev.pending[k], now, "cycle");
        else f.armed_cycle = 0;  // still reported: the next cycle
    }
    prune(dev);
}

void EventFollower::shown(Device& dev, size_t index, double now, const char* by) {
    FollowedEvent& f = events_[index];
    f.state = State::shown;
    f.shown_at = now;
    f.by = by;
    // An earlier event on the same ONU or slot that no report showed was undone before one could.
    for (size_t i : dev.pending) {
        FollowedEvent& g = events_[i];
        if (g.state != State::pending || g.seq >= f.seq) continue;
        // A cut or restore overtakes what its PON's ONUs did before it; a card that failed or was
        // pulled, everything on it (its ONUs are no longer reported).
        const bool pon_event = f.e.kind == event_kind::pon_cut || f.e.kind == event_kind::pon_restore;
        const bool card_down = f.e.kind == event_kind::card_fail || f.e.kind == event_kind::card_remove;
        const bool same = onu_kind(f.e.kind) ? onu_kind(g.e.kind) && g.e.mac == f.e.mac
                          : pon_event        ? onu_kind(g.e.kind) && g.e.slot == f.e.slot && g.e.pon == f.e.pon
                                             : g.e.slot == f.e.slot && (card_kind(g.e.kind) || card_down);
        if (!same) continue;
        g.state = State::never;
        g.overtaken = true;
        g.why = "overtaken by event " + std::to_string(f.seq) + " before a report showed it";
    }
}

void EventFollower::prune(Device& dev) {
    dev.pending.erase(std::remove_if(dev.pending.begin(), dev.pending.end(),
                                     [&](size_t i) { return events_[i].state != State::pending; }),
                      dev.pending.end());
}

void EventFollower::finish() {
    for (auto& f : events_)
        if (f.state == State::pending) {
            f.state = State::never;
            f.why = "not shown by the end of the run";
        }
    for (auto& [mac, dev] : devices_) dev.pending.clear();
}

namespace {

const FollowedEvent& deref(const FollowedEvent& f) { return f; }
const FollowedEvent& deref(const FollowedEvent* f) { return *f; }

// Figures over the events that `match` takes.
template <typename Events, typename Match>
KindFigures figures_of(const Events& events, const std::string& name, Match match) {
    KindFigures k;
    k.kind = name;
    std::vector<double> v;
    for (const auto& e : events) {
        const FollowedEvent& f = deref(e);
        if (!match(f)) continue;
        ++k.count;
        switch (f.state) {
        case State::shown:
            ++k.shown;
            v.push_back(f.shown_at - f.at);
            break;
        case State::not_visible: ++k.not_visible; break;
        case State::never:
            ++k.never;
            k.overtaken += f.overtaken;
            break;
        case State::pending: ++k.pending; break;
        }
    }
    std::sort(v.begin(), v.end());
    // Nearest rank.
    auto rank = [&](double q) {
        return v[static_cast<size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size())))) - 1];
    };
    if (!v.empty()) {
        k.p50 = rank(0.5);
        k.p95 = rank(0.95);
        k.max = v.back();
    }
    return k;
}

}  // namespace

std::vector<KindFigures> EventFollower::figures() const {
    std::vector<KindFigures> out;
    for (int i = 0; i < vold::kEventKinds; ++i) {
        const auto kind = static_cast<event_kind>(i);
        KindFigures k = figures_of(events_, vold::kind_name(kind), [&](const FollowedEvent& f) { return f.e.kind == kind; });
        if (k.count) out.push_back(k);
    }
    out.push_back(figures_of(events_, "all", [](const FollowedEvent&) { return true; }));
    return out;
}

std::map<Mac, KindFigures> EventFollower::figures_by_device() const {
    // The file a fleet reads has this every second: the events are pointed to, not copied.
    std::map<Mac, std::vector<const FollowedEvent*>> by_device;
    for (const auto& f : events_) by_device[f.device].push_back(&f);
    std::map<Mac, KindFigures> out;
    for (const auto& [mac, list] : by_device) out[mac] = figures_of(list, "all", [](const FollowedEvent&) { return true; });
    return out;
}

}  // namespace console
