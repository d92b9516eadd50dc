/*
 * Reads the text description of a virtual OLT into a model, one line at a time. parse_model takes
 * the first word of a line and hands the rest to the card, onu or onus reader, or treats the line
 * as a system field. These readers share the small parsers for numbers, MACs, slot/PON pairs and
 * key=value lists, and return false with a reason, to which parse_model adds the line number. They
 * write into a model still being built, so a line that fails halfway leaves nothing behind for the
 * caller. Numbers and text lengths are limited on the way in to fit the fixed-width reply fields.
 */
#include "sim/vold/model.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace vold {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    // A blank text ends here, so the search from the end is sure to find a character. A carriage
    // return counts as blank, so lines ending in CRLF read like any others.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The whole text must be a number no greater than `max`, or `out` stays as it was. An overflowing
// number comes back from strtoul as ULONG_MAX and so fails any smaller limit.
bool parse_uint(const std::string& s, unsigned long max, unsigned long& out, int base) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    // strtoul stops at the first character it cannot use: "12x" leaves `end` on the x and "abc" in
    // base 10 leaves it at the start, so both are refused.
    if (*end || v > max) return false;
    out = v;
    return true;
}

bool parse_pairs(std::istringstream& in, const std::string& tail_key,
                 std::map<std::string, std::string>& out, std::string& error) {
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value, got \"" + word + "\"";
            return false;
        }
        std::string key = word.substr(0, eq);
        std::string value = word.substr(eq + 1);
        if (key == tail_key) {
            // The stream splits at blanks, so for "name=Unit 3 left" the word holds only
            // "name=Unit"; the rest of the line is joined back on. This uses up the line and ends
            // the loop, so the tail key has to come last: a pair after it becomes part of its
            // value.
            std::string rest;
            std::getline(in, rest);
            value = trim(value + rest);
        }
        // A key given twice keeps its last value.
        out[key] = value;
    }
    return true;
}

bool parse_slot_pon(const std::string& s, int& slot, int& pon) {
    unsigned long a, b;
    size_t slash = s.find('/');
    // Zero passes parse_uint but is refused here, because the texts count from 1 and the indexes
    // from 0: it would become -1. `slot` and `pon` are written only when both numbers are good.
    if (slash == std::string::npos || !parse_uint(s.substr(0, slash), kSlots, a) ||
        !parse_uint(s.substr(slash + 1), kPons, b) || a == 0 || b == 0)
        return false;
    slot = static_cast<int>(a) - 1;
    pon = static_cast<int>(b) - 1;
    return true;
}

bool parse_state(const std::string& s, onu_state& st) {
    if (s == "online") st = onu_state::online;
    else if (s == "offline") st = onu_state::offline;
    else if (s == "dying") st = onu_state::dying;
    else if (s == "rejected") st = onu_state::rejected;
    else return false;
    return true;
}

namespace {

struct text_field {
    std::string model::*member;
    size_t width;
    // Readers take description and location at their full width, so they may fill it; every
    // other text keeps a terminating zero.
    bool may_fill = false;
};

const std::map<std::string, text_field>& text_fields() {
    static const std::map<std::string, text_field> fields = {
        {"product_code", {&model::product_code, 32}},  {"model_string", {&model::model_string, 32}},
        {"app_version", {&model::app_version, 16}},    {"date_text", {&model::date_text, 48}},
        {"name", {&model::name, 64}},                  {"description", {&model::description, 64, true}},
        {"location", {&model::location, 64, true}},    {"ip", {&model::ip, 20}},
        {"gw", {&model::gw, 20}},                      {"nm", {&model::nm, 20}},
        {"hw_version", {&model::hw_version, 16}},      {"serial_number", {&model::serial_number, 32}},
    };
    return fields;
}

// "3,17,40" -> {3, 17, 40}, numbers counted from 1.
bool parse_index_list(const std::string& s, std::set<unsigned long>& out) {
    // An empty text gives an empty set, and a comma at the very end is ignored, but an empty item
    // in the middle, as in "3,,4", is an error.
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned long v;
        if (!parse_uint(item, 100000, v)) return false;
        out.insert(v);
    }
    return true;
}

bool parse_card(std::istringstream& in, model& m, std::string& error) {
    std::string slot_text;
    unsigned long slot;
    if (!(in >> slot_text) || !parse_uint(slot_text, kSlots, slot) || slot == 0) {
        error = "card needs a slot number 1 to 8";
        return false;
    }
    std::map<std::string, std::string> kv;
    if (!parse_pairs(in, "label", kv, error)) return false;
    // The line changes the model's card in place, so a second line for the same slot keeps the
    // fields it does not name, and the ONUs already listed there.
    card& c = m.cards[slot - 1];
    // Set before the pairs are read: a card that has a line is up unless its status= says
    // otherwise.
    c.status = card_up;
    // Each test both checks the value and stores or converts it, so a known key with a bad value
    // falls through to the same error as an unknown key. fail= refuses the empty and up values,
    // which would not show as a failure. A label of 32 characters still leaves a terminating zero
    // in its 33-byte reply field.
    for (auto& [k, v] : kv) {
        unsigned long n;
        if (k == "status" && parse_uint(v, 255, n)) c.status = static_cast<uint8_t>(n);
        else if (k == "code" && parse_uint(v, 0xffff, n, 16)) c.code = static_cast<uint16_t>(n);
        else if (k == "aux" && parse_uint(v, 0xffff, n, 16)) c.aux = static_cast<uint16_t>(n);
        else if (k == "pons" && parse_uint(v, 255, n)) c.pons = static_cast<uint8_t>(n);
        else if (k == "flag" && parse_uint(v, 255, n)) c.flag = static_cast<uint8_t>(n);
        else if (k == "fail" && parse_uint(v, 255, n) && n != card_empty && n != card_up)
            c.fail_status = static_cast<uint8_t>(n);
        else if (k == "mac" && parse_mac(v, c.mac)) {}
        else if (k == "label" && v.size() <= 32) c.label = v;
        else {
            error = "bad card field " + k + "=" + v;
            return false;
        }
    }
    return true;
}

bool parse_onu_fields(const std::map<std::string, std::string>& kv, onu& o, std::string& error) {
    for (auto& [k, v] : kv) {
        unsigned long n;
        // The number stops at 254 because the ONU table sends it plus one in a single byte: 254
        // goes out as 255. A name of 32 characters exactly fills its place in the entry.
        if (k == "mac" && parse_mac(v, o.mac)) {}
        else if (k == "no" && parse_uint(v, 254, n) && n > 0) o.no = static_cast<uint8_t>(n);
        else if (k == "state" && parse_state(v, o.state)) {}
        else if (k == "code" && parse_uint(v, 0xffff, n, 16)) o.code = static_cast<uint16_t>(n);
        else if (k == "name" && v.size() <= 32) o.name = v;
        else {
            error = "bad onu field " + k + "=" + v;
            return false;
        }
    }
    // Taken after all pairs are read, so a factory restore returns to the name in the model text,
    // whatever renames follow.
    o.factory_name = o.name;
    return true;
}

bool room_for(const model& m, int slot, int pon, size_t more, std::string& error) {
    // The total counts ONUs from earlier lines too: with 120 on the PON, 8 more fit and 9 are
    // refused. Callers ask before adding, so a refused line adds none.
    if (m.cards[slot].onus[pon].size() + more <= kOnusPerPon) return true;
    error = "PON " + std::to_string(slot + 1) + "/" + std::to_string(pon + 1) + " would hold more than " +
            std::to_string(kOnusPerPon) + " ONUs";
    return false;
}

bool parse_onu(std::istringstream& in, model& m, std::string& error) {
    std::string where;
    int slot, pon;
    if (!(in >> where) || !parse_slot_pon(where, slot, pon)) {
        error = "onu needs SLOT/PON (1-8/1-8)";
        return false;
    }
    std::map<std::string, std::string> kv;
    if (!parse_pairs(in, "name", kv, error)) return false;
    // Without no= or state= the ONU keeps its defaults, number 1 and online. Neither numbers nor
    // MACs are compared with those already on the PON.
    onu o;
    if (!parse_onu_fields(kv, o, error)) return false;
    if (!room_for(m, slot, pon, 1, error)) return false;
    m.cards[slot].onus[pon].push_back(o);
    return true;
}

// "onus SLOT/PON COUNT mac=BASE code=HEX name=PREFIX offline=LIST dying=LIST rejected=LIST"
bool parse_onus(std::istringstream& in, model& m, std::string& error) {
    std::string where, count_text;
    int slot, pon;
    unsigned long count;
    if (!(in >> where) || !parse_slot_pon(where, slot, pon) || !(in >> count_text) ||
        !parse_uint(count_text, 4096, count)) {
        error = "onus needs SLOT/PON and a count";
        return false;
    }
    std::map<std::string, std::string> kv;
    if (!parse_pairs(in, "name", kv, error)) return false;
    std::array<uint8_t, 6> base{};
    unsigned long code = 0;
    std::string prefix = kv.count("name") ? kv["name"] : "";
    std::set<unsigned long> offline, dying, rejected;
    for (auto& [k, v] : kv) {
        // The prefix stops at 28 characters because a number of three digits is added to it, which
        // keeps the whole name within 32.
        bool ok = (k == "mac" && parse_mac(v, base)) || (k == "code" && parse_uint(v, 0xffff, code, 16)) ||
                  (k == "name" && prefix.size() <= 28) || (k == "offline" && parse_index_list(v, offline)) ||
                  (k == "dying" && parse_index_list(v, dying)) ||
                  (k == "rejected" && parse_index_list(v, rejected));
        if (!ok) {
            error = "bad onus field " + k + "=" + v;
            return false;
        }
    }
    // The MAC is handled as one 48-bit number so that counting carries from byte to byte. ONU i
    // gets base + i, so the base itself is not used: from 02:00:00:00:00:ff the first ONU gets
    // 02:00:00:00:01:00.
    uint64_t base_value = 0;
    for (uint8_t b : base) base_value = base_value << 8 | b;
    if (!room_for(m, slot, pon, count, error)) return false;
    auto& list = m.cards[slot].onus[pon];
    for (unsigned long i = 1; i <= count; ++i) {
        onu o;
        uint64_t v = base_value + i;
        // Writes the lowest byte last in the array, the reverse of how base_value was put
        // together.
        for (int b = 5; b >= 0; --b, v >>= 8) o.mac[b] = static_cast<uint8_t>(v & 0xff);
        o.no = static_cast<uint8_t>(i > 254 ? 254 : i);
        o.code = static_cast<uint16_t>(code);
        if (!prefix.empty()) {
            char num[8];
            std::snprintf(num, sizeof num, "%03lu", i);
            o.name = prefix + num;
        }
        o.factory_name = o.name;
        // An index in more than one list takes the first match here: rejected, then dying, then
        // offline. No poll counter is set, so table requests alone do not move the ONU out of this
        // state.
        if (rejected.count(i)) o.state = onu_state::rejected;
        else if (dying.count(i)) o.state = onu_state::dying;
        else if (offline.count(i)) o.state = onu_state::offline;
        list.push_back(o);
    }
    return true;
}

bool parse_system_field(const std::string& key, const std::string& value, model& m,
                        std::string& error) {
    auto it = text_fields().find(key);
    if (it != text_fields().end()) {
        // One byte of the field is kept for the terminating zero unless the field may be filled:
        // product_code takes 31 characters, description all 64.
        const size_t most = it->second.width - (it->second.may_fill ? 0 : 1);
        if (value.size() > most) {
            error = key + " is longer than " + std::to_string(most) + " characters";
            return false;
        }
        m.*(it->second.member) = value;
        return true;
    }
    unsigned long n;
    if (key == "mac" && parse_mac(value, m.mac)) return true;
    // The comma stores the number and then returns true. A number out of range matches none of
    // these lines and ends in the error below.
    if (key == "vlan" && parse_uint(value, 0xffff, n)) return m.vlan = static_cast<uint16_t>(n), true;
    if (key == "pon" && parse_uint(value, 255, n)) return m.pon = static_cast<uint8_t>(n), true;
    if (key == "ge" && parse_uint(value, 255, n)) return m.ge = static_cast<uint8_t>(n), true;
    if (key == "extra_value" && parse_uint(value, 0xffffffffUL, n))
        return m.extra_value = static_cast<uint32_t>(n), true;
    error = "unknown or bad line \"" + key + " " + value + "\"";
    return false;
}

}  // namespace

bool parse_mac(const std::string& s, std::array<uint8_t, 6>& mac) {
    unsigned v[6];
    char tail;
    // The seventh conversion is there to catch leftovers: a character after the sixth number makes
    // the count 7, and too few numbers make it less than 6.
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        // %x sets no upper limit, so each part is checked here. When this returns false, the
        // earlier bytes of `mac` may already be written.
        if (v[i] > 0xff) return false;
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

std::string mac_text(const std::array<uint8_t, 6>& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

std::string printable(const std::string& text) {
    std::string out;
    // Read as unsigned, so that a byte such as 0xe9 compares above 0x7f and prints as \xe9 instead
    // of as a negative number.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

bool parse_model(const std::string& text, model& out, std::string& error) {
    // The lines build a separate model that replaces `out` only after the last one has succeeded;
    // on an error `out` keeps its old content.
    model m;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the number in an error matches the one an editor
        // shows.
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::istringstream in(t);
        std::string key;
        in >> key;
        std::string why;
        bool ok;
        if (key == "card") ok = parse_card(in, m, why);
        else if (key == "onu") ok = parse_onu(in, m, why);
        else if (key == "onus") ok = parse_onus(in, m, why);
        else {
            std::string rest;
            std::getline(in, rest);
            ok = parse_system_field(key, trim(rest), m, why);
        }
        if (!ok) {
            // The reason quotes the line: a binary file's bytes are shown, not cut at a NUL.
            error = "line " + std::to_string(number) + ": " + printable(why);
            return false;
        }
    }
    out = std::move(m);
    return true;
}

}  // namespace vold
