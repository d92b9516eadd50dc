/*
 * Overwrites parts of a reply with seeded noise, or appends noise to it, as a set of field bits
 * selects. fill works in place and keeps the size, finding its places from the type and length in
 * the reply's own header; lengthen only adds bytes at the end. Both draw from one generator, so a
 * seed repeats its junk only with the same calls in the same order. The text functions turn the
 * field bits into a comma-separated list and back.
 */
#include "sim/vold/junk.h"

#include <algorithm>
#include <cstring>

#include "sim/vold/olt.h"

namespace vold {

namespace {

struct field_name {
    junk_field field;
    const char* name;
};

constexpr field_name kFieldNames[] = {
    {junk_onu_pon, "onu-pon"}, {junk_onu_entry, "onu-entry"}, {junk_onu_tail, "onu-tail"},
    {junk_onu_order, "onu-order"}, {junk_sys, "sys"}, {junk_slot, "slot"},
    {junk_ret, "ret"}, {junk_len, "len"}, {junk_tail, "tail"},
};

constexpr size_t kPayload = 9;  // reply byte of payload byte 0
constexpr size_t kEntry = 60;
constexpr size_t kFirstEntry = kPayload + 1;
constexpr size_t kLargestReply = 102400;  // what the client takes

struct span {
    size_t from, to;  // payload bytes, inclusive
};
// Not read by the agent: the contract's tables of the system information and the slot record.
constexpr span kSysFree[] = {{326, 331}, {394, 455}, {458, 489}, {494, 497}, {546, 561}};
constexpr span kSlotFree[] = {{0, 0}, {2, 3}, {6, 13}, {15, 48}};
constexpr span kEntryFree[] = {{0, 1}, {10, 10}, {12, 14}, {50, 59}};
constexpr span kEntryName = {17, 49};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool parse_junk_fields(const std::string& text, unsigned& out) {
    if (text == "all" || text == "none") {
        out = text == "all" ? unsigned{junk_all} : 0u;
        return true;
    }
    unsigned fields = 0;
    // Running up to and including the end gives "sys," a second, empty word, which matches no
    // name, so the text is refused.
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string word = text.substr(at, comma - at);
        at = comma + 1;
        auto it = std::find_if(std::begin(kFieldNames), std::end(kFieldNames),
                               [&](const field_name& f) { return word == f.name; });
        if (it == std::end(kFieldNames)) return false;
        fields |= it->field;
    }
    if (!fields) return false;
    out = fields;
    return true;
}

std::string junk_fields_text(unsigned fields) {
    if (fields == junk_all) return "all";
    std::string out;
    for (const auto& f : kFieldNames)
        if (fields & f.field) out.append(out.empty() ? "" : ",").append(f.name);
    return out.empty() ? "none" : out;
}

// Each started group of 8 bytes takes one draw: n = 10 takes two and uses 2 bytes of the second.
void reply_junk::bytes(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng_.next();
        std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
    }
}

void reply_junk::fill(std::vector<uint8_t>& r, unsigned fields, bool onu_names_read) {
    if (r.size() < kPayload || !fields) return;
    const uint16_t type = le16(&r[1]);
    // Read before the noise goes in, since junk_len may overwrite these bytes below.
    const size_t len = le16(&r[5]);
    auto spans = [&](size_t base, const auto& list) {
        for (const span& s : list) bytes(&r[base + s.from], s.to - s.from + 1);
    };
    // Each minimum length is the last byte of its table plus one, 561 and 48, so no span runs past
    // the payload.
    if (type == req_sys_info && (fields & junk_sys) && len >= 562) spans(kPayload, kSysFree);
    if (type == req_olt_info && (fields & junk_slot) && len >= 49) spans(kPayload, kSlotFree);
    if (type == req_onu_table && len >= 3) {
        // One byte stands before the entries and two after them, hence the 3: a length of 123
        // gives 2 entries.
        const size_t n = (len - 3) / kEntry;
        if (fields & junk_onu_order)
            for (size_t k = n; k > 1; --k) {  // Fisher-Yates over the entries
                const size_t j = rng_.below(k);
                std::swap_ranges(&r[kFirstEntry + (k - 1) * kEntry], &r[kFirstEntry + k * kEntry],
                                 &r[kFirstEntry + j * kEntry]);
            }
        if (fields & junk_onu_pon) bytes(&r[kPayload], 1);
        if (fields & junk_onu_entry)
            for (size_t k = 0; k < n; ++k) {
                uint8_t* e = &r[kFirstEntry + k * kEntry];
                spans(kFirstEntry + k * kEntry, kEntryFree);
                // Only the state's low four bits are read.
                e[8] = static_cast<uint8_t>((e[8] & 0x0f) | (rng_.next() & 0xf0));
                if (!onu_names_read) bytes(e + kEntryName.from, kEntryName.to - kEntryName.from + 1);
            }
        if (fields & junk_onu_tail) bytes(&r[kFirstEntry + n * kEntry], 2);
    }
    // The entry count comes from this length, so it is left whole in an ONU table.
    const bool len_read = type == req_onu_table;
    if ((fields & junk_len) && !len_read) bytes(&r[5], 2);
    if (fields & junk_ret) bytes(&r[7], 2);
}

void reply_junk::lengthen(std::vector<uint8_t>& r, unsigned fields) {
    // The size test also keeps the subtraction below from wrapping. On average 15 draws in 16 add
    // 0 to 255 bytes; the other fills up to the limit.
    if ((fields & junk_tail) && r.size() < kLargestReply) {
        // Mostly a few bytes more, now and then the largest datagram the client takes.
        const size_t more = rng_.below(16) ? rng_.below(256) : kLargestReply - r.size();
        const size_t at = r.size();
        r.resize(at + more);
        bytes(&r[at], more);
    }
}

}  // namespace vold
