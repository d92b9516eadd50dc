/*
 * Judges decoded uplink frames against the expected state of the device that sent them and keeps
 * the running totals. Models are loaded first, into devices_ with by_mac_ pointing at the same
 * entries. uplink() then finds the connection's record through link_of(), checks the fields of the
 * frame's body, passes the frame to the connection's cycle check and books the outcome in count().
 * Control frames take a second path: sent() notes them in the connection's EchoCheck, and
 * returned() applies them to the expected state, so that later reports are compared with the
 * changed values.
 */
#include "sim/console/verify.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/read_input.h"

namespace console {

namespace {

std::string num(unsigned v) { return std::to_string(v); }

// Gathers all findings about one frame into one line, joined by "; ". An empty text means the
// frame is right, which is what count() tests.
struct Problems {
    std::string text;
    void add(const std::string& what) { text += (text.empty() ? "" : "; ") + what; }
    // "expected KEY=WANT, got GOT"
    void differ(const std::string& key, const std::string& want, const std::string& got) {
        add("expected " + key + "=" + want + ", got " + got);
    }
};

// The text fields of 0xA003 and what the model has for each (empty for a product that sends
// them zero).
void check_base(const ExpectedDevice& e, const BaseInfo& b, VerifyTime t, Problems& p) {
    const vold::model& m = e.model();
    const bool filled = e.product().base_info;
    // For fields that the model holds as one value without a history: no transition window
    // applies, so any difference is wrong at once.
    auto fixed = [&](const char* key, const std::string& want, const std::string& got) {
        const std::string w = filled ? want : "";
        if (w != got) p.differ(key, quoted(w), quoted(got));
    };
    // For fields that control frames can change: any value held within the window passes, but the
    // message names the current one. A product that does not fill the report must send the field
    // empty.
    auto changing = [&](const char* key, const History<std::string>& h, const std::string& got) {
        if (filled ? !h.accepts(got, t, e.window()) : !got.empty())
            p.differ(key, quoted(filled ? h.current() : ""), quoted(got));
    };
    fixed("model", m.model_string, b.model);
    fixed("app_version", m.app_version, b.app_version);
    fixed("hw_version", m.hw_version, b.hw_version);
    fixed("serial", m.serial_number, b.serial);
    // The model's date may be longer than what is compared: its first 16 characters must equal the
    // frame's field.
    fixed("date", m.date_text.substr(0, 16), b.date);
    changing("name", e.name, b.name);
    changing("description", e.description, b.description);
    changing("location", e.location, b.location);
    fixed("ip", m.ip, b.ip);
    fixed("gw", m.gw, b.gw);
    fixed("nm", m.nm, b.nm);
    // The numeric fields follow the same rule as the texts: a product that does not fill this
    // report must send 0 here.
    if (b.vlan != (filled ? m.vlan : 0)) p.differ("vlan", num(filled ? m.vlan : 0), num(b.vlan));
    if (b.extra != (filled ? m.extra_value : 0)) p.differ("extra", num(filled ? m.extra_value : 0), num(b.extra));
}

// The PONs an ONU report walks: each reported slot's own ports (at most 8), of which the agent
// fetches the first five.
bool onu_pon_walked(const ExpectedDevice& e, uint8_t slot, uint8_t pon, VerifyTime t) {
    // The range test must come before the lookup, because slot 0 would index slots[-1]. Any port
    // count held within the window will do: for a card that has just gone from 4 PONs to 2, PON 3
    // still passes until the window is over.
    const Product& pr = e.product();
    if (slot < 1 || slot > (pr.chassis ? vold::kSlots : 1) || pon < 1 || pon > kFetchedPons) return false;
    return e.slots[slot - 1u].pons.any([&](uint8_t n) { return pon <= std::min<uint8_t>(n, vold::kPons); }, t,
                                       e.window());
}

// The fields that A002 and A006 share, so that check_onu serves both. The code pointer and the
// name reference lead into the decoded frame, so a report must not outlive it; a null code skips
// the code check.
struct OnuReport {
    uint8_t slot, pon;
    Mac mac;
    uint8_t onu_no;
    const std::string* code;  // 0xA002 only
    uint8_t state;
    const std::string& name;
};

// The model's ONU that the report names, if any.
ExpectedOnu* check_onu(ExpectedDevice& e, const OnuReport& r, VerifyTime t, Problems& p) {
    // Returns the ONU even when some of its fields are wrong, so that the cycle check can still
    // place the frame in the walk. Null means that the model has no ONU with this MAC at this slot
    // and PON.
    const VerifySpan w = e.window();
    if (!onu_pon_walked(e, r.slot, r.pon, t))
        p.add("slot/pon " + num(r.slot) + "/" + num(r.pon) + " is not walked by this report for this model");
    ExpectedOnu* o = e.onu(r.slot, r.pon, r.mac);
    if (!o) {
        // Tells two cases apart: a MAC the model does not know at all, and one it knows under
        // another slot or PON, whose real places are then named as the expected value.
        const std::string places = e.places_of(r.mac);
        if (places.empty()) p.add("no ONU with MAC " + mac_text(r.mac) + " in the model");
        else p.differ("slot/pon", places, num(r.slot) + "/" + num(r.pon));
        return nullptr;
    }
    // A removed ONU can still be found, since its presence is itself a history; its reports stay
    // right for as long as the window reaches back to when it was there.
    if (!o->present().accepts(true, t, w)) p.add("the ONU is no longer in the model");
    const ExpectedSlot& card = e.slots[r.slot - 1u];
    if (!card.status.accepts(vold::card_up, t, w))
        p.add("card " + num(r.slot) + " is not up (status " + num(card.status.current()) + "), so it lists no ONU");
    if (!card.pons.any([&](uint8_t n) { return r.pon <= n; }, t, w))
        p.add("card " + num(r.slot) + " has " + num(card.pons.current()) + " PONs");
    if (!o->onu_no().accepts(r.onu_no, t, w)) p.differ("onu_no", num(o->onu_no().current()), num(r.onu_no));
    if (r.code) {
        // A text that is no code gives a negative value, which has to be caught before the cast:
        // -1 would turn into 65535 and be compared as if it were a code.
        const int code = code_value(*r.code);
        if (code < 0 || !o->code().accepts(static_cast<uint16_t>(code), t, w))
            p.differ("code", quoted(code_text(o->code().current())), quoted(*r.code));
    }
    if (!o->online().accepts(r.state, t, w)) p.differ("state", num(o->online().current()), num(r.state));
    const Product& pr = e.product();
    // The name in a frame is not always the model's own: what is shown depends on the product and
    // the MAC. So each name held in the window is tested through shows_onu_name, and the message
    // shows the current name in the same form.
    if (!o->name().any([&](const std::string& n) { return shows_onu_name(pr, n, r.mac, r.name); }, t, w))
        p.differ("onu_name", quoted(shown_onu_name(pr, o->name().current(), r.mac)), quoted(r.name));
    return o;
}

// The code is already text here, so its zero form is "0000" and not an empty string.
bool all_zero(const SlotBlock& b) { return b.status == 0 && b.code == "0000" && b.pon_count == 0 && b.pon_count_again == 0; }

}  // namespace

// Both kinds of failure put the path into the error, so add_model_list can pass it on unchanged.
// The device is added after a successful parse, so a failing file leaves the verifier as it was.
bool Verifier::add_model_file(const std::string& path, std::string& error) {
    std::string text, why;
    if (!sim::read_input(path, text, sim::kModelFileBytes, why)) {
        error = "cannot read model " + path + ": " + why;
        return false;
    }
    vold::model m;
    if (!vold::parse_model(text, m, why)) {
        error = path + ": " + why;
        return false;
    }
    add_model(m, std::move(text));
    return true;
}

// Models are added as the lines are read: when a later line fails, those before it stay loaded, so
// a false return means that the run should not go on.
bool Verifier::add_model_list(const std::string& path, std::string& error) {
    constexpr size_t kListBytes = size_t{16} << 20;  // a model a line: a fleet's thousands many times over
    std::string text, why;
    if (!sim::read_input(path, text, kListBytes, why)) {
        error = "cannot read model list " + path + ": " + why;
        return false;
    }
    std::istringstream in(text);
    size_t models = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string last;
        // The "#" test looks at the first word, before the loop below moves on to the last one. A
        // line "7 lab models/a.txt" thus loads models/a.txt, and a path cannot contain spaces.
        if (!(words >> last) || last[0] == '#') continue;  // a blank or comment line
        for (std::string word; words >> word;) last = word;
        if (!add_model_file(last, error)) return false;
        ++models;
    }
    if (models == 0) {
        // A check of nothing would end as "wrong=0" all the same.
        error = path + " names no model";
        return false;
    }
    return true;
}

// A window of 0 means the model's own default. The pointer put into by_mac_ stays good while more
// models are added, because a std::map does not move its entries. A second model with the same MAC
// replaces the expectation in the same entry and keeps its counts.
void Verifier::add_model(const vold::model& m, std::string text) {
    const VerifySpan w = window_.count() > 0 ? window_ : ExpectedDevice::default_window(m);
    Device& d = devices_[m.mac];
    d.expect = std::make_unique<ExpectedDevice>(m, w, reboot_polls_, std::move(text));
    by_mac_[m.mac] = &d;
}

// The verifier keeps ownership; the pointer is good until another model with the same MAC is
// added.
ExpectedDevice* Verifier::device(const Mac& mac) {
    auto it = by_mac_.find(mac);
    return it == by_mac_.end() ? nullptr : it->second->expect.get();
}

// One model stands for whatever connects; with several, the device MAC chooses.
Verifier::Link* Verifier::link_of(Hint& hint, const Mac& mac, VerifyTime t) {
    // The quick path for a connection that goes on reporting the same device. With a single model
    // the MAC does not matter, and a foreign one is left for uplink() to report.
    if (hint.link && (hint.link->mac == mac || devices_.size() == 1)) return hint.link;
    Device* d = nullptr;
    if (devices_.size() == 1) d = &devices_.begin()->second;
    else if (auto it = by_mac_.find(mac); it != by_mac_.end()) d = it->second;
    // An unknown MAC creates no record and leaves the hint and any earlier link of this connection
    // as they were.
    if (!d) return nullptr;
    Link& l = links_[hint.conn];
    // A new connection, or one whose device has changed, starts afresh: its cycle check begins at
    // t and no slot counts as filled. The link gets the model's MAC, not the frame's. The hint may
    // keep the address, as an unordered_map leaves its elements in place when it grows.
    if (l.device != d) l = Link{d->expect->mac(), d, std::make_unique<CycleCheck>(*d->expect, t, any_order_), {}};
    hint.link = &l;
    return &l;
}

// Books one received frame and, when it is wrong, puts the report type and place before the
// problems. The device may be null, for a frame no model answers for; the totals count it all the
// same.
std::string Verifier::count(Device* d, std::string problems, const Decoded& f) {
    ++checked_;
    if (d) ++d->checked;
    if (problems.empty()) return {};
    ++wrong_;
    if (d) ++d->wrong;
    char head[8];
    std::snprintf(head, sizeof head, "%04X", f.head);
    std::string where;
    if (auto* o = std::get_if<OnuInfo>(&f.body))
        where = " slot=" + num(o->slot) + " pon=" + num(o->pon) + " onu_mac=" + mac_text(o->mac);
    else if (auto* s = std::get_if<OnuStatus>(&f.body))
        where = " slot=" + num(s->slot) + " pon=" + num(s->pon) + " onu_mac=" + mac_text(s->mac);
    else if (auto* r = std::get_if<PonReport>(&f.body))
        where = " slot=" + num(r->slot) + " pon=" + num(r->pon);
    return head + where + ": " + problems;
}

// A missing frame raises all three counters, so that wrong includes missing: 100 right frames and
// a gap of 3 give checked=103 wrong=3 missing=3.
void Verifier::count_missing(Device* d, uint64_t frames) {
    checked_ += frames;
    wrong_ += frames;
    missing_ += frames;
    if (d) {
        d->checked += frames;
        d->wrong += frames;
        d->missing += frames;
    }
}

// The checks go from the outside in: CRC, then length and body, then the device, then the fields.
// Each of the first three ends the judgement on failure, because the later ones read what it has
// established. Such a frame is counted but never reaches the cycle check.
std::string Verifier::uplink(Hint& hint, const Decoded& f, VerifyTime t) {
    Link* link = link_of(hint, f.mac, t);
    Device* d = link ? link->device : nullptr;
    Problems p;
    const UplinkType* type = find_uplink(f.head);
    if (!f.crc_ok) {
        char crc[64];
        std::snprintf(crc, sizeof crc, "a good CRC, got crc_calc=%04x crc_stored=%04x", f.crc_calc, f.crc_stored);
        p.add(std::string("expected ") + crc);
        return count(d, p.text, f);
    }
    if (!type || f.length != type->length || std::holds_alternative<std::monostate>(f.body)) {
        p.add("expected len=" + (type ? num(static_cast<unsigned>(type->length)) : std::string("?")) + ", got " +
              num(static_cast<unsigned>(f.length)));
        return count(d, p.text, f);
    }
    if (!d) {
        p.add("no model has device mac=" + mac_text(f.mac));
        return count(d, p.text, f);
    }
    ExpectedDevice& e = *d->expect;
    // This can differ just when a single model stands for whatever connects; with several, the
    // link was chosen by this very MAC.
    if (f.mac != link->mac) p.differ("mac", mac_text(link->mac), mac_text(f.mac));
    // Both positions are negative when there is nothing to report, otherwise the offset of the
    // offending byte.
    if (f.pad_nonzero >= 0) p.add("byte " + num(static_cast<unsigned>(f.pad_nonzero)) + " is not zero");
    if (f.text_tail >= 0)
        p.add("byte " + num(static_cast<unsigned>(f.text_tail)) + " after the end of a text field is not zero");
    const Product& pr = e.product();
    const VerifySpan w = e.window();
    ExpectedOnu* onu = nullptr;
    if (auto* s = std::get_if<SlotInfo>(&f.body)) {
        if (s->device_type != pr.device_type) p.differ("device_type", num(pr.device_type), num(s->device_type));
        for (size_t n = 0; n < pr.slot_blocks; ++n) {
            const SlotBlock& b = s->slots[n];
            const ExpectedSlot& x = e.slots[n];
            const std::string k = "slot" + num(static_cast<unsigned>(n + 1)) + ".";
            // An empty block on a connection that has not yet shown this slot filled is excused
            // during the start. After that it is right only if the model allows status 0, and the
            // field checks below apply to it too.
            if (all_zero(b) && !link->filled[n]) {
                if (link->stream->starting(t)) continue;  // not polled yet
                if (!x.status.accepts(0, t, w)) p.add("slot" + num(static_cast<unsigned>(n + 1)) + " block never filled on this connection");
            }
            // Once set, this stays set: a block that falls back to zero later is judged like any
            // other.
            link->filled[n] = link->filled[n] || !all_zero(b);
            if (!x.status.accepts(b.status, t, w)) p.differ(k + "status", num(x.status.current()), num(b.status));
            if (!x.code.accepts(b.code, t, w)) p.differ(k + "code", quoted(x.code.current()), quoted(b.code));
            if (!x.pons.accepts(b.pon_count, t, w)) p.differ(k + "pons", num(x.pons.current()), num(b.pon_count));
            // Compared with the frame's own first count and not with the model, so one wrong count
            // is not reported twice.
            if (b.pon_count_again != b.pon_count) p.differ(k + "pons_again", num(b.pon_count), num(b.pon_count_again));
        }
    } else if (auto* b = std::get_if<BaseInfo>(&f.body)) {
        check_base(e, *b, t, p);
    } else if (auto* o = std::get_if<OnuInfo>(&f.body)) {
        if (!pr.onus) p.add("this product sends no A002");
        else onu = check_onu(e, {o->slot, o->pon, o->mac, o->onu_no, &o->code, o->state, o->name}, t, p);
    } else if (auto* st = std::get_if<OnuStatus>(&f.body)) {
        if (!pr.onus) p.add("this product sends no A006");
        else onu = check_onu(e, {st->slot, st->pon, st->mac, st->onu_no, nullptr, st->state, st->name}, t, p);
        if (st->marker != 1) p.differ("marker", "1", num(st->marker));
    } else if (auto* r = std::get_if<PonReport>(&f.body)) {
        // The slot is checked before it is used as an index. Unlike the ONU reports, this one
        // covers a card's ports up to kPons, not just the fetched ones.
        const bool walked =
            pr.per_pon && r->slot >= 1 && r->slot <= (pr.chassis ? vold::kSlots : 1) && r->pon >= 1 &&
            e.slots[r->slot - 1u].pons.any([&](uint8_t n) { return r->pon <= std::min<uint8_t>(n, vold::kPons); }, t, w);
        if (!walked) p.add("slot/pon " + num(r->slot) + "/" + num(r->pon) + " is not reported for this model");
        if (std::any_of(r->counters.begin(), r->counters.end(), [](uint64_t c) { return c != 0; }))
            p.add("expected counters all zero");
    }
    // Where the frame stands in its cycle, and what should have come before it.
    StreamFindings found;
    // Frames with wrong fields go in as well, since they still hold a place in the cycle. The ONU
    // is null for other report types and for one the model does not know at that place.
    link->stream->frame(f, onu, t, found);
    if (!found.frame.empty()) p.add(found.frame);
    // Gaps are booked apart from the frame that revealed them, which may itself be right; their
    // lines wait for missing_lines().
    for (const auto& m : found.missing) {
        count_missing(d, m.frames);
        lines_.push_back(m.line);
    }
    cycles_ += found.cycles_ended;
    const auto onu_next = e.next_reads();
    // The order has to match kLines in prefetch(), which gives the number of cache lines to ask
    // for at each position.
    hint.next = {link, d, &e, link->stream.get(), onu_next[0], onu_next[1], onu_next[2], onu_next[3]};
    return count(d, p.text, f);
}

// The connection's EchoCheck is made at its first control frame; later frames go to the same one.
void Verifier::sent(unsigned conn, uint64_t id, std::span<const uint8_t> frame, bool whole, VerifyTime t) {
    echoes_.try_emplace(conn, return_bound_).first->second.sent(id, frame, whole, t);
}

std::string Verifier::returned(unsigned conn, uint64_t id, const uint8_t* frame, size_t length, VerifyTime t) {
    Device* d = nullptr;
    if (auto it = links_.find(conn); it != links_.end()) d = it->second.device;
    else if (length >= 8) {
        Hint hint{conn};
        Link* l = link_of(hint, mac_at(frame + 2), t);
        d = l ? l->device : nullptr;
    }
    ++checked_;
    if (d) {
        ++d->checked;
        // The change is followed even if the return turns out to be late, because the agent
        // carries the command out either way.
        d->expect->follow_control(frame, length, t);
    }
    auto e = echoes_.find(conn);
    std::string late = e == echoes_.end() ? std::string() : e->second.returned(id, t);
    if (!late.empty()) {
        ++wrong_;
        if (d) ++d->wrong;
    }
    return late;
}

// Shared by overdue() and forgotten(), which differ in the EchoCheck question they pass. An empty
// answer counts nothing; any other books one missing frame.
std::string Verifier::echo_missing(unsigned conn, uint64_t id, VerifyTime t,
                                   std::string (EchoCheck::*ask)(uint64_t, VerifyTime)) {
    auto e = echoes_.find(conn);
    if (e == echoes_.end()) return {};
    std::string line = (e->second.*ask)(id, t);
    if (line.empty()) return line;
    Device* d = nullptr;
    if (auto it = links_.find(conn); it != links_.end()) d = it->second.device;
    count_missing(d, 1);
    return line;
}

// Such bytes count as one frame, checked and wrong, whatever their length. They are charged to a
// device if the connection already has one.
std::string Verifier::broken(unsigned conn, const std::string& what) {
    ++checked_;
    ++wrong_;
    if (auto it = links_.find(conn); it != links_.end() && it->second.device) {
        Device& d = *it->second.device;
        ++d.checked;
        ++d.wrong;
    }
    return what;
}

std::string Verifier::summary() const {
    return "verify checked=" + std::to_string(checked_) + " wrong=" + std::to_string(wrong_) +
           " missing=" + std::to_string(missing_) + " cycles=" + std::to_string(cycles_);
}

void Verifier::stats_lines(std::string& out) const {
    out += summary();
    out += '\n';
    // Every second, a line per device: formatted by hand (see append_number).
    for (const auto& [mac, d] : devices_) {
        out += "verify_agent ";
        append_mac_text(out, mac);
        out += " checked=";
        append_number(out, d.checked);
        out += " wrong=";
        append_number(out, d.wrong);
        out += " missing=";
        append_number(out, d.missing);
        out += '\n';
    }
}

}  // namespace console
