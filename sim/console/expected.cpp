/*
 * Turns one OLT model into values with a short history, so that a report can be held against what
 * the device has now and what it had within the window. The constructor fills the slot histories
 * and makes ONU records, which live in one deque while per-PON tables point to them in table
 * order. follow_control decodes a control frame and goes through the same change calls that
 * outside callers use. A change enters a History first, drops what is too old, and for an ONU is
 * then copied back to its plain fields. Times must not run backwards, since dropping goes by the
 * time of the change.
 */
#include "sim/console/expected.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/console/view.h"

namespace console {

std::string code_text(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// Accepts exactly what code_text writes: four digits, lower case. "001a" gives 26, while "1a" and
// "001A" give -1, which no 16-bit code can equal.
int code_value(const std::string& text) {
    if (text.size() != 4) return -1;
    int v = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return -1;
        v = v << 4 | digit;
    }
    return v;
}

// Must run before a field is changed: the histories start from the plain fields, so a value
// overwritten earlier would be lost as the old one. The factory name starts as the present name,
// which is right as long as no rename came first; add_onu replaces it where the two differ.
OnuPast& ExpectedOnu::past() {
    if (!past_)
        past_.reset(new OnuPast{History<bool>(present_), History<uint8_t>(onu_no_), History<uint16_t>(code_),
                                History<uint8_t>(online_), History<std::string>(name_), History<uint32_t>(rank_), name_});
    return *past_;
}

// Needs past_ to exist. Without this copy the views would return the old value from current(), as
// that reads the plain field even when there is a history.
void ExpectedOnu::settle() {
    present_ = past_->present.current();
    onu_no_ = past_->onu_no.current();
    code_ = past_->code.current();
    online_ = past_->online.current();
    name_ = past_->name.current();
    rank_ = past_->rank.current();
}

std::string clock_text(VerifyTime t) {
    // A steady time has no date, so its age is taken off the wall clock: a t two seconds ago
    // becomes the local time now less two seconds.
    return clock_text(std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(VerifyClock::now() - t));
}

namespace {

// "5C:1C:3D:62:01:01", the MAC as an ONU report shows it in place of a name.
void upper_mac(const Mac& mac, char (&out)[17]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < mac.size(); ++i) {
        out[3 * i] = kDigits[mac[i] >> 4];
        out[3 * i + 1] = kDigits[mac[i] & 0xF];
        // No colon after the last byte: six bytes take 12 digits and 5 colons, which fills the 17
        // characters and leaves no room for a terminator. Callers therefore pass the length along.
        if (i + 1 < mac.size()) out[3 * i + 2] = ':';
    }
}

}  // namespace

std::string shown_onu_name(const Product& p, const std::string& name, const Mac& mac) {
    if (p.onu_names && !name.empty()) return name;
    char b[17];
    upper_mac(mac, b);
    return std::string(b, sizeof b);
}

// At every ONU report of a product that shows the MAC: compared where it is formatted.
bool shows_onu_name(const Product& p, const std::string& name, const Mac& mac, const std::string& got) {
    if (p.onu_names && !name.empty()) return name == got;
    char b[17];
    upper_mac(mac, b);
    return got.size() == sizeof b && std::memcmp(got.data(), b, sizeof b) == 0;
}

ExpectedDevice::ExpectedDevice(const vold::model& m, VerifySpan window, int reboot_polls, std::string text)
    : mac_(m.mac), product_(product_of(m.product_code)), window_(window), name(m.name), description(m.description),
      location(m.location), model_(m), reboot_polls_(reboot_polls), text_(std::move(text)) {
    // Left empty for a product without ONU reports, which makes add_onu and onu return nullptr for
    // every place.
    if (product_.onus) pons_.resize(vold::kSlots * vold::kPons);
    for (int s = 0; s < vold::kSlots; ++s) {
        const vold::card& c = m.cards[static_cast<size_t>(s)];
        ExpectedSlot& e = slots[static_cast<size_t>(s)];
        // A card that the model starts rebooting is up after its polls.
        e.status = History<uint8_t>(c.status);
        e.code = History<std::string>(code_text(c.code));
        e.pons = History<uint8_t>(c.pons);
        for (int p = 0; p < vold::kPons; ++p)
            for (const vold::onu& o : c.onus[static_cast<size_t>(p)])
                add_onu(static_cast<uint8_t>(s + 1), static_cast<uint8_t>(p + 1), o, true);
    }
    // The records above were made from m, so with a text at hand the copied lists can go. Swapping
    // with an empty vector gives the memory back, which clear() need not do.
    if (text_.empty()) return;
    for (vold::card& c : model_.cards)
        for (auto& list : c.onus) std::vector<vold::onu>().swap(list);
}

vold::model& ExpectedDevice::network() {
    if (!text_.empty()) {
        // The same text gave the same model once already.
        vold::model whole;
        std::string why;
        if (vold::parse_model(text_, whole, why)) model_ = std::move(whole);
        // Emptied whether or not the parse succeeded, so it is tried once only. A second parse
        // would overwrite the events applied to model_ since the first.
        std::string().swap(text_);
    }
    return model_;
}

const std::vector<ExpectedOnu*>& ExpectedDevice::pon_onus(uint8_t slot, uint8_t pon) const {
    static const std::vector<ExpectedOnu*> none;
    const size_t i = pon_index(slot, pon);
    // The index wraps for slot 0 but is used only after the range tests. An empty pons_ fails the
    // last of them and gives the shared empty list.
    return slot >= 1 && pon >= 1 && pon <= vold::kPons && i < pons_.size() ? pons_[i].onus : none;
}

// A MAC listed twice on one PON is one record, reported as often as it is listed.
ExpectedOnu* ExpectedDevice::add_onu(uint8_t slot, uint8_t pon, const vold::onu& o, bool present) {
    if (pons_.empty() || slot < 1 || slot > vold::kSlots || pon < 1 || pon > vold::kPons) return nullptr;
    if (ExpectedOnu* known = onu(slot, pon, o.mac)) {
        ++known->listed;
        return known;
    }
    // A deque keeps its elements in place when it grows at the end, so the pointers in the tables
    // stay valid.
    ExpectedOnu& x = records_.emplace_back();
    x.slot = slot;
    x.pon = pon;
    x.mac = o.mac;
    x.present_ = present;
    x.onu_no_ = o.no;
    x.code_ = o.code;
    x.online_ = o.state == vold::onu_state::online;
    x.name_ = o.name;
    x.rank_ = next_rank_++;
    // Only an ONU whose factory name differs pays for a history here; for the others
    // factory_name() falls back to the name.
    if (o.factory_name != o.name) x.past().factory_name = o.factory_name;
    pons_[pon_index(slot, pon)].onus.push_back(&x);
    return &x;
}

ExpectedOnu* ExpectedDevice::onu(uint8_t slot, uint8_t pon, const Mac& m) {
    if (pons_.empty() || slot < 1 || slot > vold::kSlots || pon < 1 || pon > vold::kPons) return nullptr;
    PonTable& table = pons_[pon_index(slot, pon)];
    const auto& list = table.onus;
    // The hint may be stale after a join reorders the table, so both bound and MAC are checked.
    // With three ONUs, finding the third leaves next at 3, which is past the end, and the first is
    // tried for a new walk. A failed search leaves the hint and last_ as they were.
    size_t at = table.next < list.size() && list[table.next]->mac == m ? table.next : 0;
    if (at >= list.size() || list[at]->mac != m) {
        at = static_cast<size_t>(std::find_if(list.begin(), list.end(), [&](const ExpectedOnu* o) { return o->mac == m; }) -
                                 list.begin());
        if (at == list.size()) return nullptr;
    }
    table.next = static_cast<uint32_t>(at + 1);
    last_ = &table;
    return list[at];
}

std::array<const void*, 4> ExpectedDevice::next_reads() const {
    if (!last_) return {};
    // Past the end of its PON, the walk goes on with the next PON that has ONUs.
    const PonTable* table = last_;
    size_t at = table->next;
    // If the last hit ended a PON with two ONUs, next is 2; an empty PON after it is skipped and
    // the walk stops at place 0 of the first PON that has any. Running off the last table gives
    // four null pointers.
    for (const PonTable* end = pons_.data() + pons_.size(); at >= table->onus.size() && ++table < end;) at = 0;
    if (table == pons_.data() + pons_.size()) return {};
    const ExpectedOnu* next = table->onus[at];
    return {table, &table->onus[at], next, &slots[next->slot - 1u]};
}

std::string ExpectedDevice::places_of(const Mac& m) const {
    std::string out;
    for (size_t i = 0; i < pons_.size(); ++i) {
        const auto& list = pons_[i].onus;
        if (std::none_of(list.begin(), list.end(), [&](const ExpectedOnu* o) { return o->mac == m; })) continue;
        if (!out.empty()) out += ',';
        // Undoes pon_index: index kPons + 2 is slot 2, PON 3.
        out += std::to_string(i / vold::kPons + 1);
        out += '/';
        out += std::to_string(i % vold::kPons + 1);
    }
    return out;
}

void ExpectedDevice::set_system(const std::string& n, const std::string& d, const std::string& l, VerifyTime t) {
    name.set(n, t);
    description.set(d, t);
    location.set(l, t);
    // The value just replaced ended at t, so it survives this call and stays acceptable for a
    // whole window.
    name.forget(t, window_);
    description.forget(t, window_);
    location.forget(t, window_);
}

void ExpectedDevice::card_status(uint8_t slot, uint8_t status, VerifyTime t) {
    if (slot < 1 || slot > vold::kSlots) return;
    History<uint8_t>& h = slots[slot - 1u].status;
    h.set(status, t);
    h.forget(t, window_);
}

void ExpectedDevice::card_change(uint8_t slot, uint8_t status, uint16_t code, uint8_t pons, VerifyTime t) {
    if (slot < 1 || slot > vold::kSlots) return;
    ExpectedSlot& s = slots[slot - 1u];
    card_status(slot, status, t);
    s.code.set(code_text(code), t);
    s.code.forget(t, window_);
    s.pons.set(pons, t);
    s.pons.forget(t, window_);
}

ExpectedOnu* ExpectedDevice::onu_join(uint8_t slot, uint8_t pon, const vold::onu& o, VerifyTime t) {
    // Nothing of a new one was reported before: no earlier value to accept.
    if (ExpectedOnu* known = onu(slot, pon, o.mac)) {
        // The ONU is known on this PON, so its record is reused and the values from before remain
        // acceptable for a window.
        ExpectedOnu& x = *known;
        OnuPast& h = x.past();
        h.onu_no.set(o.no, t);
        h.onu_no.forget(t, window_);
        h.code.set(o.code, t);
        h.code.forget(t, window_);
        // Back on the PON it left: now last in its table.
        h.rank.set(next_rank_++, t);
        h.rank.forget(t, window_);
        x.settle();
        onu_state(x, o.state == vold::onu_state::online, t);
        onu_rename(x, o.name, t);
        PonTable& table = pons_[pon_index(slot, pon)];
        std::erase(table.onus, &x);
        table.onus.push_back(&x);
    } else if (!add_onu(slot, pon, o, false)) {
        return nullptr;
    }
    // A new record was added as absent, so the history below holds "not there" up to t, and a
    // report within the window may still leave the ONU out.
    ExpectedOnu& x = *onu(slot, pon, o.mac);
    if (!x.present_ || x.past_) {
        OnuPast& h = x.past();
        h.present.set(true, t);
        h.present.forget(t, window_);
        x.settle();
    }
    return &x;
}

// The record stays in its table: late reports may still list the ONU, and a later join finds it
// again.
void ExpectedDevice::onu_leave(ExpectedOnu& o, VerifyTime t) {
    OnuPast& h = o.past();
    h.present.set(false, t);
    h.present.forget(t, window_);
    o.settle();
}

// Down for reboot_polls slot polls of the agent, each at most a window apart, then up.
void ExpectedDevice::card_reboot(uint8_t slot, VerifyTime t) {
    if (slot < 1 || slot > vold::kSlots) return;
    History<uint8_t>& h = slots[slot - 1u].status;
    // With a 10 s window and 3 polls, "rebooting" lasts until t + 30 s and is accepted until t +
    // 40 s. "Up" is the current value from t on, so a quick return is accepted too.
    h.pulse(vold::card_rebooting, t, t + window_ * reboot_polls_);
    h.set(vold::card_up, t);
    h.forget(t, window_);
}

// A value the ONU keeps changes nothing (as History::set), and begins no history.
void ExpectedDevice::onu_state(ExpectedOnu& o, bool online, VerifyTime t) {
    if (!o.past_ && o.online_ == (online ? 1 : 0)) return;
    OnuPast& h = o.past();
    h.online.set(online ? 1 : 0, t);
    h.online.forget(t, window_);
    o.settle();
}

// Offline in the next reboot_polls tables of its PON, then online whatever it was before.
void ExpectedDevice::onu_reboot(ExpectedOnu& o, VerifyTime t) {
    // Creating the history here also keeps onu_state from returning early, so an ONU that was
    // online still gets its old values dropped.
    o.past().online.pulse(0, t, t + window_ * reboot_polls_);
    onu_state(o, true, t);
}

void ExpectedDevice::onu_rename(ExpectedOnu& o, const std::string& n, VerifyTime t) {
    if (!o.past_ && o.name_ == n) return;
    OnuPast& h = o.past();
    h.name.set(n, t);
    h.name.forget(t, window_);
    o.settle();
}

void ExpectedDevice::follow_control(const uint8_t* frame, size_t length, VerifyTime t) {
    // The agent reads fields past a short frame as zero (its buffer is cleared), the CRC bytes
    // included where a field overlaps them.
    uint8_t b[2048] = {};
    // Sixteen bytes reach to the end of the ONU's MAC; the command byte b[16] then reads as zero
    // and matches no ONU command. The upper limit leaves at least one zero after the frame.
    if (length < 16 || length > 2047) return;
    std::memcpy(b, frame, length);
    if (mac_at(b + 2) != mac()) return;  // another device's: returned, then refused
    switch (b[1]) {
    case kCtrlOlt: {
        // The agent sends all three texts, the two it does not set from what it holds, the
        // name cut to 32 bytes; the virtual OLT keeps each up to its first zero.
        const std::string n = name.current().substr(0, kOltNameWidth);
        if (b[8] == 4) set_system(field_text(b + 9, kOltNameWidth), description.current(), location.current(), t);
        else if (b[8] == 5) set_system(n, field_text(b + 9, kOltTextWidth), location.current(), t);
        else if (b[8] == 6) set_system(n, description.current(), field_text(b + 9, kOltTextWidth), t);
        break;
    }
    case kCtrlCard: {
        const uint8_t card = b[8];
        // The range test comes first because it guards the index. An empty slot ignores all three
        // commands.
        if (card < 1 || card > vold::kSlots || slots[card - 1u].status.current() == vold::card_empty) break;
        if (b[9] == 1) card_status(card, vold::card_up, t);
        else if (b[9] == 2) card_status(card, vold::card_disabled, t);
        else if (b[9] == 3) card_reboot(card, t);
        break;
    }
    case kCtrlOnu: {
        const uint8_t card = b[8], pon = b[9];
        // Commands for PON 5 and above change nothing, nor do those for a MAC without a record on
        // that PON.
        if (card < 1 || card > vold::kSlots || pon < 1 || pon > 4) break;
        ExpectedOnu* o = onu(card, pon, mac_at(b + 10));
        if (!o) break;
        if (b[16] == 1) {
            onu_reboot(*o, t);
        } else if (b[16] == 2) {
            onu_rename(*o, std::string(o->factory_name()), t);
            onu_reboot(*o, t);
        } else if (b[16] == 5) {
            onu_rename(*o, field_text(b + 17, 32), t);
        }
        break;
    }
    default: break;
    }
}

VerifySpan ExpectedDevice::default_window(const vold::model& m) {
    // Seconds to milliseconds; the cast cuts off any fraction of a millisecond.
    return VerifySpan(static_cast<long long>(stale_window_s(m) * 1000));
}

bool ExpectedDevice::onu_sure(const ExpectedOnu& o, VerifyTime from, VerifyTime to) const {
    if (!product_.onus || o.slot > pon_slots(product_) || o.pon > kFetchedPons) return false;
    const ExpectedSlot& card = slots[o.slot - 1u];
    // One value that fails within reach of the interval is enough for "not sure". An ONU that
    // joined at 100 s with a 10 s window is unsure for a walk from 105 s, since its absence may
    // still show until 110 s, and sure from 111 s if the card qualifies.
    return o.present().all([](bool p) { return p; }, from, to, window_) &&
           card.status.all([](uint8_t s) { return s == vold::card_up; }, from, to, window_) &&
           card.pons.all([&](uint8_t n) { return o.pon <= n; }, from, to, window_);
}

bool ExpectedDevice::pon_sure(uint8_t slot, uint8_t pon, VerifyTime from, VerifyTime to) const {
    // Unlike onu_sure this does not ask for the card to be up, only that its PON count covered the
    // PON throughout.
    return slot >= 1 && slot <= pon_slots(product_) && pon >= 1 && pon <= kWalkedPons &&
           slots[slot - 1u].pons.all([&](uint8_t n) { return pon <= n; }, from, to, window_);
}

}  // namespace console
