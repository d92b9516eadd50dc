/*
 * Checks how a profile of weighted models becomes numbered appliances with identities of their
 * own, and how the text a server reports about them is read back. The first group builds a
 * Profile, asks identity_for for an appliance by its number, and follows the result into expand or
 * stamped_model, whose text is parsed again as a virtual OLT model. The second group feeds literal
 * text to the statistics parser and to the reader of the kernel's TCP table. No test changes
 * anything another one reads, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sim/fleet/fleet.h"
#include "sim/fleet/profile.h"
#include "sim/vold/model.h"

namespace {

// Has no ip line, so stamping has to add one. The block of three ONUs is given a MAC ending in 00
// and its first ONU gets 01, while the ONU on 1/2 brings a MAC and a name of its own.
const char* kSmall =
    "product_code RY6400\nname base\nmac 00:00:00:00:00:01\nserial_number S0\n"
    "card 1 pons=2\nonus 1/1 3 mac=5c:1c:3d:64:01:00\nonu 1/2 mac=5c:1c:3d:64:02:07 name=x\n";

// Gives every model the same text, so they differ by name and weight alone. The address bases and
// field patterns stay at the Profile's defaults, and the literal MACs, addresses and names
// expected below depend on those.
fleet::Profile profile_with(std::initializer_list<std::pair<const char*, unsigned>> models) {
    fleet::Profile p;
    for (auto [name, weight] : models) p.models.push_back({name, weight, kSmall});
    return p;
}

// A doubled brace stands for one literal brace and what follows it is copied, so {{i} gives {i}.
// An unknown key, or a brace that is never closed, stays as written instead of being an error.
TEST(FleetProfile, PatternsExpand) {
    fleet::Profile p = profile_with({{"RY6400", 1}});
    fleet::Identity id = fleet::identity_for(p, 7);
    struct Case {
        const char* pattern;
        const char* want;
    } cases[] = {
        {"OLT-{i:04}", "OLT-0007"}, {"{i}", "7"},          {"{i:02}", "07"},
        {"{model}/{i}", "RY6400/7"}, {"{{i}", "{i}"},       {"{nope}", "{nope}"},
        {"open {", "open {"},        {"{mac}", "00:1c:3d:80:00:07"}, {"{ip}", "10.20.0.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(fleet::expand(c.pattern, id), c.want) << c.pattern;
    // Wider than the 31 digits it was once cut to.
    EXPECT_EQ(fleet::expand("{i:040}", id), std::string(39, '0') + "7");
}

TEST(FleetProfile, MacAndAddressCarryAcrossBytes) {
    fleet::Profile p = profile_with({{"A", 1}});
    vold::parse_mac("00:1c:3d:80:00:ff", p.mac_base);
    p.ip_base = 0x0a1400ff;  // 10.20.0.255
    // The two bases count differently. The MAC adds the whole number, 0xff + 2 = 0x101, hence
    // 01:01; the address adds the number less one, 255 + 1 = 256, hence 1.0, so ip_base is the
    // address of appliance 1 itself.
    const fleet::Identity id = fleet::identity_for(p, 2);
    EXPECT_EQ(id.mac_text, "00:1c:3d:80:01:01");
    EXPECT_EQ(id.ip, "10.20.1.0");
}

TEST(FleetProfile, MixFollowsTheRatiosInEveryRun) {
    fleet::Profile p = profile_with({{"RY6400", 70}, {"RY6200", 20}, {"RY9000", 10}});
    std::map<std::string, int> whole, first20;
    for (unsigned i = 1; i <= 1000; ++i) {
        const std::string m = fleet::model_for(p, i)->name;
        ++whole[m];
        // The weights add up to 100, so the first 20 appliances should split 14, 4 and 2. Handing
        // out each model's whole share in turn would still pass the totals for 1000, but would
        // give 20, 0 and 0 here.
        if (i <= 20) ++first20[m];
    }
    EXPECT_EQ(whole["RY6400"], 700);
    EXPECT_EQ(whole["RY6200"], 200);
    EXPECT_EQ(whole["RY9000"], 100);
    // A small fleet still gets every model, near its share.
    EXPECT_EQ(first20["RY6400"], 14);
    EXPECT_EQ(first20["RY6200"], 4);
    EXPECT_EQ(first20["RY9000"], 2);
}

TEST(FleetProfile, ShardsHaveDisjointIdentities) {
    fleet::Profile p = profile_with({{"A", 3}, {"B", 1}});
    std::set<std::string> macs, names;
    for (unsigned k = 1; k <= 4; ++k)
        for (unsigned n = 0; n < 50; ++n) {
            // Shards number their appliances on from shard_first, so four shards of 50 give 200
            // identities. insert().second turns false at the first MAC or name seen before,
            // whichever shard it came from.
            const fleet::Identity id = fleet::identity_for(p, fleet::shard_first(k, 50) + n);
            EXPECT_TRUE(macs.insert(id.mac_text).second) << id.mac_text;
            EXPECT_TRUE(names.insert(id.name).second) << id.name;
        }
}

TEST(FleetProfile, StampedModelCarriesTheIdentityAndUniqueOnus) {
    fleet::Profile p = profile_with({{"RY6400", 1}});
    // 0x0102 is appliance 258, with two different low bytes, so swapped or dropped bytes would
    // show. They end the appliance's MAC as 01:02 and replace the second and third bytes of each
    // ONU's MAC: 5c:1c:3d:64:02:07 becomes 5c:01:02:64:02:07.
    const fleet::Identity id = fleet::identity_for(p, 0x0102);
    vold::model m;
    std::string error;
    ASSERT_TRUE(vold::parse_model(fleet::stamped_model(id), m, error)) << error;
    EXPECT_EQ(vold::mac_text(m.mac), "00:1c:3d:80:01:02");
    EXPECT_EQ(m.name, "OLT-0258");
    EXPECT_EQ(m.serial_number, "RYF000258");
    EXPECT_EQ(m.location, "Site 258");
    EXPECT_EQ(m.ip, "10.20.1.2");  // the key was missing and is added
    ASSERT_EQ(m.cards[0].onus[0].size(), 3u);
    EXPECT_EQ(vold::mac_text(m.cards[0].onus[0][0].mac), "5c:01:02:64:01:01");
    EXPECT_EQ(vold::mac_text(m.cards[0].onus[1][0].mac), "5c:01:02:64:02:07");
    EXPECT_EQ(m.cards[0].onus[1][0].name, "x");
}

TEST(FleetProfile, ProfileErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "no model line"},
        {"mac_base 00:11\nmodel A 1 x", "line 1: bad MAC"},
        {"ip_base 10.0.0.256\n", "line 1: bad IPv4"},
        {"model A 0 x\n", "line 1: expected"},
        {"# c\nmodel A 1 /nonexistent/file\n", "line 2: cannot read"},
        {"colour blue\n", "line 1: unknown key"},
    };
    for (const auto& c : cases) {
        fleet::Profile p;
        std::string error;
        EXPECT_FALSE(fleet::parse_profile(c.text, ".", p, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

// Every stamped field is held to the width of the virtual OLT's model when the profile is read,
// over the appliances the fleet runs: a location of 65 characters used to pass, and the fleet
// failed 30 s later when the virtual OLT refused the model.
TEST(FleetProfile, StampedFieldsFitTheModelForEveryAppliance) {
    const std::string p62(62, 'x');
    struct Case {
        const char* name;
        std::string profile;  // after a model line
        // The first appliance number and how many follow from it. 5 and 10 cover 5 to 14, where 62
        // letters and "9" make 63 characters but "10" makes 64. 99990 and 20 run past 100000,
        // where 26 letters and six digits make 32.
        unsigned first, count;
        std::string error;  // "" when every appliance fits
    } cases[] = {
        {"the defaults", "", 1, 20000, ""},
        {"location fills its 64 bytes", "location L{i:063}\n", 1, 3, ""},
        {"location one past them", "location L{i:064}\n", 1, 3,
         "line 2: location gives \"L" + std::string(63, '0') + "1\" (65 characters) for appliance 1: "
         "location is longer than 64 characters"},
        // A name keeps a zero in its 64 bytes; {i} grows a digit at appliance 10.
        {"name fits up to appliance 9", "name " + p62 + "{i}\n", 1, 9, ""},
        {"name too long from appliance 10", "\nname " + p62 + "{i}\n", 5, 10,
         "line 3: name gives \"" + p62 + "10\" (64 characters) for appliance 10: name is longer than 63 characters"},
        {"a later shard", "serial " + std::string(26, 'S') + "{i}\n", 99990, 20,
         "line 2: serial gives \"" + std::string(26, 'S') + "100000\" (32 characters) for appliance 100000: "
         "serial_number is longer than 31 characters"},
        {"description by its model's name", "description {model} {model} {model} {model}\n", 1, 1,
         "line 2: description gives"},
    };
    for (const auto& c : cases) {
        // Four names of 16 letters with three spaces between them make 67 characters, so this
        // description is too long because of the model's name and not the appliance's number.
        const std::string model_name = c.name == std::string("description by its model's name") ? std::string(16, 'M') : "A";
        fleet::Profile p;
        std::string error;
        // Parsing has to succeed even for the patterns that turn out too long: their width depends
        // on the appliance number, which only the check below is given.
        ASSERT_TRUE(fleet::parse_profile("model " + model_name + " 1 " APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6400.model\n" +
                                             c.profile,
                                         ".", p, error))
            << c.name << ": " << error;
        const bool ok = fleet::check_stamped_fields(p, c.first, c.count, error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

// The end line is what tells a complete report from one cut off while it was being written, so the
// same text is refused without it.
TEST(FleetStats, ServerStatsNeedTheirEndLine) {
    const std::string text =
        "accepted 3\nopen 2\nframes_rx 100\nframes_tx 4\nrtt count=4 p50_ms=0.50 p99_ms=2.25\n"
        "agent 00:1c:3d:80:00:01 conns=2 open=1 conn=3 last=1700000000.5 A001=1 A002=9 "
        "name=\"OLT \\\"7\\\" a\" serial=RYF1\n"
        "verify checked=120 wrong=3\nverify_agent 00:1c:3d:80:00:01 checked=110 wrong=3\n";
    fleet::ServerStats s;
    EXPECT_FALSE(fleet::parse_server_stats(text, s));
    ASSERT_TRUE(fleet::parse_server_stats(text + "end\n", s));
    EXPECT_EQ(s.accepted, 3u);
    EXPECT_EQ(s.frames_rx, 100u);
    EXPECT_DOUBLE_EQ(s.rtt_p99_ms, 2.25);
    const auto& a = s.agents.at("00:1c:3d:80:00:01");
    EXPECT_TRUE(a.open);
    EXPECT_EQ(a.conn, 3);
    EXPECT_EQ(a.conns, 2u);
    EXPECT_EQ(a.frames.at("A002"), 9u);
    // A quoted value may hold spaces and escaped quotes; an unquoted one, like the serial here,
    // ends at the space or line end.
    EXPECT_EQ(a.name, "OLT \"7\" a");
    EXPECT_EQ(a.serial, "RYF1");
    EXPECT_TRUE(s.verified);
    EXPECT_EQ(s.checked, 120u);
    EXPECT_EQ(s.wrong, 3u);
    EXPECT_EQ(a.checked, 110u);
    EXPECT_EQ(a.wrong, 3u);
}

TEST(FleetStats, ReconnectsAreLinksAnAgentOpenedAfterItsFirst) {
    // During start-up, 50 connections accepted of which 15 have named their agent yet: none of the
    // 35 others is a reconnect. Then an agent back after a power cut, and one that came back twice.
    struct Case {
        const char* agents;
        uint64_t reconnects;
    } cases[] = {
        {"", 0},
        {"agent 00:00:00:00:00:01 conns=1 open=1 conn=1 last=0\n", 0},
        {"agent 00:00:00:00:00:01 conns=2 open=1 conn=9 last=0\n"
         "agent 00:00:00:00:00:02 conns=3 open=0 conn=0 last=0\n"
         "agent 00:00:00:00:00:03 conns=1 open=1 conn=3 last=0\n", 3},
    };
    // Accepted is 50 in each case and must not enter the result. It is the sum of conns less one
    // per agent: (2-1) + (3-1) + (1-1) = 3, and the agent whose link is closed now still counts.
    for (const auto& c : cases) {
        fleet::ServerStats s;
        ASSERT_TRUE(fleet::parse_server_stats(std::string("accepted 50\nopen 50\n") + c.agents + "end\n", s));
        EXPECT_EQ(fleet::reconnects(s), c.reconnects) << c.agents;
    }
}

TEST(FleetStats, CountsEstablishedLinksToTheServerOnly) {
    // 127.0.9.1:1126 is 01 09 00 7F in /proc's byte order; the inode is the tenth column.
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 0109007F:0466 01 00000000:00000000 00:00000000 00000000     0        0 4711 1 0\n"  // agent -> server
        "   1: 0100007F:9C41 0109007F:0466 02 00000000:00000000 00:00000000 00000000     0        0 4712 1 0\n"  // connecting
        "   2: 0109007F:0466 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4713 1 0\n"  // the server's side
        "   3: 0100007F:9C42 0209007F:0466 01 00000000:00000000 00:00000000 00000000     0        0 4714 1 0\n";  // another server
    // A link within one machine is listed twice, once from each end: rows 0 and 2 are the same
    // one. Matching the server as the remote address counts it once, and gives the inode of the
    // agent's socket.
    EXPECT_EQ(fleet::count_connections(tcp, "127.0.9.1"), 1u);
    EXPECT_EQ(fleet::count_connections(tcp, "not an address"), 0u);
    EXPECT_EQ(fleet::established_inodes(tcp, "127.0.9.1"), (std::set<unsigned long>{4711}));
    EXPECT_EQ(fleet::established_inodes(tcp, "127.0.9.2"), (std::set<unsigned long>{4714}));
}

}  // namespace
