/*
 * Matches logged OLT events to the reports that show them, device by device. add() judges an event
 * and keeps its position in events_ among the device's pending ones. Reports passed to frame()
 * become calls of seen(), which picks the pending events that a value settles and has resolve()
 * record the outcome. What was last reported is overwritten only after seen() has compared the new
 * report with it. A 0xA001 opens a cycle, and 0xA009 or else the next 0xA001 closes its ONU
 * reports, which is when missing ONUs are judged. finish() settles what is left.
 */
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

}  // namespace

// Takes the sequence number, the time, a field starting with '+', the device's MAC and a source,
// which is read but dropped; the rest of the line is the event. `out` is written only when the
// whole line parsed.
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

// Unknown before the device's first 0xA001 filled the slot: the reports that follow judge.
bool EventFollower::card_up(const Device& dev, int slot) {
    // What the logged events imply wins over the last report, which may be older than they are.
    auto i = dev.implied_status.find(slot);
    const int status = i != dev.implied_status.end() ? i->second : dev.slot_status[slot];
    return status == 1 || status < 0;
}

void EventFollower::add(FollowedEvent f, const vold::model* before, const vold::model* after) {
    Device& dev = devices_[f.device];
    dev.mac = f.device;
    if (before && after) judge_by_network(dev, f, *before, *after);
    else judge_by_reports(dev, f);
    // Taken before the push_back below, so events_.size() is the position this event is about to
    // get. Positions stay good when the vector reallocates; pointers would not.
    if (f.state == State::pending) dev.pending.push_back(events_.size());
    else if (f.state == State::not_visible) decided_.push_back(events_.size());
    events_.push_back(std::move(f));
}

void EventFollower::prefetch(const Hint& hint, const Decoded& d) {
    if (!hint.device) return;
    // The report expected next (every one after a device's first cycle) reads no index slot.
    const OnuTable& onus = hint.device->onus;
    // The hint's device is not compared with the frame's: a wrong guess fetches a line nobody
    // needs but changes no result.
    if (const auto* o = std::get_if<OnuInfo>(&d.body)) {
        if (!onus.expects(o->mac, OnuTable::kA002)) onus.prefetch_slot(o->mac);
    } else if (const auto* st = std::get_if<OnuStatus>(&d.body)) {
        if (!onus.expects(st->mac, OnuTable::kA006)) onus.prefetch_slot(st->mac);
    }
}

void EventFollower::frame(const Decoded& d, double now, Hint& hint) {
    // The map is searched only when the connection's device changes. The pointer may be kept
    // across frames because the map's nodes do not move when it rehashes.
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
    // On a new connection the slots count as unfilled again, so its first all-zero blocks are not
    // taken for emptied slots. slot_status stays, so later blocks still compare with the last
    // status reported.
    if (dev.conn != hint.conn) {
        dev.conn = hint.conn;
        dev.filled = {};
    }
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
        // Only the first 0xA009 of a cycle closes it; repeats find the flag set.
        if (!dev.onu_steps_over) onu_steps_end(dev, now);
        break;
    default: break;
    }
    // Refreshed after every frame, since a report moves the stream's position and a new ONU may
    // have moved the entries themselves.
    hint.next[0] = dev.onus.expected(OnuTable::kA002);
    hint.next[1] = dev.onus.expected(OnuTable::kA006);
}

void EventFollower::slot_frame(Device& dev, const SlotInfo& s, double now) {
    if (!dev.typed) typed(dev, s.device_type);
    // A cycle without a 0xA009 is closed here. This must come before cycle and cycle_at change,
    // because the check for missing ONUs reads both as those of the cycle that just ended.
    if (!dev.onu_steps_over) onu_steps_end(dev, now);
    ++dev.cycle;
    dev.cycle_at = now;
    dev.onu_steps_over = false;
    for (int n = 0; n < 8; ++n) {
        const SlotBlock& b = s.slots[static_cast<size_t>(n)];
        // All zero before the slot was seen filled on this connection: the agent's cache before
        // its first slot reply, not a slot that is empty.
        const bool zero = b.status == 0 && b.code == "0000" && b.pon_count == 0;
        if (zero && !dev.filled[static_cast<size_t>(n)]) continue;
        dev.filled[static_cast<size_t>(n)] = true;
        const int was = dev.slot_status[static_cast<size_t>(n)];
        // Slots count from 0 in here and from 1 in ShownBy. A slot with no status so far passes
        // -1, which leaves it to seen() to work out whether anything changed.
        if (!dev.pending.empty())
            seen(dev, Aspect::status, Mac{}, n, b.status, "", was < 0 ? -1 : was != b.status, now, now,
                 ShownBy{"A001", static_cast<uint8_t>(n + 1), 0, Mac{}, false});
        dev.slot_status[static_cast<size_t>(n)] = b.status;
    }
    prune(dev);
}

// With ONUs A, B and C known, a cycle leaves the stream's position at 3. The next report of A
// finds nothing there, goes through the index and sets the position to 0, then 1 on return; B and
// C then match without a probe. The reference holds only until the next new ONU is added.
EventFollower::OnuSeen& EventFollower::OnuTable::at(const Mac& mac, Stream stream) {
    uint32_t& next = next_[stream];
    if (next >= entries_.size() || entries_[next].mac != mac) {
        // Grows before the slot is looked up, as growing moves every slot. The 33rd ONU turns 64
        // slots into 128, so at least half stay empty and each probe comes to an end.
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        uint64_t& slot = slots_[slot_of(mac)];
        if (slot == 0) {
            entries_.push_back({mac, {}});
            // The entry is already in, so size() is its position + 1 and the low half is never 0,
            // the mark of an empty slot.
            slot = (hash(mac) & kTopHalf) | entries_.size();
        }
        next = static_cast<uint32_t>(slot) - 1;
    }
    return entries_[next++].seen;
}

const EventFollower::OnuSeen* EventFollower::OnuTable::find(const Mac& mac) const {
    // slot_of() needs a table: with no slots its mask would wrap around and the probe would read
    // out of bounds.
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
    // Linear probing that wraps at the end. It stops only at a match or an empty slot, so the
    // table must never be full.
    for (size_t i = static_cast<size_t>(h >> shift_);; i = (i + 1) & mask) {
        const uint64_t s = slots_[i];
        if (s == 0 || ((s & kTopHalf) == tag && entries_[static_cast<uint32_t>(s) - 1].mac == mac)) return i;
    }
}

void EventFollower::OnuTable::grow() {
    std::vector<uint64_t> old(std::max<size_t>(64, 2 * slots_.size()), 0);
    old.swap(slots_);
    // 64 slots have 6 trailing zero bits, so the shift is 58 and the hash's top 6 bits pick the
    // first slot.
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
    const ShownBy by{stream == OnuTable::kA002 ? "A002" : "A006", slot, pon, onu, true};
    OnuSeen& s = dev.onus.at(onu, stream);
    if (!dev.pending.empty()) {
        // What the reports showed of it before this frame: there in the last cycle or this one.
        const int there = s.reported ? s.cycle + 1 >= dev.cycle : -1;
        // All three questions are asked before the record below is overwritten. Presence in cycle
        // 7: an ONU last reported in cycle 6 was there, so nothing changed; one last reported in
        // cycle 5 had been missing, so its return is a change.
        seen(dev, Aspect::presence, onu, 0, 1, "", there < 0 ? -1 : !there, now, now, by);
        seen(dev, Aspect::flag, onu, 0, flag, "", s.reported ? s.flag != flag : -1, now, now, by);
        seen(dev, Aspect::name, onu, 0, 0, name, s.reported ? s.name != name : -1, now, now, by);
    }
    s.slot = slot;
    s.pon = pon;
    s.flag = flag;
    s.reported = true;
    if (s.name != name) s.name = name;
    s.cycle = dev.cycle;
    prune(dev);
}

// The ONU reports of a cycle are over: an ONU that left is shown gone once a whole cycle that
// began after its event went by without it.
void EventFollower::onu_steps_end(Device& dev, double now) {
    dev.onu_steps_over = true;
    std::set<Mac> asked;
    // resolve() may settle other pending events during this loop, hence the state check, but the
    // list itself shrinks only in prune() afterwards. An event later than the cycle's start is
    // left for a later cycle, as its ONU may have been reported before it left. `asked` has each
    // ONU judged once.
    for (size_t k = 0; k < dev.pending.size(); ++k) {
        const FollowedEvent& f = events_[dev.pending[k]];
        if (f.state != State::pending || f.at > dev.cycle_at || !concerns(f, Aspect::presence, f.e.mac, 0) ||
            !asked.insert(f.e.mac).second)
            continue;
        const OnuSeen* s = dev.onus.find(f.e.mac);
        if (s && s->cycle >= dev.cycle) continue;  // in this cycle's reports
        // Closing cycle 9, an ONU last reported in cycle 8 has just gone, which is a change; one
        // last reported in cycle 5 was missing already.
        const int changed = !s || !s->reported ? -1 : s->cycle + 1 >= dev.cycle;
        seen(dev, Aspect::presence, f.e.mac, 0, 0, "", changed, dev.cycle_at, now,
             ShownBy{"cycle", static_cast<uint8_t>(s ? s->slot : 0), static_cast<uint8_t>(s ? s->pon : 0), f.e.mac, true});
    }
    prune(dev);
}

// Say events 5 (offline) and 6 (online) are pending for one ONU. A report of it down shows 5 and
// leaves 6 pending. A report of it up overtakes 5 by 6; then 6 is shown if the last report had it
// down, else the two undid each other and neither is shown.
void EventFollower::seen(Device& dev, Aspect a, const Mac& onu, int slot, int value, const std::string& name, int changed,
                         double upto, double now, const ShownBy& by) {
    std::vector<size_t> on;  // the pending events on this aspect, in their order
    for (size_t i : dev.pending) {
        const FollowedEvent& f = events_[i];
        if (f.state == State::pending && f.at <= upto && concerns(f, a, onu, slot)) on.push_back(i);
    }
    if (on.empty()) return;
    int last = -1;
    for (size_t k = 0; k < on.size(); ++k)
        if (shows(events_[on[k]], a, value, name)) last = static_cast<int>(k);
    if (last < 0) return;  // a report from before them
    // With no earlier report to compare with, the state before the first of these events stands
    // in; a name counts as changed.
    if (changed < 0) changed = a == Aspect::name || value != events_[on[0]].before;
    for (int k = 0; k < last; ++k) resolve(dev, on[k], onu, false, now, by, events_[on[k + 1]].seq, false);
    // A single match counts as shown even when the value did not change, as there is no earlier
    // event it could have undone.
    if (changed || last == 0) resolve(dev, on[last], onu, true, now, by, 0, false);
    else resolve(dev, on[last], onu, false, now, by, events_[on[last - 1]].seq, true);
}

void EventFollower::resolve(Device& dev, size_t index, const Mac& onu, bool shown, double now, const ShownBy& by,
                            uint64_t other, bool undid) {
    FollowedEvent& f = events_[index];
    if (f.about_pon()) {
        // An ONU no longer waited for has been settled already, so it is not counted twice.
        if (!f.waiting.erase(onu)) return;
        if (shown) {
            ++f.shown_onus;
            f.shown_at = now;
            f.by = by.type;
            f.by_frame = by;
        } else if (!f.other) {
            f.other = other;
            f.undoing = undid;
        }
        // A cut or restore is decided once its last ONU is. One ONU shown is enough: if two of
        // three are shown at 10.0 and 12.5 and the third is overtaken, the event is shown at 12.5.
        // With none shown it takes the first event recorded as overtaking it.
        if (!f.waiting.empty()) return;
        if (f.shown_onus) {
            f.state = State::shown;
            decided_.push_back(index);
        } else {
            f.state = State::never;
            undid = f.undoing;
            other = f.other;
        }
    } else if (shown) {
        f.state = State::shown;
        f.shown_at = now;
        f.by = by.type;
        f.by_frame = by;
        decided_.push_back(index);
    } else {
        f.state = State::never;
    }
    if (f.state == State::never) {
        f.overtaken = true;
        f.other = other;
        f.undoing = undid;
        f.why = undid ? "undid event " + std::to_string(other) + " before a report showed either"
                      : "overtaken by event " + std::to_string(other) + " before a report showed it";
        return;
    }
    // A card that failed or was pulled lists no ONU any more: what happened on it before, that
    // no report showed, never will be.
    const bool card_down = f.e.kind == event_kind::card_fail || f.e.kind == event_kind::card_remove;
    if (!card_down) return;
    for (size_t i : dev.pending) {
        FollowedEvent& g = events_[i];
        // Only earlier events on the same slot are dropped; card events, and those after the card
        // went down, keep waiting.
        if (g.state != State::pending || g.seq >= f.seq || g.about_card() || g.e.slot != f.e.slot) continue;
        g.state = State::never;
        g.overtaken = true;
        g.other = f.seq;
        g.why = "overtaken by event " + std::to_string(f.seq) + " before a report showed it";
    }
}

void EventFollower::prune(Device& dev) {
    // remove_if keeps the order, which seen() relies on to find the latest event. The callers run
    // this after their loops over the list, never inside them.
    dev.pending.erase(std::remove_if(dev.pending.begin(), dev.pending.end(),
                                     [&](size_t i) { return events_[i].state != State::pending; }),
                      dev.pending.end());
}

void EventFollower::finish() {
    for (auto& f : events_)
        if (f.state == State::pending) {
            // overtaken stays false, so the figures count these as never shown but not as
            // overtaken.
            f.state = State::never;
            f.why = "not shown by the end of the run";
        }
    for (auto& [mac, dev] : devices_) dev.pending.clear();
}

namespace {

// The two overloads let figures_of() run over events or over pointers to them.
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
        // Of 10 latencies p50 is the 5th and p95, with 9.5 rounded up, the 10th. The floor of 1
        // keeps the index from going below 0.
        return v[static_cast<size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size())))) - 1];
    };
    // With nothing shown the percentiles and the maximum stay 0, and rank() must not run on an
    // empty list.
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
    // Added even when there are no events, so the result always has at least this row.
    out.push_back(figures_of(events_, "all", [](const FollowedEvent&) { return true; }));
    return out;
}

std::map<Mac, KindFigures> EventFollower::figures_by_device() const {
    // The file a fleet reads has this every second: the events are pointed to, not copied.
    std::map<Mac, std::vector<const FollowedEvent*>> by_device;
    // The pointers hold because nothing is added to events_ before this returns.
    for (const auto& f : events_) by_device[f.device].push_back(&f);
    std::map<Mac, KindFigures> out;
    for (const auto& [mac, list] : by_device) out[mac] = figures_of(list, "all", [](const FollowedEvent&) { return true; });
    return out;
}

}  // namespace console
