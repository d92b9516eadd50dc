#include "sim/console/cycle_check.h"

#include <algorithm>

namespace console {

using namespace std::chrono_literals;

namespace {

// The agent sends nothing while it has no system information, which lasts from a failed poll
// pass at least to the next, 6 s later: frames that far apart may have a step left out between
// them. A second of it is left for frames that reached the console late.
constexpr VerifySpan kSilent = 5s;

constexpr const char* kNames[] = {"A001", "A003", "A004", "A005", "A002", "A006", "A009"};

int step_of(uint16_t head) {
    switch (head) {
    case 0xA001: return CycleCheck::kA001;
    case 0xA003: return CycleCheck::kA003;
    case 0xA004: return CycleCheck::kA004;
    case 0xA005: return CycleCheck::kA005;
    case 0xA002: return CycleCheck::kA002;
    case 0xA006: return CycleCheck::kA006;
    case 0xA009: return CycleCheck::kA009;
    default: return -1;
    }
}

bool per_pon(int s) { return s == CycleCheck::kA004 || s == CycleCheck::kA005 || s == CycleCheck::kA009; }
bool onu_step(int s) { return s == CycleCheck::kA002 || s == CycleCheck::kA006; }

std::string place(unsigned candidate) {
    return std::to_string(candidate / vold::kPons + 1) + "/" + std::to_string(candidate % vold::kPons + 1);
}

// The walk's candidate of a slot and PON, or -1 when the report walks no such place.
int candidate(const Product& p, uint8_t slot, uint8_t pon) {
    if (slot < 1 || slot > pon_slots(p) || pon < 1 || pon > kWalkedPons) return -1;
    return (slot - 1) * vold::kPons + (pon - 1);
}

}  // namespace

CycleCheck::CycleCheck(ExpectedDevice& device, VerifyTime first, bool any_order)
    : dev_(device), grace_until_(first + device.window()), any_order_(any_order) {}

std::string CycleCheck::in_cycle() const { return " in the cycle from " + clock_text(cycle_at_); }

bool CycleCheck::due(const Rhythm& r) const { return r.anchor && (cycle_ - r.anchor) % r.period == 0; }

void CycleCheck::frame(const Decoded& d, ExpectedOnu* onu, VerifyTime t, StreamFindings& out) {
    const int q = step_of(d.head);
    if (q < 0) return;
    const PonReport* r = std::get_if<PonReport>(&d.body);
    uint8_t slot = 0, pon = 0;
    if (const auto* o = std::get_if<OnuInfo>(&d.body)) slot = o->slot, pon = o->pon;
    if (const auto* o = std::get_if<OnuStatus>(&d.body)) slot = o->slot, pon = o->pon;
    if (r) slot = r->slot, pon = r->pon;
    const int k = candidate(dev_.product(), slot, pon);
    // The same step over again, which only a cycle left out between them explains.
    bool again = q == pos_ && q <= kA003;
    if (q == pos_ && k >= 0 && per_pon(q)) again = static_cast<unsigned>(k) < next_;
    if (q == pos_ && k >= 0 && onu_step(q))
        again = k < pon_ || (k == pon_ && onu && onu->walk[q == kA006] == walk_ && onu->times[q == kA006] >= onu->listed);
    if (pos_ < 0) {
        start_cycle(static_cast<Step>(q), t);
        start_step(static_cast<Step>(q), t);
    } else if (q < pos_ || again) {
        // An earlier step: the next cycle, which 0xA001 begins (what it passed over unexcused by
        // a silence is missing), unless it is the same step over again too soon, or this cycle's
        // own 0xA001 after the cycle began without it.
        const bool silent = t - (again ? last_at_ : step_at_) >= kSilent;
        const bool late_head = q == kA001 && !head_ && pos_ <= kA003 && t - cycle_at_ < kSilent;
        if ((again && !silent) || late_head) {
            if (again && r) per_pon_frame(*r, t, out);
            else if (again && onu_step(q)) onu_frame(slot, pon, onu, t, out);
            else out.frame = std::string(again ? "duplicate " : "out of order: ") + kNames[q] +
                             (again ? "" : std::string(" after ") + kNames[pos_]) + in_cycle();
            return;
        }
        end_step(t, out);
        absent(pos_ + 1, kSteps, t, &out);
        end_cycle(t, out);
        start_cycle(static_cast<Step>(q), t);
        absent(0, q, t, &out);
        start_step(static_cast<Step>(q), t);
    } else if (q > pos_) {
        end_step(t, out);
        absent(pos_ + 1, q, t, &out);
        start_step(static_cast<Step>(q), t);
    }
    if (r) per_pon_frame(*r, t, out);
    else if (onu_step(q)) onu_frame(slot, pon, onu, t, out);
    last_at_ = t;
}

void CycleCheck::start_cycle(Step first, VerifyTime t) {
    ++cycle_;
    prev_cycle_at_ = cycle_at_;
    cycle_at_ = t;
    head_ = first == kA001;
    sent_ = {};
    // A cycle the agent left out whole shows only as a longer one, by at least its 11 s of
    // pauses: the statistics may have been in it.
    const bool skipped = cycle_ > 1 && t - prev_cycle_at_ > shortest_cycle_ + 10s;
    if (cycle_ > 1) shortest_cycle_ = std::min(shortest_cycle_, std::chrono::duration_cast<VerifySpan>(t - prev_cycle_at_));
    for (Rhythm& r : rhythms_)
        if (!head_ || skipped) r = Rhythm{r.period, r.step};
}

void CycleCheck::end_cycle(VerifyTime t, StreamFindings& out) {
    ++out.cycles_ended;
    for (Rhythm& r : rhythms_) {
        if (sent_[r.step] || !head_ || r.anchor || cycle_at_ < grace_until_) continue;
        if (r.without++ == 0) r.from = cycle_at_;
        if (r.without < r.period) continue;
        const uint64_t frames = absent_walk(r.step, r.from, t);
        if (frames)
            out.missing.push_back({std::string("missing ") + kNames[r.step] + ": none in the " + std::to_string(r.period) +
                                       " cycles from " + clock_text(r.from) + " (every " + std::to_string(r.period) +
                                       "th cycle has them)",
                                   frames});
        r.without = 0;
    }
}

void CycleCheck::start_step(Step s, VerifyTime t) {
    pos_ = s;
    sent_[s] = true;
    step_at_ = t;
    next_ = 0;
    pon_ = -1;
    last_onu_ = nullptr;
    off_rhythm_ = false;
    for (Rhythm& r : rhythms_) {
        if (r.step != s) continue;
        off_rhythm_ = r.anchor && !due(r);
        r.anchor = cycle_;
        r.without = 0;
    }
}

void CycleCheck::end_step(VerifyTime t, StreamFindings& out) {
    if (onu_step(pos_)) close_pon(t, out);
    if (per_pon(pos_) || onu_step(pos_)) skipped_pons(next_, pon_slots(dev_.product()) * vold::kPons, last_at_, t, out);
}

uint64_t CycleCheck::absent(int first, int last, VerifyTime t, StreamFindings* out) {
    // Nothing is owed before the first poll pass is over, nor after a silence long enough for the
    // agent to have lost its system information.
    if (t - step_at_ >= kSilent || step_at_ < grace_until_) return 0;
    uint64_t frames = 0;
    for (int s = first; s < last; ++s) {
        uint64_t n = 0;
        if (s == kA001 || s == kA003) n = 1;
        else if (s == kA004 || s == kA005) n = head_ && due(rhythms_[s == kA005]) ? absent_walk(static_cast<Step>(s), step_at_, t) : 0;
        else n = absent_walk(static_cast<Step>(s), step_at_, t);
        if (n && out) {
            std::string what = std::string("missing ") + kNames[s];
            if (n > 1) what += " step: its " + std::to_string(n) + " frames";
            out->missing.push_back({what + in_cycle(), n});
        }
        frames += n;
    }
    return frames;
}

// What a step that sent nothing owed: one frame per PON it is sure to walk, or per ONU it is
// sure to find there.
uint64_t CycleCheck::absent_walk(Step s, VerifyTime from, VerifyTime to) const {
    const Product& p = dev_.product();
    uint64_t n = 0;
    for (unsigned c = 0; c < pon_slots(p) * vold::kPons; ++c) {
        const auto slot = static_cast<uint8_t>(c / vold::kPons + 1), pon = static_cast<uint8_t>(c % vold::kPons + 1);
        if (!dev_.pon_sure(slot, pon, from, to)) continue;
        if (per_pon(s)) {
            ++n;
            continue;
        }
        for (const ExpectedOnu* o : dev_.pon_onus(slot, pon))
            if (dev_.onu_sure(*o, from, to)) n += o->listed;
    }
    return n;
}

void CycleCheck::skipped_pons(unsigned from_index, unsigned to_index, VerifyTime from, VerifyTime to, StreamFindings& out) {
    if (from < grace_until_) return;
    const bool onus = onu_step(pos_);
    for (unsigned c = from_index; c < to_index; ++c) {
        const auto slot = static_cast<uint8_t>(c / vold::kPons + 1), pon = static_cast<uint8_t>(c % vold::kPons + 1);
        if (!dev_.pon_sure(slot, pon, from, to)) continue;
        if (!onus) {
            out.missing.push_back({std::string("missing ") + kNames[pos_] + " for PON " + place(c) + in_cycle(), 1});
            continue;
        }
        std::vector<const ExpectedOnu*> owed;
        uint64_t frames = 0;
        for (const ExpectedOnu* o : dev_.pon_onus(slot, pon))
            if (dev_.onu_sure(*o, from, to)) {
                owed.push_back(o);
                frames += o->listed;
            }
        if (owed.size() == 1)
            out.missing.push_back({std::string("missing ") + kNames[pos_] + " for ONU " + mac_text(owed[0]->mac) + " on PON " +
                                       place(c) + in_cycle(),
                                   frames});
        else if (!owed.empty())
            out.missing.push_back({std::string("missing ") + kNames[pos_] + " for the " + std::to_string(owed.size()) +
                                       " ONUs of PON " + place(c) + in_cycle(),
                                   frames});
    }
}

void CycleCheck::per_pon_frame(const PonReport& r, VerifyTime t, StreamFindings& out) {
    const int k = candidate(dev_.product(), r.slot, r.pon);
    if (off_rhythm_) {
        const Rhythm& rh = rhythms_[pos_ == kA005];
        out.frame = std::string(kNames[pos_]) + " in a cycle without them (every " + std::to_string(rh.period) + "th cycle has them)";
    }
    if (k < 0) return;  // the fields' check says why
    if (static_cast<unsigned>(k) < next_) {
        out.frame = static_cast<unsigned>(k) + 1 == next_ ? "duplicate: PON " + place(static_cast<unsigned>(k)) + " again in this step"
                                                          : "out of order: PON " + place(static_cast<unsigned>(k)) + " after PON " + place(next_ - 1);
        return;
    }
    skipped_pons(next_, static_cast<unsigned>(k), last_at_, t, out);
    next_ = static_cast<unsigned>(k) + 1;
}

void CycleCheck::onu_frame(uint8_t slot, uint8_t pon, ExpectedOnu* onu, VerifyTime t, StreamFindings& out) {
    const int k = candidate(dev_.product(), slot, pon);
    if (k < 0) return;  // the fields' check says why
    if (k < pon_) {
        out.frame = "out of order: PON " + place(static_cast<unsigned>(k)) + " after PON " + place(static_cast<unsigned>(pon_));
        return;
    }
    if (k > pon_) {
        if (pon_ >= 0) close_pon(t, out);
        skipped_pons(next_, static_cast<unsigned>(k), last_at_, t, out);
        pon_ = k;
        next_ = static_cast<unsigned>(k) + 1;
        walk_ = dev_.next_walk();
        pon_at_ = t;
        last_onu_ = nullptr;
    }
    if (!onu) return;
    const unsigned s = pos_ == kA006;
    if (onu->walk[s] == walk_) {
        if (++onu->times[s] > onu->listed) {
            out.frame = "duplicate: ONU " + mac_text(onu->mac) + " again in this walk of PON " + place(static_cast<unsigned>(k));
            return;
        }
    } else {
        onu->walk[s] = walk_;
        onu->times[s] = 1;
    }
    // The daemon's table order, for ONUs whose place in it no report may show otherwise.
    const VerifySpan w = dev_.window();
    if (!any_order_ && last_onu_ && last_onu_ != onu && onu->rank().settled(t, w) && last_onu_->rank().settled(t, w) &&
        onu->rank().current() < last_onu_->rank().current())
        out.frame = "out of order: ONU " + mac_text(onu->mac) + " after " + mac_text(last_onu_->mac) + " on PON " +
                    place(static_cast<unsigned>(k)) + ", against the daemon's table";
    last_onu_ = onu;
}

// The walk of the current PON is over: every ONU it was sure to find, as often as listed.
void CycleCheck::close_pon(VerifyTime t, StreamFindings& out) {
    if (pon_ < 0 || pon_at_ < grace_until_) return;
    const unsigned s = pos_ == kA006;
    const auto slot = static_cast<uint8_t>(pon_ / vold::kPons + 1), pon = static_cast<uint8_t>(pon_ % vold::kPons + 1);
    for (const ExpectedOnu* o : dev_.pon_onus(slot, pon)) {
        const unsigned seen = o->walk[s] == walk_ ? o->times[s] : 0;
        if (seen >= o->listed || !dev_.onu_sure(*o, pon_at_, t)) continue;
        out.missing.push_back({std::string("missing ") + kNames[pos_] + " for ONU " + mac_text(o->mac) + " on PON " +
                                   place(static_cast<unsigned>(pon_)) + in_cycle(),
                               o->listed - seen});
    }
    pon_ = -1;
}

}  // namespace console
