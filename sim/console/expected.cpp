#include "sim/console/expected.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/console/view.h"

namespace console {

namespace {

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

}  // namespace

std::string clock_text(VerifyTime t) {
    return clock_text(std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(VerifyClock::now() - t));
}

std::string shown_onu_name(const Product& p, const std::string& name, const Mac& mac) {
    if (p.onu_names && !name.empty()) return name;
    char b[18];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return b;
}

ExpectedDevice::ExpectedDevice(const vold::model& m, VerifySpan window, int reboot_polls)
    : name(m.name), description(m.description), location(m.location), model_(m),
      product_(product_of(m.product_code)), window_(window), reboot_polls_(reboot_polls) {
    for (int s = 0; s < vold::kSlots; ++s) {
        const vold::card& c = m.cards[static_cast<size_t>(s)];
        ExpectedSlot& e = slots[static_cast<size_t>(s)];
        // A card that the model starts rebooting is up after its polls.
        e.status = History<uint8_t>(c.status);
        e.code = History<std::string>(hex4(c.code));
        e.pons = History<uint8_t>(c.pons);
        for (int p = 0; p < vold::kPons; ++p)
            for (const vold::onu& o : c.onus[static_cast<size_t>(p)])
                add_onu(static_cast<uint8_t>(s + 1), static_cast<uint8_t>(p + 1), o, true);
    }
}

// A MAC listed twice on one PON is one record, reported as often as it is listed.
ExpectedOnu& ExpectedDevice::add_onu(uint8_t slot, uint8_t pon, const vold::onu& o, bool present) {
    auto [it, fresh] = onus.try_emplace({slot, pon, o.mac});
    ExpectedOnu& x = it->second;
    if (!fresh) {
        ++x.listed;
        return x;
    }
    x.slot = slot;
    x.pon = pon;
    x.mac = o.mac;
    x.present = History<bool>(present);
    x.onu_no = History<uint8_t>(o.no);
    x.code = History<std::string>(hex4(o.code));
    x.online = History<uint8_t>(o.state == vold::onu_state::online);
    x.name = History<std::string>(o.name);
    x.factory_name = o.factory_name;
    x.rank = History<uint32_t>(next_rank_++);
    by_pon_[static_cast<size_t>(slot - 1) * vold::kPons + (pon - 1u)].push_back(&x);
    return x;
}

Mac ExpectedDevice::mac() const { return model_.mac; }

ExpectedOnu* ExpectedDevice::onu(uint8_t slot, uint8_t pon, const Mac& m) {
    auto it = onus.find({slot, pon, m});
    return it == onus.end() ? nullptr : &it->second;
}

std::string ExpectedDevice::places_of(const Mac& m) const {
    std::vector<std::pair<uint8_t, uint8_t>> places;
    for (const auto& [key, o] : onus)
        if (o.mac == m) places.emplace_back(o.slot, o.pon);
    std::sort(places.begin(), places.end());
    std::string out;
    for (const auto& [slot, pon] : places) {
        if (!out.empty()) out += ',';
        out += std::to_string(slot);
        out += '/';
        out += std::to_string(pon);
    }
    return out;
}

void ExpectedDevice::set_system(const std::string& n, const std::string& d, const std::string& l, VerifyTime t) {
    name.set(n, t);
    description.set(d, t);
    location.set(l, t);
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
    s.code.set(hex4(code), t);
    s.code.forget(t, window_);
    s.pons.set(pons, t);
    s.pons.forget(t, window_);
}

ExpectedOnu& ExpectedDevice::onu_join(uint8_t slot, uint8_t pon, const vold::onu& o, VerifyTime t) {
    // Nothing of a new one was reported before: no earlier value to accept.
    if (ExpectedOnu* known = onu(slot, pon, o.mac)) {
        ExpectedOnu& x = *known;
        x.onu_no.set(o.no, t);
        x.onu_no.forget(t, window_);
        x.code.set(hex4(o.code), t);
        x.code.forget(t, window_);
        onu_state(x, o.state == vold::onu_state::online, t);
        onu_rename(x, o.name, t);
        // Back on the PON it left: now last in its table.
        x.rank.set(next_rank_++, t);
        x.rank.forget(t, window_);
        auto& list = by_pon_[static_cast<size_t>(slot - 1) * vold::kPons + (pon - 1u)];
        std::erase(list, &x);
        list.push_back(&x);
    } else {
        add_onu(slot, pon, o, false);
    }
    ExpectedOnu& x = *onu(slot, pon, o.mac);
    x.present.set(true, t);
    x.present.forget(t, window_);
    return x;
}

void ExpectedDevice::onu_leave(ExpectedOnu& o, VerifyTime t) {
    o.present.set(false, t);
    o.present.forget(t, window_);
}

// Down for reboot_polls slot polls of the agent, each at most a window apart, then up.
void ExpectedDevice::card_reboot(uint8_t slot, VerifyTime t) {
    if (slot < 1 || slot > vold::kSlots) return;
    History<uint8_t>& h = slots[slot - 1u].status;
    h.pulse(vold::card_rebooting, t, t + window_ * reboot_polls_);
    h.set(vold::card_up, t);
    h.forget(t, window_);
}

void ExpectedDevice::onu_state(ExpectedOnu& o, bool online, VerifyTime t) {
    o.online.set(online ? 1 : 0, t);
    o.online.forget(t, window_);
}

// Offline in the next reboot_polls tables of its PON, then online whatever it was before.
void ExpectedDevice::onu_reboot(ExpectedOnu& o, VerifyTime t) {
    o.online.pulse(0, t, t + window_ * reboot_polls_);
    onu_state(o, true, t);
}

void ExpectedDevice::onu_rename(ExpectedOnu& o, const std::string& n, VerifyTime t) {
    o.name.set(n, t);
    o.name.forget(t, window_);
}

void ExpectedDevice::follow_control(const uint8_t* frame, size_t length, VerifyTime t) {
    // The agent reads fields past a short frame as zero (its buffer is cleared), the CRC bytes
    // included where a field overlaps them.
    uint8_t b[2048] = {};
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
        if (card < 1 || card > vold::kSlots || slots[card - 1u].status.current() == vold::card_empty) break;
        if (b[9] == 1) card_status(card, vold::card_up, t);
        else if (b[9] == 2) card_status(card, vold::card_disabled, t);
        else if (b[9] == 3) card_reboot(card, t);
        break;
    }
    case kCtrlOnu: {
        const uint8_t card = b[8], pon = b[9];
        if (card < 1 || card > vold::kSlots || pon < 1 || pon > 4) break;
        ExpectedOnu* o = onu(card, pon, mac_at(b + 10));
        if (!o) break;
        if (b[16] == 1) {
            onu_reboot(*o, t);
        } else if (b[16] == 2) {
            onu_rename(*o, o->factory_name, t);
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
    return VerifySpan(static_cast<long long>(stale_window_s(m) * 1000));
}

bool ExpectedDevice::onu_sure(const ExpectedOnu& o, VerifyTime from, VerifyTime to) const {
    if (!product_.onus || o.slot > pon_slots(product_) || o.pon > kFetchedPons) return false;
    const ExpectedSlot& card = slots[o.slot - 1u];
    return o.present.all([](bool p) { return p; }, from, to, window_) &&
           card.status.all([](uint8_t s) { return s == vold::card_up; }, from, to, window_) &&
           card.pons.all([&](uint8_t n) { return o.pon <= n; }, from, to, window_);
}

bool ExpectedDevice::pon_sure(uint8_t slot, uint8_t pon, VerifyTime from, VerifyTime to) const {
    return slot >= 1 && slot <= pon_slots(product_) && pon >= 1 && pon <= kWalkedPons &&
           slots[slot - 1u].pons.all([&](uint8_t n) { return pon <= n; }, from, to, window_);
}

}  // namespace console
