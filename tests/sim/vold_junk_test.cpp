// The virtual OLT's junk in what the daemon's contract leaves free: never in a byte the agent
// reads, and in every byte it does not. The byte lists below are the contract's tables written
// out, not the junk code's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "sim/vold/junk.h"
#include "sim/vold/model.h"
#include "sim/vold/olt.h"
#include "tests/sim/vold_request.h"

namespace {

using bytes = std::vector<uint8_t>;

const char* const kModel =
    "product_code PRODUCT\n"
    "name olt-j\n"
    "mac 00:1c:3d:90:00:09\n"
    "card 1 code=9a04 aux=1234 mac=00:1c:3d:90:01:00 pons=4 flag=1 label=EP4 card one\n"
    "onus 1/1 5 mac=5c:00:00:00:01:00 code=ab0c dying=2 rejected=3 offline=4 name=gen-\n";

vold::model model_of(const std::string& product) {
    std::string text = kModel;
    text.replace(text.find("PRODUCT"), 7, product);
    vold::model m;
    std::string error;
    EXPECT_TRUE(vold::parse_model(text, m, error)) << error;
    return m;
}

// A tag that a junked header must still echo.
bytes request(uint8_t slot, uint16_t type, const bytes& payload = {}) {
    return vold_test::request(slot, type, payload, 0x0203);
}

struct span {
    size_t from, to;  // inclusive
};

// What the agent reads of each reply: the header's slot, type and tag, the ONU table's length,
// and the payload fields the cache tables fill from (payload byte n is reply byte 9 + n).
struct reply_case {
    const char* name;
    bytes req;
    std::vector<span> read;  // reply bytes
    size_t read_end;         // the reply's bytes from here on are not read
};

std::vector<reply_case> cases(bool names_read) {
    const size_t p = 9;
    std::vector<span> table = {{0, 6}};
    // Five entries of 60 bytes from reply byte 10: MAC 2-7, state 8 (low half), rejected 9,
    // number 11, type code 15-16, name 17-49 (RY9000 only).
    for (size_t k = 0; k < 5; ++k) {
        const size_t e = 10 + 60 * k;
        table.push_back({e + 2, e + 9});
        table.push_back({e + 11, e + 11});
        table.push_back({e + 15, names_read ? e + 49 : e + 16});
    }
    return {
        {"system information", request(0, 46),
         {{0, 4}, {p + 0, p + 325}, {p + 332, p + 393}, {p + 456, p + 457}, {p + 490, p + 493}, {p + 498, p + 545}},
         p + 562},
        {"slot", request(0, 0), {{0, 4}, {p + 1, p + 1}, {p + 4, p + 5}, {p + 14, p + 14}}, p + 49},
        {"ONU table", request(0, 1, {0x00}), table, 10 + 5 * 60 + 2},
        {"set card", request(0, 28, bytes(37, 0)), {{0, 4}}, 9},
        {"set ONU", request(0, 82, bytes(44, 0)), {{0, 4}}, 9},
        {"set system", request(0, 83, bytes(162, 0)), {{0, 4}}, 9},
    };
}

bool is_read(const reply_case& c, size_t i) {
    for (const span& s : c.read)
        if (i >= s.from && i <= s.to) return true;
    return false;
}

// The state's high half is not read: compared apart from the byte's low half.
bool state_byte(const reply_case& c, size_t i) {
    return c.req[1] == 1 && i >= 10 && i < c.read_end - 2 && (i - 10) % 60 == 8;
}

bytes answer(vold::olt& o, const bytes& req) {
    std::string log;
    return o.answer(req.data(), req.size(), log);
}

// The entries of a table by MAC, so that a table in another order compares entry by entry.
std::map<std::array<uint8_t, 6>, bytes> by_mac(const bytes& r) {
    std::map<std::array<uint8_t, 6>, bytes> out;
    const size_t len = r[5] | r[6] << 8;
    for (size_t k = 0; k < (len - 3) / 60; ++k) {
        const auto e = r.begin() + 10 + static_cast<long>(60 * k);
        std::array<uint8_t, 6> mac{};
        std::copy(e + 2, e + 8, mac.begin());
        out[mac] = bytes(e, e + 60);
    }
    return out;
}

TEST(VoldJunk, NeverInAFieldTheAgentReadsAndInEveryOneItDoesNot) {
    for (const char* product : {"RY9000", "RY6200"}) {
        const bool names_read = std::string(product) == "RY9000";
        for (const reply_case& c : cases(names_read)) {
            std::vector<bool> varied(102400, false);
            for (uint64_t seed = 1; seed <= 40; ++seed) {
                vold::olt plain(model_of(product)), junked(model_of(product));
                const bytes want = answer(plain, c.req);
                bytes got = answer(junked, c.req);
                vold::reply_junk junk(seed);
                junk.fill(got, vold::junk_all & ~vold::junk_onu_order, names_read);
                junk.lengthen(got, vold::junk_all);
                ASSERT_GE(got.size(), want.size()) << c.name;
                for (size_t i = 0; i < got.size(); ++i) {
                    const uint8_t w = i < want.size() ? want[i] : 0;
                    if (state_byte(c, i)) {
                        EXPECT_EQ(got[i] & 0x0f, w & 0x0f) << product << " " << c.name << " byte " << i;
                        varied[i] = varied[i] || (got[i] & 0xf0) != (w & 0xf0);
                    } else if (is_read(c, i) && i < c.read_end) {
                        EXPECT_EQ(got[i], w) << product << " " << c.name << " byte " << i << " seed " << seed;
                    } else {
                        varied[i] = varied[i] || got[i] != w;
                    }
                }
            }
            for (size_t i = 0; i < c.read_end; ++i) {
                if (is_read(c, i)) continue;
                EXPECT_TRUE(varied[i]) << product << " " << c.name << ": byte " << i << " never varied";
            }
        }
    }
}

// In another order each time, the table holds the same entries.
TEST(VoldJunk, OnuOrderChangesTheOrderOnly) {
    vold::olt plain(model_of("RY9000")), junked(model_of("RY9000"));
    const bytes req = request(0, 1, {0x00});
    bool reordered = false;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        const bytes want = answer(plain, req);
        bytes got = answer(junked, req);
        vold::reply_junk(seed).fill(got, vold::junk_onu_order, true);
        EXPECT_EQ(by_mac(got), by_mac(want)) << "seed " << seed;
        reordered = reordered || got != want;
    }
    EXPECT_TRUE(reordered);
}

TEST(VoldJunk, SameSeedSameJunk) {
    for (uint64_t seed : {1u, 99u}) {
        vold::olt a(model_of("RY9000")), b(model_of("RY9000"));
        vold::reply_junk ja(seed), jb(seed);
        for (const reply_case& c : cases(true)) {
            bytes ra = answer(a, c.req), rb = answer(b, c.req);
            ja.fill(ra, vold::junk_all, true);
            ja.lengthen(ra, vold::junk_all);
            jb.fill(rb, vold::junk_all, true);
            jb.lengthen(rb, vold::junk_all);
            EXPECT_EQ(ra, rb) << c.name;
        }
    }
}

TEST(VoldJunk, FieldNames) {
    struct name_case {
        const char* text;
        bool ok;
        unsigned fields;
        const char* shown;
    } names[] = {
        {"all", true, vold::junk_all, "all"},
        {"none", true, 0, "none"},
        {"onu-pon", true, vold::junk_onu_pon, "onu-pon"},
        {"sys,onu-pon,ret", true, vold::junk_onu_pon | vold::junk_sys | vold::junk_ret, "onu-pon,sys,ret"},
        {"onu-entry,onu-tail,onu-order,slot,len,tail", true,
         vold::junk_all & ~(vold::junk_onu_pon | vold::junk_sys | vold::junk_ret),
         "onu-entry,onu-tail,onu-order,slot,len,tail"},
        {"bogus", false, 0, ""},
        {"sys,", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& n : names) {
        unsigned fields = 12345;
        EXPECT_EQ(vold::parse_junk_fields(n.text, fields), n.ok) << n.text;
        if (!n.ok) continue;
        EXPECT_EQ(fields, n.fields) << n.text;
        EXPECT_EQ(vold::junk_fields_text(fields), n.shown) << n.text;
    }
}

}  // namespace
