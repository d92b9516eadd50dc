/*
 * Parses, prints, checks and applies network events on a model, and draws random valid ones. Text
 * becomes an event through parse_event; apply_event then runs check_event and, only if it accepts,
 * one of the apply functions, which rely on that check. play_script runs a whole script on a copy
 * of the model to list what would be refused, and churn::pick passes its draws through the same
 * check_event. Slots and PONs are 0-based in an event and 1-based in its text.
 */
#include "sim/vold/events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace vold {

namespace {

struct kind_word {
    event_kind kind;
    const char* text;
};

// kind_name indexes this by the enum's value, so the rows must stand in the order of event_kind
// and a new kind needs its row at the same position.
constexpr kind_word kKinds[kEventKinds] = {
    {event_kind::onu_offline, "onu offline"}, {event_kind::onu_online, "onu online"},
    {event_kind::onu_dying, "onu dying"},     {event_kind::onu_rejected, "onu rejected"},
    {event_kind::onu_join, "onu join"},       {event_kind::onu_leave, "onu leave"},
    {event_kind::onu_rename, "onu rename"},   {event_kind::pon_cut, "pon cut"},
    {event_kind::pon_restore, "pon restore"}, {event_kind::card_fail, "card fail"},
    {event_kind::card_up, "card up"},         {event_kind::card_remove, "card remove"},
    {event_kind::card_insert, "card insert"},
};

// Holds only while the ONU kinds come first in the enum and end with onu_rename; parse_event
// relies on the order likewise, taking card_fail and what follows as card events.
bool is_onu(event_kind k) { return k <= event_kind::onu_rename; }
bool is_pon(event_kind k) { return k == event_kind::pon_cut || k == event_kind::pon_restore; }

std::string where(int slot, int pon) { return std::to_string(slot + 1) + "/" + std::to_string(pon + 1); }
std::string slot_text(int slot) { return "slot " + std::to_string(slot + 1); }

// A card in its slot: one the model defines and that has not been pulled.
bool in_slot(const card& c) { return c.status != card_empty; }

const onu* find_onu(const std::vector<onu>& list, const std::array<uint8_t, 6>& mac) {
    auto it = std::find_if(list.begin(), list.end(), [&](const onu& o) { return o.mac == mac; });
    return it == list.end() ? nullptr : &*it;
}

// Where else in the model a MAC is in use, as "PON S/P", or "".
std::string mac_in_use(const model& m, const std::array<uint8_t, 6>& mac) {
    // Pulled cards are searched too: apply_card leaves a card's ONUs in place when it goes out, so
    // their MACs stay taken.
    for (int s = 0; s < kSlots; ++s)
        for (int p = 0; p < kPons; ++p)
            if (find_onu(m.cards[s].onus[p], mac)) return "PON " + where(s, p);
    return {};
}

// Numbers 1, 2 and 4 taken give 3. A join does not meet the 0, as check_onu lets it onto a PON
// only below 128 ONUs, fewer than there are numbers.
uint8_t lowest_free_no(const std::vector<onu>& list) {
    for (int n = 1; n <= 254; ++n)
        if (std::none_of(list.begin(), list.end(), [&](const onu& o) { return o.no == n; }))
            return static_cast<uint8_t>(n);
    return 0;
}

bool refuse(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// The slot holds its card and the PON is one of the card's.
bool card_and_pon(const card& c, const event& e, std::string& why) {
    // `removed` tells a card that was pulled, and can be put back, from a slot the model never
    // filled; both are card_empty.
    if (!in_slot(c)) return refuse(why, slot_text(e.slot) + (c.removed ? " is empty (its card is out)" : " holds no card"));
    if (e.pon >= c.pons)
        return refuse(why, "PON " + where(e.slot, e.pon) + " is beyond the card's " + std::to_string(c.pons) + " PONs");
    return true;
}

// Join returns early, since it alone needs the MAC to be absent; the other kinds must find their
// ONU on the very PON named. `e.slot` is used directly as an index, so it must lie within the
// slots, as parse_event ensures.
bool check_onu(const model& m, const event& e, std::string& why) {
    const card& c = m.cards[e.slot];
    if (!card_and_pon(c, e, why)) return false;
    const std::vector<onu>& list = c.onus[e.pon];
    const bool state_change = e.kind == event_kind::onu_offline || e.kind == event_kind::onu_online ||
                              e.kind == event_kind::onu_dying || e.kind == event_kind::onu_rejected;
    // A restore puts back each ONU's state from before the cut, so a state set meanwhile would be
    // lost. Leaving and renaming set no state and stay allowed.
    if (c.cut[e.pon] && (state_change || e.kind == event_kind::onu_join))
        return refuse(why, "the fibre of PON " + where(e.slot, e.pon) + " is cut");
    const std::string mac = mac_text(e.mac);
    if (e.kind == event_kind::onu_join) {
        if (list.size() >= kOnusPerPon)
            return refuse(why, "PON " + where(e.slot, e.pon) + " already holds " + std::to_string(kOnusPerPon) + " ONUs");
        const std::string used = mac_in_use(m, e.mac);
        if (!used.empty()) return refuse(why, "an ONU " + mac + " is already on " + used);
        if (e.no && std::any_of(list.begin(), list.end(), [&](const onu& o) { return o.no == e.no; }))
            return refuse(why, "ONU number " + std::to_string(e.no) + " is taken on PON " + where(e.slot, e.pon));
        return true;
    }
    const onu* o = find_onu(list, e.mac);
    if (!o) return refuse(why, "no ONU " + mac + " on PON " + where(e.slot, e.pon));
    switch (e.kind) {
    case event_kind::onu_offline:
        // Offline with offline_polls still counting is a reboot that would end online. The event
        // is accepted then, and apply_onu clears the count so that the ONU stays down.
        if (o->state == onu_state::offline && !o->offline_polls) return refuse(why, "ONU " + mac + " is already offline");
        break;
    case event_kind::onu_online:
        if (o->state == onu_state::online) return refuse(why, "ONU " + mac + " is already online");
        break;
    case event_kind::onu_dying:
        // The gasp is the last word of an ONU losing power: one already down has none to send.
        if (o->state == onu_state::offline || o->state == onu_state::dying)
            return refuse(why, "ONU " + mac + " is already down");
        break;
    case event_kind::onu_rejected:
        if (o->state == onu_state::rejected) return refuse(why, "ONU " + mac + " is already rejected");
        break;
    case event_kind::onu_rename:
        if (o->name == e.name) return refuse(why, "ONU " + mac + " is already named \"" + e.name + "\"");
        break;
    default: break;
    }
    return true;
}

// Cuts and restores have to alternate: a second cut would find the gasps of the first still
// counting, save those ONUs as offline in before_cut, and the restore would not bring them back
// online.
bool check_pon(const model& m, const event& e, std::string& why) {
    const card& c = m.cards[e.slot];
    if (!card_and_pon(c, e, why)) return false;
    if (e.kind == event_kind::pon_cut && c.cut[e.pon]) return refuse(why, "PON " + where(e.slot, e.pon) + " is already cut");
    if (e.kind == event_kind::pon_restore && !c.cut[e.pon])
        return refuse(why, "the fibre of PON " + where(e.slot, e.pon) + " is not cut");
    return true;
}

bool check_card(const model& m, const event& e, std::string& why) {
    const card& c = m.cards[e.slot];
    const std::string s = slot_text(e.slot);
    switch (e.kind) {
    case event_kind::card_insert:
        if (in_slot(c)) return refuse(why, s + " already holds its card");
        if (!c.removed) return refuse(why, s + " has no card to put back (the model defines none)");
        return true;
    case event_kind::card_remove:
        if (!in_slot(c)) return refuse(why, s + " is already empty");
        return true;
    default: break;
    }
    if (!in_slot(c)) return refuse(why, s + (c.removed ? " is empty (its card is out)" : " holds no card"));
    // Compared with this card's own fail_status, so a card down with another status can still
    // fail.
    if (e.kind == event_kind::card_fail && c.status == c.fail_status) return refuse(why, "the card in " + s + " has already failed");
    if (e.kind == event_kind::card_up && c.status == card_up) return refuse(why, "the card in " + s + " is already up");
    return true;
}

// Needs an event that check_onu has accepted: the ONU found below is used without testing for the
// end of the list.
void apply_onu(card& c, const event& e, int dying_polls) {
    std::vector<onu>& list = c.onus[e.pon];
    if (e.kind == event_kind::onu_join) {
        onu o;
        o.mac = e.mac;
        o.no = e.no ? e.no : lowest_free_no(list);
        o.code = e.code;
        o.name = o.factory_name = e.name;
        list.push_back(o);
        return;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const onu& o) { return o.mac == e.mac; });
    if (e.kind == event_kind::onu_leave) {
        list.erase(it);
        return;
    }
    onu& o = *it;
    if (e.kind == event_kind::onu_rename) {
        o.name = e.name;
        return;
    }
    // Ends a reboot or gasp under way, whose countdown belongs to the state being replaced.
    o.offline_polls = o.dying_polls = 0;
    switch (e.kind) {
    case event_kind::onu_offline: o.state = onu_state::offline; break;
    case event_kind::onu_online: o.state = onu_state::online; break;
    case event_kind::onu_rejected: o.state = onu_state::rejected; break;
    default:
        o.state = onu_state::dying;
        // At least 1 even when 0 is asked for, because apply_pon takes a count of 0 to mean that
        // no gasp is running.
        o.dying_polls = std::max(1, dying_polls);
        break;
    }
}

// A cut remembers where each ONU would have ended, and a restore returns it there. One that is
// offline with offline_polls 3 is saved as online, gets no gasp, and is online after the restore;
// one with dying_polls 2 is saved as offline, gasps again with a fresh count, and is offline after
// it.
void apply_pon(card& c, const event& e, int dying_polls) {
    c.cut[e.pon] = e.kind == event_kind::pon_cut;
    for (onu& o : c.onus[e.pon]) {
        if (e.kind == event_kind::pon_restore) {
            o.state = o.before_cut;
            o.offline_polls = o.dying_polls = 0;
            continue;
        }
        // What the ONU would have settled in: a reboot ends online, a gasp offline.
        o.before_cut = o.offline_polls ? onu_state::online : o.dying_polls ? onu_state::offline : o.state;
        // Cleared only after before_cut has been worked out from it: the reboot must not end while
        // the fibre is cut.
        o.offline_polls = 0;
        if (o.state == onu_state::offline) continue;  // down already: no gasp
        o.state = onu_state::dying;
        o.dying_polls = std::max(1, dying_polls);
    }
}

// A card reboot under way is cancelled whatever the event. The card's ONUs and cut fibres are not
// touched, so a pulled card comes back with both.
void apply_card(card& c, const event& e) {
    c.reboot_polls = 0;
    switch (e.kind) {
    case event_kind::card_fail: c.status = c.fail_status; break;
    case event_kind::card_up: c.status = card_up; break;
    case event_kind::card_remove:
        c.status = card_empty;
        c.removed = true;
        break;
    default:
        c.status = card_up;
        c.removed = false;
        break;
    }
}

bool parse_kind(const std::string& first, const std::string& second, event_kind& k) {
    const std::string both = first + " " + second;
    for (const auto& w : kKinds)
        if (both == w.text) return k = w.kind, true;
    return false;
}

}  // namespace

const char* kind_name(event_kind k) { return kKinds[static_cast<int>(k)].text; }

std::string event_text(const event& e) {
    std::string out = kind_name(e.kind);
    out += ' ';
    if (is_onu(e.kind)) {
        out.append(where(e.slot, e.pon)).append(" ").append(mac_text(e.mac));
        if (e.kind == event_kind::onu_rename) out.append(" ").append(e.name);
        if (e.kind == event_kind::onu_join) {
            char code[16];
            std::snprintf(code, sizeof code, " code=%04x", e.code);
            out += code;
            if (e.no) out.append(" no=").append(std::to_string(e.no));
            if (!e.name.empty()) out.append(" name=").append(e.name);
        }
    } else if (is_pon(e.kind)) {
        out += where(e.slot, e.pon);
    } else {
        out += std::to_string(e.slot + 1);
    }
    return out;
}

// Fills a local event and copies it out at the end, so a text that fails leaves `e` unchanged.
// Whether the ONU or card exists is left to check_event.
bool parse_event(const std::string& text, event& e, std::string& error) {
    std::istringstream in(text);
    std::string first, second, place;
    in >> first >> second;
    event out;
    if (!parse_kind(first, second, out.kind)) {
        error = "unknown event \"" + trim(first + " " + second) + "\"";
        return false;
    }
    if (!(in >> place)) {
        error = std::string(kind_name(out.kind)) + " needs " + (out.kind >= event_kind::card_fail ? "a slot" : "SLOT/PON");
        return false;
    }
    if (out.kind >= event_kind::card_fail) {
        unsigned long slot;
        if (!parse_uint(place, kSlots, slot) || slot == 0) {
            error = "slot \"" + place + "\" is not 1 to 8";
            return false;
        }
        out.slot = static_cast<int>(slot) - 1;
    } else if (!parse_slot_pon(place, out.slot, out.pon)) {
        error = "\"" + place + "\" is not SLOT/PON (1-8/1-8)";
        return false;
    }
    if (is_onu(out.kind)) {
        std::string mac;
        if (!(in >> mac) || !parse_mac(mac, out.mac)) {
            error = std::string(kind_name(out.kind)) + " needs the ONU's MAC";
            return false;
        }
    }
    std::string rest;
    std::getline(in, rest);
    rest = trim(rest);
    if (out.kind == event_kind::onu_rename) {
        if (rest.empty() || rest.size() > 32) {
            error = "a new name of 1 to 32 characters";
            return false;
        }
        out.name = rest;
    } else if (out.kind == event_kind::onu_join) {
        std::istringstream fields(rest);
        std::map<std::string, std::string> kv;
        if (!parse_pairs(fields, "name", kv, error)) return false;
        // A known key with a bad value ends in the same error as an unknown key. no=0 is refused,
        // since 0 in the event means automatic numbering; code is read as hexadecimal.
        for (const auto& [k, v] : kv) {
            unsigned long n;
            if (k == "code" && parse_uint(v, 0xffff, n, 16)) out.code = static_cast<uint16_t>(n);
            else if (k == "no" && parse_uint(v, 254, n) && n > 0) out.no = static_cast<uint8_t>(n);
            else if (k == "name" && v.size() <= 32) out.name = v;
            else {
                error = "bad join field " + k + "=" + v;
                return false;
            }
        }
    } else if (!rest.empty()) {
        error = "unexpected \"" + rest + "\" after " + kind_name(out.kind);
        return false;
    }
    e = out;
    return true;
}

bool check_event(const model& m, const event& e, std::string& why) {
    if (is_onu(e.kind)) return check_onu(m, e, why);
    if (is_pon(e.kind)) return check_pon(m, e, why);
    return check_card(m, e, why);
}

bool apply_event(model& m, const event& e, int dying_polls, std::string& why) {
    if (!check_event(m, e, why)) return false;
    card& c = m.cards[e.slot];
    if (is_onu(e.kind)) apply_onu(c, e, dying_polls);
    else if (is_pon(e.kind)) apply_pon(c, e, dying_polls);
    else apply_card(c, e);
    return true;
}

bool parse_script(const std::string& text, std::vector<scripted_event>& out, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    std::vector<scripted_event> list;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        scripted_event s;
        s.line = number;
        std::string rest;
        if (!parse_at(t, s.at, rest)) {
            error = "line " + std::to_string(number) + ": expected \"at SECONDS EVENT\"";
            return false;
        }
        if (!rest.empty() && rest[0] == '@') {
            const size_t sp = rest.find(' ');
            unsigned long n;
            // In "@3 pon cut 1/2" the space is at 2, so one character, "3", is read as the number.
            // A bare "@3" leaves an empty rest, which parse_event then refuses.
            if (!parse_uint(rest.substr(1, sp == std::string::npos ? std::string::npos : sp - 1), 1000000, n) || n == 0) {
                error = "line " + std::to_string(number) + ": \"@N\" names an appliance from 1";
                return false;
            }
            s.target = static_cast<int>(n);
            rest = sp == std::string::npos ? "" : trim(rest.substr(sp));
        }
        if (!parse_event(rest, s.e, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return false;
        }
        list.push_back(s);
    }
    // Stable, so that a cut and a restore both at 5 keep their order in the file. Positions no
    // longer follow the text after this; `line` does.
    std::stable_sort(list.begin(), list.end(), [](const scripted_event& a, const scripted_event& b) { return a.at < b.at; });
    out = std::move(list);
    return true;
}

bool parse_at(const std::string& line, double& at, std::string& rest) {
    std::istringstream in(line);
    std::string word, when;
    in >> word >> when;
    char* end = nullptr;
    const double seconds = std::strtod(when.c_str(), &end);
    // The empty test is needed because strtod turns "" into 0 with nothing left over. !(seconds >=
    // 0) also refuses NaN, which fails the comparison, and the upper bound refuses infinity.
    if (word != "at" || when.empty() || *end || !(seconds >= 0) || seconds > 1e7) return false;
    at = seconds;
    std::getline(in, rest);
    rest = trim(rest);
    return true;
}

// The model is taken by value, so the events change a copy. A refused event changes nothing and
// the play goes on from the state the accepted ones left: of two offlines in a row for one online
// ONU, only the second is reported.
std::vector<std::pair<size_t, std::string>> play_script(model m, const std::vector<scripted_event>& script, int target,
                                                        int dying_polls) {
    std::vector<std::pair<size_t, std::string>> refused;
    for (size_t k = 0; k < script.size(); ++k) {
        if (script[k].target != 0 && script[k].target != target) continue;
        std::string why;
        if (!apply_event(m, script[k].e, dying_polls, why)) refused.emplace_back(k, event_text(script[k].e) + ": " + why);
    }
    return refused;
}

// "onu,card" gives 1 | 4 = 5. An empty word between commas is refused like an unknown one, and
// `out` is written only on success.
bool parse_churn_kinds(const std::string& text, unsigned& out) {
    std::istringstream in(text);
    std::string word;
    unsigned kinds = 0;
    while (std::getline(in, word, ',')) {
        if (word == "onu") kinds |= churn_onu;
        else if (word == "pon") kinds |= churn_pon;
        else if (word == "card") kinds |= churn_card;
        else if (word == "all") kinds |= churn_all;
        else return false;
    }
    if (!kinds) return false;
    out = kinds;
    return true;
}

// splitmix64: small, fully specified, the same everywhere.
uint64_t seeded_stream::next() {
    // The state moves by a fixed step, and the lines below only mix a copy of it, relying on
    // unsigned 64-bit wraparound. An added or dropped call anywhere shifts what all later draws of
    // the same stream get.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}


double churn::gap(double rate) {
    // The top 53 bits are scaled by 2 to the power -53. 1 - u then lies in (0, 1], so the
    // logarithm never meets 0; u = 0.5 at a rate of 2 gives 0.693 / 2, about 0.35 seconds. `rate`
    // must be above 0.
    const double u = static_cast<double>(rng_.next() >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
    return -std::log(1.0 - u) / rate;
}

// Draws a category by weight, then asks its picker for an event. With all three open the total is
// 100, and r = 93 passes the ONUs (93 - 90 = 3) and falls in the PONs (3 < 6). A failed pass
// closes its category, so there are at most three; `e` may hold a failed draw when the result is
// false.
bool churn::pick(const model& m, event& e, bool names_shown) {
    // Mostly ONUs, as in a live network; whole PONs and cards now and then.
    struct weight {
        unsigned kind;
        unsigned w;
    } weights[] = {{churn_onu, 90}, {churn_pon, 6}, {churn_card, 4}};
    unsigned open = kinds_;  // categories that may still offer an event in this call
    for (;;) {
        unsigned total = 0;
        for (const auto& w : weights)
            if (open & w.kind) total += w.w;
        if (!total) return false;
        unsigned r = static_cast<unsigned>(below(total));
        unsigned kind = 0;
        for (const auto& w : weights) {
            if (!(open & w.kind)) continue;
            if (r < w.w) {
                kind = w.kind;
                break;
            }
            r -= w.w;
        }
        const bool ok = kind == churn_onu ? pick_onu(m, e, names_shown) : kind == churn_pon ? pick_pon(m, e) : pick_card(m, e);
        std::string why;
        // The pickers do not test every rule: a join may land on a full PON. A refusal closes the
        // category for this call.
        if (ok && check_event(m, e, why)) return true;
        open &= ~kind;  // none there now (every card down, say): draw from the others
    }
}

bool churn::pick_onu(const model& m, event& e, bool names_shown) {
    // PONs the server can see: card up, fibre whole.
    std::vector<std::pair<int, int>> pons;
    size_t onus = 0;
    for (int s = 0; s < kSlots; ++s) {
        const card& c = m.cards[s];
        if (c.status != card_up) continue;
        for (int p = 0; p < std::min<int>(c.pons, kPons); ++p)
            if (!c.cut[p]) {
                pons.emplace_back(s, p);
                onus += c.onus[p].size();
            }
    }
    if (pons.empty()) return false;
    // Starts from defaults, as an earlier picker in the same call may have filled `e`.
    e = event{};
    // About one in ten a newcomer, which roughly balances the ONUs that leave.
    if (onus == 0 || below(10) == 0) {
        const auto [s, p] = pons[below(pons.size())];
        const std::vector<onu>& list = m.cards[s].onus[p];
        e.kind = event_kind::onu_join;
        e.slot = s;
        e.pon = p;
        // Counted even if the join is then refused. The low 16 bits end the MAC: the 300th
        // newcomer has 0x01 and 0x2c there, and its name would be join-00300.
        ++joined_;
        e.mac = {0x06, m.mac[3], m.mac[4], m.mac[5], static_cast<uint8_t>(joined_ >> 8), static_cast<uint8_t>(joined_)};
        e.code = list.empty() ? 0x6401 : list.front().code;
        // Names only where the model names its ONUs.
        if (!list.empty() && !list.front().name.empty()) {
            char name[16];
            std::snprintf(name, sizeof name, "join-%05u", static_cast<unsigned>(joined_ % 100000));
            e.name = name;
        }
        return true;
    }
    // One index over the ONUs of all visible PONs, so each is equally likely. With PONs of 5 and 8
    // ONUs, k = 6 becomes index 1 of the second.
    size_t k = below(onus);
    for (const auto& [s, p] : pons) {
        const std::vector<onu>& list = m.cards[s].onus[p];
        if (k >= list.size()) {
            k -= list.size();
            continue;
        }
        const onu& o = list[k];
        e.slot = s;
        e.pon = p;
        e.mac = o.mac;
        // Weighted choices by state, so that ONUs come back about as often as they go.
        struct choice {
            event_kind kind;
            unsigned w;
        };
        // For an online ONU the weights add up to 9: r from 0 to 2 is offline, 3 to 5 dying, 6
        // rejected, 7 rename, 8 leave.
        std::vector<choice> choices;
        if (o.state == onu_state::online)
            choices = {{event_kind::onu_offline, 3}, {event_kind::onu_dying, 3}, {event_kind::onu_rejected, 1},
                       {event_kind::onu_rename, 1}, {event_kind::onu_leave, 1}};
        else if (o.state == onu_state::rejected)
            choices = {{event_kind::onu_online, 4}, {event_kind::onu_leave, 1}};
        else
            choices = {{event_kind::onu_online, 6}, {event_kind::onu_rename, 1}, {event_kind::onu_leave, 1}};
        // Has to come before the sum, or a draw could fall in the removed weight and leave e.kind
        // at its default.
        if (!names_shown)
            std::erase_if(choices, [](const choice& c) { return c.kind == event_kind::onu_rename; });
        unsigned sum = 0;
        for (const auto& c : choices) sum += c.w;
        unsigned r = static_cast<unsigned>(below(sum));
        for (const auto& c : choices) {
            if (r < c.w) {
                e.kind = c.kind;
                break;
            }
            r -= c.w;
        }
        if (e.kind == event_kind::onu_rename) {
            char name[16];
            std::snprintf(name, sizeof name, "ren-%06u", static_cast<unsigned>(below(1000000)));
            e.name = name;
        }
        return true;
    }
    return false;
}

// Unlike ONU events, this includes the PONs of a card that is in its slot but down. The chosen
// PON's own state decides between cut and restore.
bool churn::pick_pon(const model& m, event& e) {
    std::vector<std::pair<int, int>> pons;
    for (int s = 0; s < kSlots; ++s)
        if (in_slot(m.cards[s]))
            for (int p = 0; p < std::min<int>(m.cards[s].pons, kPons); ++p) pons.emplace_back(s, p);
    if (pons.empty()) return false;
    const auto [s, p] = pons[below(pons.size())];
    e = event{};
    e.kind = m.cards[s].cut[p] ? event_kind::pon_restore : event_kind::pon_cut;
    e.slot = s;
    e.pon = p;
    return true;
}

bool churn::pick_card(const model& m, event& e) {
    std::vector<int> slots;
    for (int s = 0; s < kSlots; ++s)
        if (in_slot(m.cards[s]) || m.cards[s].removed) slots.push_back(s);
    if (slots.empty()) return false;
    const int s = slots[below(slots.size())];
    const card& c = m.cards[s];
    e = event{};
    e.slot = s;
    // Tested first because a pulled card is not up either, and a card_up for it would be refused.
    if (c.removed) e.kind = event_kind::card_insert;
    else if (c.status != card_up) e.kind = event_kind::card_up;
    else e.kind = below(2) ? event_kind::card_fail : event_kind::card_remove;
    return true;
}

}  // namespace vold
