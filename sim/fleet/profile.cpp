/*
 * Turns a profile's key lines into a Profile, then derives an appliance's Identity from that
 * profile and an index. Parsing reads and checks the model files too, so the later steps work from
 * text held in memory. An Identity points at its model inside the Profile, which therefore has to
 * outlive it. The same stamped fields serve twice: stamped_model writes them into a model's text,
 * and check_stamped_fields tries their longest values on the virtual OLT's parser.
 */
#include "sim/fleet/profile.h"

#include <array>
#include <cstdio>
#include <sstream>

#include "sim/read_input.h"
#include "sim/vold/model.h"

namespace fleet {
namespace {

// Blank input gives an empty string. Once one non-blank character is found, the search for the
// last one cannot fail, so the length needs no check of its own.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool parse_ipv4(const std::string& s, uint32_t& out) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255) return false;
    out = a << 24 | b << 16 | c << 8 | d;
    return true;
}

std::string ipv4_text(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
    return buf;
}

// The system fields an identity puts into its model: the model's key and the profile's key of its
// pattern (none for the MAC); stamped_values gives their values in this order.
struct StampedKey {
    const char* key;
    const char* pattern_key;
};
constexpr StampedKey kStamped[] = {{"mac", nullptr},         {"ip", "ip_base"},
                                   {"serial_number", "serial"}, {"name", "name"},
                                   {"description", "description"}, {"location", "location"}};
constexpr size_t kFields = std::size(kStamped);

// The pointers lead into `id`, so the array is usable only while that Identity lives and stays in
// place.
std::array<const std::string*, kFields> stamped_values(const Identity& id) {
    return {&id.mac_text, &id.ip, &id.serial, &id.name, &id.description, &id.location};
}

}  // namespace

// Builds a local Profile and moves it to `out` only at the end, so a failed parse leaves `out` as
// it was. A repeated text or base key overrides the earlier one, while model lines add up.
bool parse_profile(const std::string& text, const std::string& dir, Profile& out, std::string& error) {
    Profile p;
    std::istringstream in(text);
    std::string line;
    for (int no = 1; std::getline(in, line); ++no) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t sp = line.find_first_of(" \t");
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(no) + ": " + what;
            return false;
        };
        // Recorded for keys that appear in the file only; check_stamped_fields takes a missing
        // entry to mean that the default pattern is in use.
        p.lines[key] = no;
        if (key == "mac_base") {
            if (!vold::parse_mac(value, p.mac_base)) return fail("bad MAC \"" + value + "\"");
        } else if (key == "ip_base") {
            if (!parse_ipv4(value, p.ip_base)) return fail("bad IPv4 address \"" + value + "\"");
        } else if (key == "serial") {
            p.serial = value;
        } else if (key == "name") {
            p.name = value;
        } else if (key == "description") {
            p.description = value;
        } else if (key == "location") {
            p.location = value;
        } else if (key == "model") {
            // model NAME WEIGHT FILE
            std::istringstream f(value);
            ModelShare m;
            std::string file;
            // The weight must be above 0 because model_for divides by the sum of the weights. File
            // names end at the first blank.
            if (!(f >> m.name >> m.weight >> file) || m.weight == 0)
                return fail("expected: model NAME WEIGHT FILE, with a weight above 0");
            const std::string path = file[0] == '/' || dir.empty() ? file : dir + "/" + file;
            std::string why;
            if (!sim::read_input(path, m.text, sim::kModelFileBytes, why))
                return fail("cannot read model file " + path + ": " + why);
            // Parsed here only to reject a bad model early and to count its ONUs; the text is what
            // is kept, since stamped_model edits it line by line.
            vold::model check;
            if (!vold::parse_model(m.text, check, why)) return fail(path + ": " + why);
            for (const auto& card : check.cards)
                for (const auto& pon : card.onus) m.onus += static_cast<uint32_t>(pon.size());
            p.models.push_back(std::move(m));
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    // model_for needs at least one model to choose from.
    if (p.models.empty()) {
        error = "no model line";
        return false;
    }
    out = std::move(p);
    return true;
}

bool load_profile(const std::string& path, Profile& out, std::string& error) {
    constexpr size_t kProfileBytes = size_t{1} << 20;  // a dozen key lines
    std::string text, why;
    if (!sim::read_input(path, text, kProfileBytes, why)) {
        error = "cannot read " + path + ": " + why;
        return false;
    }
    const size_t slash = path.rfind('/');
    return parse_profile(text, slash == std::string::npos ? "." : path.substr(0, slash), out, error);
}

// A single pass: text put in for a field is not expanded again. "{{i}" gives "{i}", because the
// doubled brace is skipped and the rest is copied as it stands.
std::string expand(const std::string& pattern, const Identity& id) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        const size_t end = pattern.find('}', i);
        // A brace that is never closed is no field, so the rest of the pattern is copied
        // unchanged.
        if (end == std::string::npos) {
            out += pattern.substr(i);
            break;
        }
        const std::string field = pattern.substr(i + 1, end - i - 1);
        if (field == "i") {
            out += std::to_string(id.index);
        } else if (field.rfind("i:0", 0) == 0 && field.size() > 3 && field.size() <= 5) {
            const int width = std::atoi(field.c_str() + 3);
            char buf[112];  // up to 99 digits: the field has two
            std::snprintf(buf, sizeof buf, "%0*u", width, id.index);
            out += buf;
        } else if (field == "mac") {
            out += id.mac_text;
        } else if (field == "ip") {
            out += id.ip;
        } else if (field == "model") {
            out += id.model ? id.model->name : "";
        } else {
            out += pattern.substr(i, end - i + 1);  // unknown fields stay visible
        }
        i = end;
    }
    return out;
}

// The index must be 1 or more. The pointer leads into p.models and holds only while that vector is
// unchanged.
const ModelShare* model_for(const Profile& p, unsigned index) {
    // One cycle of sum(weights) appliances holds each model exactly `weight` times, spread by a
    // smooth weighted round robin; appliance i takes its place in that cycle, so the choice
    // depends on the index alone and any run of appliances keeps close to the ratios.
    long long total = 0;
    for (const auto& m : p.models) total += m.weight;
    std::vector<long long> current(p.models.size(), 0);
    const long long pos = static_cast<long long>((index - 1) % total);
    size_t pick = 0;
    // Replays the cycle up to this appliance's place. With weights 2 and 1 the picks are first,
    // second, first, after which the counters are back at 0, which is why the remainder by `total`
    // is enough.
    for (long long step = 0; step <= pos; ++step) {
        pick = 0;
        for (size_t k = 0; k < p.models.size(); ++k) {
            current[k] += p.models[k].weight;
            // The strict comparison gives a tie to the model listed first.
            if (current[k] > current[pick]) pick = k;
        }
        current[pick] -= total;
    }
    return &p.models[pick];
}

Identity identity_for(const Profile& p, unsigned index) {
    Identity id;
    id.index = index;
    id.mac = p.mac_base;
    // Adds the index to the MAC as one big number, last byte first. From 00:1c:3d:80:00:00, index
    // 300 leaves 0x2c in the last byte and carries 1, giving 00:1c:3d:80:01:2c.
    unsigned carry = index;
    for (int b = 5; b >= 0 && carry; --b) {
        const unsigned v = id.mac[b] + carry;
        id.mac[b] = static_cast<uint8_t>(v & 0xff);
        carry = v >> 8;
    }
    id.mac_text = vold::mac_text(id.mac);
    id.ip = ipv4_text(p.ip_base + index - 1);
    id.model = model_for(p, index);
    // The patterns may name {mac}, {ip} and {model}, so those members have to be set before the
    // first expand.
    id.serial = expand(p.serial, id);
    id.name = expand(p.name, id);
    id.description = expand(p.description, id);
    id.location = expand(p.location, id);
    return id;
}

// Needs an identity whose model is set, as identity_for leaves it. Lines that are neither a
// stamped field nor an ONU's are copied as they are.
std::string stamped_model(const Identity& id) {
    const auto values = stamped_values(id);
    std::istringstream in(id.model->text);
    std::string out, line;
    std::array<bool, kFields> seen{};
    char onu_bytes[8];
    // The low 16 bits of the index in hex: 300 becomes 01:2c.
    std::snprintf(onu_bytes, sizeof onu_bytes, "%02x:%02x", id.index >> 8 & 0xff, id.index & 0xff);
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        const std::string key = t.substr(0, t.find_first_of(" \t"));
        bool replaced = false;
        for (size_t f = 0; f < kFields; ++f) {
            if (key == kStamped[f].key) {
                out += key + " " + *values[f] + "\n";
                seen[f] = replaced = true;
            }
        }
        if (replaced) continue;
        if (key == "onu" || key == "onus") {
            // mac=aa:BB:CC:... -> bytes 2 and 3 carry the appliance's index.
            const size_t m = line.find("mac=");
            // Skips "mac=" and the first byte with its colon, 7 characters, then overwrites 5. The
            // length check makes sure a full 17-character MAC can follow.
            if (m != std::string::npos && line.size() >= m + 4 + 17) line.replace(m + 7, 5, onu_bytes);
        }
        out += line + "\n";
    }
    // Fields the model file does not mention are appended, so the result carries all of them.
    for (size_t f = 0; f < kFields; ++f)
        if (!seen[f]) out += std::string(kStamped[f].key) + " " + *values[f] + "\n";
    return out;
}

bool check_stamped_fields(const Profile& p, unsigned first, unsigned count, std::string& error) {
    // A text is only ever too long, so the longest value of each field is the one to try.
    std::array<std::string, kFields> longest;
    // 0 means no value taken yet, which works because indices start at 1. It also lets an empty
    // first value count.
    std::array<unsigned, kFields> index{};
    for (unsigned n = 0; n < count; ++n) {
        const Identity id = identity_for(p, first + n);
        const auto values = stamped_values(id);
        for (size_t f = 0; f < kFields; ++f)
            if (!index[f] || values[f]->size() > longest[f].size()) {
                longest[f] = *values[f];
                index[f] = id.index;
            }
    }
    // With a count of 0 no index is set, so the loop ends at once and the check passes.
    for (size_t f = 0; f < kFields && index[f]; ++f) {
        // The virtual OLT's own reader is the judge of what its model takes.
        vold::model m;
        std::string why;
        if (vold::parse_model(std::string(kStamped[f].key) + " " + longest[f] + "\n", m, why)) continue;
        // That number refers to the one-line model made up here and would mislead beside the
        // profile's own line number.
        why.erase(0, why.find(": ") + 2);  // its "line 1: "
        const std::string key = kStamped[f].pattern_key ? kStamped[f].pattern_key : kStamped[f].key;
        const auto line = p.lines.find(key);
        error = (line != p.lines.end() ? "line " + std::to_string(line->second) + ": " : "the default ") + key +
                " gives \"" + longest[f] + "\" (" + std::to_string(longest[f].size()) + " characters) for appliance " +
                std::to_string(index[f]) + ": " + why;
        return false;
    }
    return true;
}

// With 100 appliances per shard, shard 3 starts at 201. `k` counts from 1.
unsigned shard_first(unsigned k, unsigned per_shard) { return (k - 1) * per_shard + 1; }

}  // namespace fleet
