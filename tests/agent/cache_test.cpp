/*
 * Tests the agent's cache of the OLT's state: how replies are decoded into the global records, and
 * how a poll pass orders, paces and ends its requests. The decoding tests hand built reply bytes
 * straight to the store functions. The pass tests run update_slot_info or slot_thread against a
 * scripted daemon, then compare the requests it received, the pauses the fake clock recorded and
 * the records left behind. The records are process-wide globals, so the fixture resets them before
 * each test. The last test runs the real virtual OLT as a separate process.
 */
#include "agent/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/agent_state.h"
#include "agent/identity.h"
#include "agent/threads.h"
#include "tests/agent/fake_daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

using agent_test::bytes;
using agent_test::fake_daemon;
using agent_test::send_item;

namespace {

// Writes over existing bytes without growing the buffer or adding a terminator, so the caller
// sizes it and a text ends at the zeros already there.
void put(bytes& b, size_t off, const std::string& text) {
    std::memcpy(b.data() + off, text.data(), text.size());
}
void put(bytes& b, size_t off, const bytes& raw) { std::copy(raw.begin(), raw.end(), b.begin() + off); }

// A CmdOnuTab reply: header with length field `len`, the PON byte, then `entries`.
bytes onu_reply(uint16_t len, const std::vector<bytes>& entries) {
    // The length is stored low byte first, 7683 as 03 1e, and is taken as given, not computed from
    // `entries`: that lets a test make the field disagree with the datagram.
    bytes r = {0x00, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(len & 0xff),
               static_cast<uint8_t>(len >> 8), 0x00, 0x00, 0x00};
    for (const bytes& e : entries) r.insert(r.end(), e.begin(), e.end());
    return r;
}

// A 60-byte entry with MAC 02:11:22:33:44:55 and the given bytes 8, 9, 11, 15, 16.
bytes onu_entry(uint8_t b8, uint8_t b9, uint8_t b11, uint8_t b15, uint8_t b16) {
    bytes e(60, 0);
    put(e, 2, bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    e[8] = b8;
    e[9] = b9;
    e[11] = b11;
    e[15] = b15;
    e[16] = b16;
    put(e, 17, std::string("home-gw"));
    return e;
}

// Starts each test with zeroed records and the link marked as up, and afterwards resets the
// channel and the flags, so that no test depends on the one before it.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&g_sys_info, 0, sizeof g_sys_info);
        std::memset(g_slot_info, 0, sizeof g_slot_info);
        std::memset(g_onu_info, 0, sizeof g_onu_info);
        g_sysinfo_valid = 0;
        g_link_running = 1;  // a pass runs for a link that is up
    }
    void TearDown() override {
        agent_test::reset_channel();
        debug_run = 0;
        g_link_running = 0;
    }

    testing_support::Sandbox sandbox_;
    testing_support::FakeClock clock_;
    // Scripts the outcome of the channel's waits, one letter per wait, for the tests where the
    // daemon does not reply.
    agent_test::scripted_wait wait_;
};

// Four bytes of an entry besides the one for the number, and the fields they must decode to. The
// number is byte 11 less one but at least 1, so 10 gives 9 while 0 and 1 both give 1. Status is 4
// when byte 9 is 1; otherwise the low nibble of byte 8 decides: 1 gives 2, 3 gives 3, and 0 or 2
// gives 1. Bytes 15 and 16 become four lowercase hex digits.
struct entry_case {
    const char* name;
    uint8_t b8, b9, b11, b15, b16;
    uint8_t onu_no, status;
    const char* hex;
};

class OnuEntryTest : public CacheTest, public ::testing::WithParamInterface<entry_case> {};

TEST_P(OnuEntryTest, DecodesOneEntry) {
    const entry_case& c = GetParam();
    // 70 bytes are the 9-byte header, the PON byte and one entry of 60. The length field of 63 is
    // 3 more than the entry.
    cmd_reply_t r = cmd_reply_t::from_bytes(onu_reply(63, {onu_entry(c.b8, c.b9, c.b11, c.b15, c.b16)}).data(), 70);
    onu_info_t(&pon)[CACHE_ONUS] = g_onu_info[1][2];
    cache_store_onus(pon, r, true);
    EXPECT_EQ(bytes(pon[0].mac, pon[0].mac + 6), (bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(pon[0].onu_no, c.onu_no);
    EXPECT_EQ(pon[0].status, c.status);
    // Taken by length, so the test does not rely on a terminator after the four digits.
    EXPECT_EQ(std::string(pon[0].hex_code, 4), c.hex);
    EXPECT_STREQ(pon[0].name, "home-gw");
    EXPECT_EQ(pon[1].status, 0) << "L = 63 fills one record";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OnuEntryTest,
    ::testing::Values(
        entry_case{"NumberFromZero", 0x01, 0, 0, 0x00, 0x00, 1, 2, "0000"},
        entry_case{"NumberFromOne", 0x01, 0, 1, 0x00, 0x01, 1, 2, "0001"},
        entry_case{"NumberFromTwo", 0x01, 0, 2, 0xab, 0x0c, 1, 2, "ab0c"},
        entry_case{"NumberFromTen", 0x01, 0, 10, 0xff, 0xff, 9, 2, "ffff"},
        entry_case{"Byte9OneOverridesLinkUp", 0x01, 1, 2, 0x64, 0x01, 1, 4, "6401"},
        entry_case{"Byte9OneOverridesZero", 0x00, 1, 2, 0x64, 0x01, 1, 4, "6401"},
        entry_case{"LowNibbleOneHighSet", 0x21, 0, 2, 0x00, 0x10, 1, 2, "0010"},
        entry_case{"LowNibbleThree", 0x03, 0, 2, 0x00, 0x10, 1, 3, "0010"},
        entry_case{"LowNibbleThreeHighSet", 0xf3, 0, 2, 0x00, 0x10, 1, 3, "0010"},
        entry_case{"LowNibbleTwo", 0x02, 0, 2, 0x00, 0x10, 1, 1, "0010"},
        entry_case{"AllZero", 0x00, 0, 0, 0x00, 0x00, 1, 1, "0000"},
        entry_case{"Byte9Two", 0x03, 2, 3, 0x12, 0x34, 2, 3, "1234"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, OnuNamesOnlyWhenAsked) {
    cmd_reply_t r = cmd_reply_t::from_bytes(onu_reply(63, {onu_entry(1, 0, 2, 0, 0)}).data(), 70);
    cache_store_onus(g_onu_info[0][0], r, false);
    EXPECT_EQ(g_onu_info[0][0][0].status, 2);
    // Compares all 33 bytes, so a name left behind a leading zero would be caught too.
    EXPECT_EQ(std::string(g_onu_info[0][0][0].name, 33), std::string(33, '\0'));
}

// The expected count is (len - 3) / 60 rounded down: 122 gives 1 and 123 gives 2. It is limited by
// the table, where 7803 asks for 130 and gets 128, and by the datagram, where 183 asks for 3 but
// one entry is present. A length below 3 gives none.
struct length_case {
    const char* name;
    uint16_t len;     // the reply's length field
    size_t present;   // entries actually in the datagram
    size_t filled;    // records expected
};

class OnuLengthTest : public CacheTest, public ::testing::WithParamInterface<length_case> {};

TEST_P(OnuLengthTest, LengthFieldDecidesTheCount) {
    const length_case& c = GetParam();
    // Each record starts with a status no entry here decodes to, so one that is neither filled nor
    // cleared raises the count below.
    for (onu_info_t& o : g_onu_info[3][1]) o.status = 3;  // the previous pass's records
    std::vector<bytes> entries;
    for (size_t k = 0; k < c.present; ++k) entries.push_back(onu_entry(0x01, 0, 2, 0, 0));
    bytes raw = onu_reply(c.len, entries);
    cmd_reply_t r = cmd_reply_t::from_bytes(raw.data(), raw.size());
    cache_store_onus(g_onu_info[3][1], r, true);
    size_t filled = 0;
    for (const onu_info_t& o : g_onu_info[3][1]) filled += o.status != 0;
    EXPECT_EQ(filled, c.filled);
    // The count alone would accept gaps; this checks that the filled records stand at the front.
    for (size_t k = 0; k < c.filled; ++k) EXPECT_EQ(g_onu_info[3][1][k].status, 2) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, OnuLengthTest,
    ::testing::Values(length_case{"BelowThreeClearsThePon", 2, 1, 0},
                      length_case{"ThreeIsEmpty", 3, 0, 0},
                      length_case{"SixtyThreeIsOne", 63, 1, 1},
                      length_case{"JustShortOfTwo", 122, 2, 1},
                      length_case{"Two", 123, 2, 2},
                      length_case{"Full", 7683, 128, 128},
                      length_case{"MoreThanTheTableIsCapped", 7803, 130, 128},
                      length_case{"FieldBeyondTheDatagram", 183, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, SlotEntryFromPayloadBytes) {
    bytes r = {0x03, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00};
    bytes p(49, 0);
    // Words are low byte first: 34 12 reads as 0x1234 and 04 9a as 0x9a04. The two 0xee bytes
    // belong to no field checked below.
    put(p, 0, bytes{0x04, 0x01, 0x34, 0x12, 0x04, 0x9a, 0xee, 0xee});
    put(p, 8, bytes{0x00, 0x1c, 0x3d, 0x90, 0x04, 0x00});
    p[14] = 0x0c;
    // The text fills bytes 15 to 47, right up to the flag at 48, so the label has no terminator in
    // the payload and the store has to cut it and end it itself.
    put(p, 15, std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"));  // 33 characters
    p[48] = 0x07;
    r.insert(r.end(), p.begin(), p.end());
    cmd_reply_t reply = cmd_reply_t::from_bytes(r.data(), r.size());

    slot_info_t e{};
    cache_store_slot(&e, reply);
    EXPECT_EQ(e.slot_no, 4);
    EXPECT_EQ(e.card_status, 1);
    EXPECT_EQ(e.aux_word, 0x1234);
    EXPECT_EQ(e.card_code, 0x9a04);
    EXPECT_EQ(bytes(e.card_mac, e.card_mac + 6), (bytes{0x00, 0x1c, 0x3d, 0x90, 0x04, 0x00}));
    EXPECT_EQ(e.pon_count, 12);
    EXPECT_STREQ(e.card_label, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345") << "cut at 32 characters";
    EXPECT_EQ(e.card_flag, 7);
}

// A daemon that answers from small tables: the system information payload, per slot the slot
// payload (default: an empty slot), per slot and PON a list of ONU entries. Requests for which
// `fail` returns true get five mismatching replies, so they fail at once.
struct mini_daemon {
    explicit mini_daemon(bytes sys_payload = {}) : sys(std::move(sys_payload)) {}
    bytes sys;
    std::map<int, bytes> slots;
    std::map<std::pair<int, int>, std::vector<bytes>> onus;
    std::function<bool(const bytes&)> fail = [](const bytes&) { return false; };

    std::vector<send_item> operator()(const bytes& req) const {
        if (fail(req)) {
            bytes wrong = fake_daemon::reply_to(req);
            // Flipping one bit of the first byte is enough for the reply not to match its request.
            wrong[0] ^= 0x80;
            return std::vector<send_item>(5, send_item{wrong});
        }
        // A request carries the slot in byte 0 and its type in bytes 1 and 2, low byte first; for
        // an ONU table byte 7 is the PON.
        const int slot = req[0], type = req[1] + 256 * req[2];
        if (type == 46) return {{fake_daemon::reply_to(req, sys)}};
        if (type == 0) {
            bytes p = slots.count(slot) ? slots.at(slot) : bytes(49, 0);
            return {{fake_daemon::reply_to(req, p)}};
        }
        if (type == 1) {
            auto key = std::make_pair(slot, static_cast<int>(req[7]));
            std::vector<bytes> list = onus.count(key) ? onus.at(key) : std::vector<bytes>{};
            // The PON byte, the entries and two zero bytes make 3 + 60 * n bytes, which is why a
            // length of 3 means an empty table and 63 means one ONU.
            bytes p = {req[7]};
            for (const bytes& e : list) p.insert(p.end(), e.begin(), e.end());
            p.push_back(0);
            p.push_back(0);
            return {{fake_daemon::reply_to(req, p)}};
        }
        // Other types, such as the set request of the reader test, get an empty reply instead of
        // silence, so their sender does not have to wait in vain.
        return {{fake_daemon::reply_to(req, {}, 1)}};
    }
};

// A system information payload with a different value in each field, so a field read from the
// wrong offset shows up in a comparison. Only the product varies, since it decides which ONU
// tables a pass fetches.
bytes sys_payload(const std::string& product) {
    bytes s(562, 0);
    put(s, 0, product);
    put(s, 32, std::string("model-x"));
    put(s, 64, std::string("V1.0"));
    put(s, 128, std::string("olt-a"));
    put(s, 192, std::string("desc-a"));
    put(s, 256, std::string("loc-a"));
    put(s, 320, bytes{0x00, 0x1c, 0x3d, 0x90, 0x00, 0x01});
    put(s, 332, std::string("192.168.10.20"));
    put(s, 352, std::string("192.168.10.1"));
    put(s, 372, std::string("255.255.255.0"));
    put(s, 392, bytes{0x64, 0x00});
    s[456] = 32;
    s[457] = 8;
    // Low byte first, this is 0x12345678; the two bytes 64 00 at 392 are VLAN 100 in the same way.
    put(s, 490, bytes{0x78, 0x56, 0x34, 0x12});
    return s;
}

// A card with status 1 and the given PON count; the rest stays zero because the pass tests do not
// look at it.
bytes slot_payload(uint8_t pons) {
    bytes p(49, 0);
    p[1] = 1;
    p[14] = pons;
    return p;
}

// (type, slot, PON or -1) of each request, in order.
std::vector<std::tuple<int, int, int>> request_order(const std::vector<bytes>& reqs) {
    std::vector<std::tuple<int, int, int>> out;
    for (const bytes& r : reqs) {
        int type = r[1] + 256 * r[2];
        // Only ONU table requests carry a PON, so the others get -1 and byte 7 is not compared for
        // them.
        out.emplace_back(type, r[0], type == 1 ? r[7] : -1);
    }
    return out;
}

// The pauses of one whole pass in microseconds: 200 ms after each slot request, then 400 ms after
// each ONU table. The system request adds none.
std::vector<uint64_t> pacing(size_t slots, size_t onu_tables) {
    std::vector<uint64_t> s(slots, 200000);
    s.insert(s.end(), onu_tables, 400000);
    return s;
}

TEST_F(CacheTest, SystemInformationIsStoredWithIdentityAndDebugLine) {
    mini_daemon model{sys_payload("RY6400")};
    fake_daemon daemon(model);
    debug_run = 1;
    testing::internal::CaptureStdout();
    // The RY6400 fetches no ONU tables, so the pass consists of the system request and the eight
    // slot requests.
    EXPECT_EQ(update_slot_info(), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(g_sysinfo_valid, 1);
    EXPECT_STREQ(g_sys_info.product_code, "RY6400");
    EXPECT_EQ(g_sys_info.vlan(), 100);
    EXPECT_EQ(g_sys_info.extra_value(), 0x12345678u);
    EXPECT_EQ(g_sys_info.pon, 32);
    EXPECT_NE(out.find("update_slot_info: 00:1C:3D:90:00:01 ip=192.168.10.20,nm=255.255.255.0,"
                       "gw=192.168.10.1,vlan=100,product_code=RY6400,model_string=model-x,"
                       "app_version=V1.0,name=olt-a,location=loc-a, pon=32, ge=8\n"),
              std::string::npos)
        << out;

    // The same reply must also reach the identity snapshot, which other threads read instead of
    // g_sys_info.
    device_identity_t id = identity_snapshot();
    EXPECT_EQ(bytes(id.mac, id.mac + 6), (bytes{0x00, 0x1c, 0x3d, 0x90, 0x00, 0x01}));
    EXPECT_STREQ(id.name, "olt-a");
    EXPECT_STREQ(id.description, "desc-a");
    EXPECT_STREQ(id.location, "loc-a");
}

// One product with its cards, and the ONU table requests a pass must make for it, in order.
// `refused` counts the fetches that fail without a request being sent.
struct pass_case {
    const char* name;
    const char* product;
    std::map<int, uint8_t> pon_counts;  // slots with a card
    std::vector<std::tuple<int, int, int>> onu_requests;
    size_t refused;  // ONU fetches refused by the PON bound
};

class PassTest : public CacheTest, public ::testing::WithParamInterface<pass_case> {};

TEST_P(PassTest, PollsInOrderWithItsPacing) {
    const pass_case& c = GetParam();
    mini_daemon model{sys_payload(c.product)};
    for (auto& [slot, pons] : c.pon_counts) model.slots[slot] = slot_payload(pons);
    // Gives each PON that should be asked one online ONU, so that a stored reply can be told from
    // the zeroed record.
    for (auto& [type, slot, pon] : c.onu_requests) model.onus[{slot, pon}] = {onu_entry(1, 0, 2, 0, 0)};
    fake_daemon daemon(model);
    // Status 9 is a marker that none of the entries decodes to, so finding it later proves the
    // record was left alone.
    g_onu_info[0][0][5].status = 9;   // beyond what any reply fills: must survive
    g_onu_info[2][5][0].status = 9;   // a refused PON keeps its records
    g_onu_info[7][0][0].status = 9;

    testing::internal::CaptureStdout();
    update_slot_info();
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::tuple<int, int, int>> expected = {{46, 0, -1}};
    // All eight slots are asked, with or without a card, before the first ONU table.
    for (int s = 0; s < 8; ++s) expected.emplace_back(0, s, -1);
    expected.insert(expected.end(), c.onu_requests.begin(), c.onu_requests.end());
    EXPECT_EQ(request_order(daemon.requests()), expected);
    // A refused fetch sends nothing but still costs its 400 ms pause, so it counts here and not
    // among the requests.
    EXPECT_EQ(clock_.sleeps(), pacing(8, c.onu_requests.size() + c.refused));

    std::string failures;
    for (size_t i = 0; i < c.refused; ++i) failures += "cmd_getOnuTable: failed\r\n";
    EXPECT_EQ(out, failures);
    EXPECT_EQ(g_onu_info[2][5][0].status, 9);
    for (auto& [type, slot, pon] : c.onu_requests) {
        EXPECT_EQ(g_onu_info[slot][pon][0].status, 2) << slot << "/" << pon;
        // Names are stored for the RY9000 alone; the RY6200 polls the same entry and must leave
        // the name empty.
        const bool named = std::string(c.product) == "RY9000";
        EXPECT_STREQ(g_onu_info[slot][pon][0].name, named ? "home-gw" : "");
    }
    // Checked only when no table was fetched, because a stored reply clears the records after its
    // last entry, the marker at index 5 included.
    if (c.onu_requests.empty()) {
        EXPECT_EQ(g_onu_info[0][0][5].status, 9);
        EXPECT_EQ(g_onu_info[7][0][0].status, 9);
    }
}

// With 7 PONs on a card, PONs 0 to 4 are fetched and 5 and 6 refused. With 12 the walk stops after
// eight, so three are refused. The RY6200 case has a card in slot 1 as well, which must not be
// walked.
INSTANTIATE_TEST_SUITE_P(
    Products, PassTest,
    ::testing::Values(
        pass_case{"Ry6400PollsSlotsOnly", "RY6400", {{0, 4}}, {}, 0},
        pass_case{"UnknownProductPollsSlotsOnly", "XX1000", {{0, 4}, {1, 4}}, {}, 0},
        pass_case{"Ry6200PollsSlotZeroWithoutNames", "RY6200", {{0, 2}, {1, 4}},
                  {{1, 0, 0}, {1, 0, 1}}, 0},
        pass_case{"Ry9000WalksEverySlot", "RY9000", {{0, 1}, {3, 2}, {7, 1}},
                  {{1, 0, 0}, {1, 3, 0}, {1, 3, 1}, {1, 7, 0}}, 0},
        pass_case{"Ry9000RefusesPonsFiveAndUp", "RY9000", {{2, 7}},
                  {{1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {1, 2, 3}, {1, 2, 4}}, 2},
        pass_case{"Ry9000WalksAtMostEightPons", "RY9000", {{2, 12}},
                  {{1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {1, 2, 3}, {1, 2, 4}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheTest, FailedSystemRequestEndsThePassAndKeepsTheRecord) {
    std::strcpy(g_sys_info.name, "previous");
    // Set beforehand, so that the test shows the failed pass clearing the flag while the old
    // record stays.
    g_sysinfo_valid = 1;
    fake_daemon daemon([](const bytes&) { return std::vector<send_item>{}; });
    wait_.script("TTTTT");
    update_slot_info();
    EXPECT_EQ(g_sysinfo_valid, 0);
    EXPECT_STREQ(g_sys_info.name, "previous");
    EXPECT_TRUE(daemon.wait_requests(1));
    // One request in all: it is not sent again during the five waits, and no slot request follows
    // it. The four pauses below lie between those waits.
    EXPECT_EQ(daemon.request_count(), 1u);
    EXPECT_EQ(clock_.sleeps(), std::vector<uint64_t>(4, 200000)) << "only the channel's own pauses";
}

TEST_F(CacheTest, FailedSlotRequestKeepsTheEntryButItsNumber) {
    mini_daemon model{sys_payload("RY9000")};
    model.slots[3] = slot_payload(0);
    model.fail = [](const bytes& req) { return req[1] == 0 && req[0] == 3; };
    g_slot_info[3].card_status = 5;
    // No PONs on the kept entry, so the pass makes no ONU requests for this slot.
    g_slot_info[3].pon_count = 0;
    fake_daemon daemon(model);
    update_slot_info();
    // The number comes from the slot's position, index 3 being slot 4, and is written although the
    // request failed; the status of 5 from before must stay.
    EXPECT_EQ(g_slot_info[3].slot_no, 4);
    EXPECT_EQ(g_slot_info[3].card_status, 5);
    EXPECT_EQ(g_slot_info[4].card_status, 0);
}

TEST_F(CacheTest, FailedOnuRequestKeepsThePonsRecords) {
    mini_daemon model{sys_payload("RY9000")};
    model.slots[0] = slot_payload(2);
    // Fails PON 1 only. PON 0 gets a valid but empty table, so the same pass shows a failure
    // keeping records and an empty reply clearing them.
    model.fail = [](const bytes& req) { return req[1] == 1 && req[7] == 1; };
    g_onu_info[0][1][0].status = 3;
    g_onu_info[0][0][0].status = 3;
    fake_daemon daemon(model);
    testing::internal::CaptureStdout();
    update_slot_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cmd_getOnuTable: failed\r\n");
    EXPECT_EQ(g_onu_info[0][1][0].status, 3);
    EXPECT_EQ(g_onu_info[0][0][0].status, 0) << "an empty reply clears the PON";
}

TEST_F(CacheTest, OnuTableRequestBytesAndBound) {
    fake_daemon daemon(mini_daemon{});
    debug_run = 1;
    cmd_reply_t reply;
    testing::internal::CaptureStdout();
    // Slots 0 to 7 and PONs 0 to 4 are valid. Each of these calls is one past a limit and must be
    // refused before anything is sent.
    EXPECT_EQ(cmd_getOnuTable(7, 5, &reply), -1);
    EXPECT_EQ(cmd_getOnuTable(8, 0, &reply), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "cmd_getOnuTable: slot 7 or pon 5 value invalid\n"
              "cmd_getOnuTable: slot 8 or pon 0 value invalid\n");
    EXPECT_EQ(daemon.request_count(), 0u);

    ASSERT_EQ(cmd_getOnuTable(7, 4, &reply), 0);
    ASSERT_EQ(cmd_getOltInfo(6, &reply), 0);
    ASSERT_EQ(cmd_getSysInfo(&reply), 0);
    std::vector<bytes> reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (bytes& r : reqs) {
        // The tag differs from request to request, so it is checked for being nonzero and then
        // cleared; the remaining bytes can be compared exactly.
        EXPECT_NE(agent_test::tag_of(r), 0);
        r = agent_test::untagged(r);
    }
    // Slot 7, type 1, cleared tag, length 1, PON 4. The 2e in the third request is type 46.
    EXPECT_EQ(bytes(reqs[0].begin(), reqs[0].begin() + 9),
              (bytes{0x07, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00}));
    EXPECT_EQ(bytes(reqs[1].begin(), reqs[1].begin() + 8),
              (bytes{0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bytes(reqs[2].begin(), reqs[2].begin() + 8),
              (bytes{0x00, 0x2e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Each request goes out at the full 102401 bytes, however short its payload.
    for (const bytes& r : reqs) EXPECT_EQ(r.size(), 102401u);
}

TEST_F(CacheTest, SlotThreadPacesPassesAndLeavesWhenTheLinkEnds) {
    fake_daemon daemon(mini_daemon{sys_payload("RY6400")});
    g_link_running = 1;
    size_t seconds = 0;
    clock_.on_sleep([&](size_t, uint64_t us) {
        // Only the one-second sleeps between passes are counted; the ninth, halfway through the
        // second gap, ends the link.
        if (us == 1000000 && ++seconds == 9) g_link_running = 0;
    });
    testing::internal::CaptureStdout();
    // Runs on the test's own thread and returns because the callback ends the link; without that
    // the call would not come back.
    slot_thread(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "slot thread exit\n");

    // One pass of eight pauses, six seconds of gap, a second pass, then the three seconds up to
    // the end of the link. Two passes of 1 + 8 requests make the 18 below.
    std::vector<uint64_t> expected = pacing(8, 0);
    expected.insert(expected.end(), 6, 1000000);
    expected.insert(expected.end(), 8, 200000);
    expected.insert(expected.end(), 3, 1000000);
    EXPECT_EQ(clock_.sleeps(), expected);
    EXPECT_EQ(daemon.request_count(), 18u);
}

// One moment at which the link ends, and how many requests and which pauses must have happened by
// then.
struct link_end_case {
    const char* name;
    size_t during_request;  // the link ends while the daemon handles this request (1-based), or
    size_t during_pause;    // while the poller takes this pause (1-based); 0: not that way
    size_t requests;        // requests made in all
    std::vector<uint64_t> pauses;
};

class LinkEndTest : public CacheTest, public ::testing::WithParamInterface<link_end_case> {};

// The link's end ends the pass before its next request or pause; the request in progress is
// finished and stored, and the thread writes its exit line. Pass: 1 + 8 requests, then the ONU
// tables of slot 0 PONs 0-1 and slot 3 PONs 0-1.
TEST_P(LinkEndTest, EndsThePassAtTheNextRequestOrPause) {
    const link_end_case& c = GetParam();
    mini_daemon model{sys_payload("RY9000")};
    model.slots[0] = slot_payload(2);
    model.slots[3] = slot_payload(2);
    for (int pon = 0; pon < 2; ++pon) model.onus[{0, pon}] = model.onus[{3, pon}] = {onu_entry(1, 0, 2, 0, 0)};
    size_t seen = 0;
    fake_daemon daemon([&](const bytes& req) {
        // The flag drops before the reply is made, so the poller is still waiting for this request
        // when the link ends. Requests count from 1, so a case with 0 never matches.
        if (++seen == c.during_request) g_link_running = 0;
        return model(req);
    });
    clock_.on_sleep([&](size_t index, uint64_t) {
        // The callback's index starts at 0 and the case counts from 1, hence the + 1.
        if (index + 1 == c.during_pause) g_link_running = 0;
    });
    testing::internal::CaptureStdout();
    slot_thread(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "slot thread exit\n");
    EXPECT_EQ(daemon.request_count(), c.requests);
    EXPECT_EQ(clock_.sleeps(), c.pauses);
    EXPECT_EQ(g_sysinfo_valid, 1) << "the system request in progress is stored";
    // Request 1 is the system information and 2 to 9 are slots 0 to 7, so the fifth is slot 3.
    if (c.requests >= 5) {
        EXPECT_EQ(g_slot_info[3].pon_count, 2) << "slot 3's reply is stored";
    }
    // The tenth request is the first ONU table, slot 0 PON 0.
    if (c.requests == 10) {
        EXPECT_EQ(g_onu_info[0][0][0].status, 2) << "the ONU table in progress is stored";
    }
    // Leaving early must not skip an unlock, or the next user of the cache would hang.
    EXPECT_TRUE(agent_test::locks_free());
}

// A pause that sees the link end is the last one: ending in pause 6, after slot 5, leaves 1 + 6
// requests. In the final case the pass has 8 + 4 pauses and 13 requests, so pauses 13 and 14 are
// the first two seconds of the gap.
INSTANTIATE_TEST_SUITE_P(
    Points, LinkEndTest,
    ::testing::Values(
        link_end_case{"DuringTheSystemRequest", 1, 0, 1, {}},
        link_end_case{"DuringASlotRequest", 5, 0, 5, pacing(3, 0)},
        link_end_case{"DuringASlotPause", 0, 6, 7, pacing(6, 0)},
        link_end_case{"DuringTheLastSlotPause", 0, 8, 9, pacing(8, 0)},
        link_end_case{"DuringAnOnuTableRequest", 10, 0, 10, pacing(8, 0)},
        link_end_case{"DuringAnOnuTablePause", 0, 10, 11, pacing(8, 2)},
        link_end_case{"DuringTheGapAfterAPass", 0, 14, 13, [] {
                          std::vector<uint64_t> p = pacing(8, 4);
                          p.push_back(1000000);
                          p.push_back(1000000);
                          return p;
                      }()}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon that answers the system request and then stops reading while staying bound: the rest
// of the pass fails request by request within its waits (none blocks on the full send buffer),
// and every lock is free afterwards, so the reports and control commands go on.
TEST_F(CacheTest, PassAgainstADaemonThatStopsReadingEnds) {
    mini_daemon model{sys_payload("RY9000")};
    fake_daemon daemon(model);
    daemon.stop_reading_after(1);
    // One reply for the system request, then five waits without one for each of the eight slot
    // requests. No slot is stored, so the PON counts stay 0 and no ONU table adds more waits.
    wait_.script("R" + std::string(5 * 8, 'T'));
    std::atomic<bool> done{false};
    // The pass runs on its own thread, so that a blocked send becomes a failed check and does not
    // hang the test.
    std::thread poller([&] {
        update_slot_info();
        done = true;
    });
    // Gives the pass up to about 10 s, 1000 looks of 10 ms each.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool blocked = !done;
    if (blocked) {  // lets a blocked send, and the rest of the pass, go on
        daemon.stop_reading_after(SIZE_MAX);
        daemon.set_reading(true);
    }
    poller.join();
    // Asserted after the join: returning earlier would destroy a joinable std::thread, which
    // terminates the program.
    ASSERT_FALSE(blocked) << "a request of the pass blocked";
    EXPECT_EQ(g_sysinfo_valid, 1);
    EXPECT_EQ(daemon.request_count(), 1u);
    EXPECT_TRUE(agent_test::locks_free());
}

// Readers take the locks as the reports and the control handler do while the poller runs; with
// ThreadSanitizer this checks the data accesses and the lock order.
TEST_F(CacheTest, ReadersAndThePollerShareTheCache) {
    mini_daemon model{sys_payload("RY9000")};
    model.slots[0] = slot_payload(2);
    model.onus[{0, 0}] = {onu_entry(1, 0, 2, 0, 0), onu_entry(3, 0, 5, 0, 0)};
    fake_daemon daemon(model);
    std::atomic<bool> done{false};
    std::thread reports([&] {
        while (!done) {
            // The order is info_lock, then onu_lock, released in reverse. Code that holds both
            // must take them in this order, or two threads can wait for each other.
            info_lock();
            // Volatile keeps the compiler from dropping a read whose value is not used.
            volatile uint8_t pons = g_slot_info[0].pon_count;
            onu_lock();
            volatile uint8_t st = g_onu_info[0][0][1].status;
            onu_unlock();
            info_unlock();
            (void)pons;
            (void)st;
        }
    });
    std::thread control([&] {
        while (!done) {
            device_identity_t id = identity_snapshot();
            cmdlinerw_t req;
            cmd_request_init(&req, 0, CmdSetSysProperty, 162);
            std::memcpy(req.data + 8, id.name, 32);
            cmd_reply_t reply;
            // The result is ignored: the point is to use the channel while the poller uses it too.
            send_message(&req, sizeof req, 4, &reply);
        }
    });
    for (int pass = 0; pass < 3; ++pass) update_slot_info();
    // Stops both loops before the joins, which would not return otherwise. After them no other
    // thread touches the records, so the checks take no lock.
    done = true;
    reports.join();
    control.join();
    EXPECT_EQ(g_onu_info[0][0][1].status, 3);
    EXPECT_STREQ(identity_snapshot().name, "olt-a");
}

// One pass against the shipped chassis model, through the real virtual OLT.
TEST_F(CacheTest, FullChassisPassAgainstTheVirtualOlt) {
    // The sandbox root is passed on, so that the daemon opens its sockets where the agent under
    // test looks for them.
    testing_support::Process olt({testing_support::bin_path("virtual_olt"), "--model",
                                  std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/ry9000.model"},
                                 {"APPLIANCE_ROOT=" + sandbox_.root()});
    // Nothing may be sent before the daemon listens, or the pass would fail on its first request.
    ASSERT_TRUE(olt.wait_for("listening", std::chrono::seconds(10))) << olt.output();
    testing::internal::CaptureStdout();
    update_slot_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The daemon's output arrives from another process and may lag behind the pass, so the test
    // waits for the lines of the last slot, and then for PON 3 after them, before reading it all.
    ASSERT_TRUE(olt.wait_for("req type=1 slot=7 len=1 tag=", std::chrono::seconds(10)));
    ASSERT_TRUE(olt.wait_for(" pon=3 ", std::chrono::seconds(10), olt.output().find("req type=1 slot=7 ")));

    // Each request's line, its tag (the channel's choice: never 0, never the one before) as "tag=*".
    std::vector<std::string> expected = {"req type=46 slot=0 len=0 tag=*"};
    for (int s = 0; s < 8; ++s) expected.push_back("req type=0 slot=" + std::to_string(s) + " len=0 tag=*");
    for (int s = 0; s < 8; ++s)
        for (int p = 0; p < 4; ++p)
            expected.push_back("req type=1 slot=" + std::to_string(s) + " len=1 tag=* pon=" + std::to_string(p));
    std::vector<std::string> seen;
    std::vector<unsigned long> tags;
    std::istringstream lines(olt.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("req ", 0) != 0) continue;
        const size_t tag = line.find(" tag=");
        ASSERT_NE(tag, std::string::npos) << line;
        // The tag ends at the first character that is not a digit, or at the end of the line if
        // there is none.
        const size_t at = tag + 5, end = std::min(line.find_first_not_of("0123456789", at), line.size());
        tags.push_back(std::stoul(line.substr(at, end - at)));
        seen.push_back(line.substr(0, at).append("*").append(line, end));
    }
    ASSERT_EQ(seen.size(), expected.size()) << olt.output();
    for (size_t i = 0; i < seen.size(); ++i) {
        // Compares the start of the line only; what follows, such as the reply's size, is left
        // open.
        EXPECT_EQ(seen[i].substr(0, expected[i].size()), expected[i]) << i;
        EXPECT_NE(tags[i], 0u) << i;
        if (i > 0) {
            EXPECT_NE(tags[i], tags[i - 1]) << i;
        }
    }
    // Eight slots with four PONs each make 32 ONU tables.
    EXPECT_EQ(clock_.sleeps(), pacing(8, 32));

    EXPECT_STREQ(g_sys_info.product_code, "RY9000");
    EXPECT_STREQ(g_sys_info.name, "central-olt-01");
    EXPECT_STREQ(g_slot_info[4].card_label, "EP4-5 4-port EPON card");
    EXPECT_EQ(g_slot_info[4].card_code, 0x9a04);
    // Slot 1 PON 3 holds 128 ONUs; slot 8 PON 4 holds 9.
    EXPECT_EQ(g_onu_info[0][2][127].status, 2);
    EXPECT_STREQ(g_onu_info[0][2][127].name, "cust-1-3-128");
    EXPECT_EQ(g_onu_info[0][2][127].onu_no, 128);
    EXPECT_EQ(std::string(g_onu_info[0][2][0].hex_code, 4), "6811");
    EXPECT_EQ(g_onu_info[7][3][8].status, 2);
    // The tenth record must be empty, which shows that the table stops after its nine entries.
    EXPECT_EQ(g_onu_info[7][3][9].status, 0);
    // Slot 1 PON 1 (64 ONUs): 21 and 62 offline, 32 dying, 16 rejected.
    EXPECT_EQ(g_onu_info[0][0][20].status, 1);
    EXPECT_EQ(g_onu_info[0][0][31].status, 3);
    EXPECT_EQ(g_onu_info[0][0][15].status, 4);
}

}  // namespace
