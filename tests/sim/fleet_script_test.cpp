// The fleet's event script: targets, the ONU MACs stamped per appliance, and every line that the
// virtual OLT would refuse said at start with its number.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/fleet/profile.h"
#include "sim/fleet/script.h"

namespace {

// A file that cannot be opened gives an empty string, not an error here, so a wrong path shows up
// later, in the tests that use the model.
std::string shipped(const char* name) {
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A small mixed fleet of four: RY6200, RY6400, RY6200, RY6400 (weights 1:1).
struct SmallFleet {
    fleet::Profile profile;
    std::vector<fleet::Identity> ids;
    std::vector<std::string> models;
    // The profile is filled before the loop because identity_for picks each model from it. ids and
    // models stay in step: index 0 of both is appliance 1.
    SmallFleet() {
        profile.models = {{"RY6200", 1, shipped("ry6200.model")}, {"RY6400", 1, shipped("ry6400.model")}};
        for (unsigned i = 1; i <= 4; ++i) {
            ids.push_back(fleet::identity_for(profile, i));
            models.push_back(fleet::stamped_model(ids.back()));
        }
    }
    // Collects the errors of both stages in one list, those of reading the lines first and those
    // of applying them to the fleet after. Errors are appended, so a caller that counts them has
    // to pass an empty list.
    fleet::Plan plan(const std::string& script, std::vector<std::string>& errors) const {
        const auto lines = fleet::parse_fleet_script(script, errors);
        fleet::Plan p = fleet::plan_script(lines, ids, models, true);
        errors.insert(errors.end(), p.errors.begin(), p.errors.end());
        return p;
    }
};

TEST(FleetScript, TargetsNameTheirAppliances) {
    const SmallFleet f;
    // The model target below expects indexes 1 and 3, which holds only while the two models
    // alternate in this order.
    ASSERT_EQ(f.ids[0].model->name, "RY6200");
    ASSERT_EQ(f.ids[1].model->name, "RY6400");
    struct Case {
        const char* target;
        std::vector<size_t> who;
    } cases[] = {
        {"@all", {0, 1, 2, 3}},
        {"@3", {2}},
        {"@2-3", {1, 2}},
        {"@00:1c:3d:80:00:04", {3}},
        {"@model:RY6400", {1, 3}},
    };
    // Targets are written with appliance numbers from 1, but resolve gives indexes from 0: @2-3
    // becomes 1 and 2.
    for (const auto& c : cases) {
        fleet::Target t;
        std::string error;
        ASSERT_TRUE(fleet::parse_target(c.target, t, error)) << c.target << ": " << error;
        std::vector<size_t> who;
        ASSERT_TRUE(fleet::resolve(t, f.ids, who, error)) << c.target << ": " << error;
        EXPECT_EQ(who, c.who) << c.target;
    }
    // These are well formed, so parsing accepts them, and only resolve, which knows the fleet,
    // refuses them. @3-5 is refused as a whole in a fleet of four, not shortened to 3 and 4.
    for (const char* none : {"@5", "@3-5", "@00:1c:3d:80:00:09", "@model:RY9000"}) {
        fleet::Target t;
        std::string error;
        ASSERT_TRUE(fleet::parse_target(none, t, error)) << none;
        std::vector<size_t> who;
        EXPECT_FALSE(fleet::resolve(t, f.ids, who, error)) << none;
        EXPECT_FALSE(error.empty());
    }
    fleet::Target t;
    std::string error;
    for (const char* bad : {"@seventeen", "@0", "@3-2", "@1-"}) EXPECT_FALSE(fleet::parse_target(bad, t, error)) << bad;
}

TEST(FleetScript, OnuMacsAreStampedLikeTheModels) {
    const SmallFleet f;
    std::vector<std::string> errors;
    // The model's own MAC and the one appliance 3 reports name the same ONU.
    const fleet::Plan p = f.plan("at 5 @3 onu offline 1/1 5c:1c:3d:62:01:01\n"
                                 "at 1 @3 onu dying 1/1 5c:00:03:62:01:02\n"
                                 "at 5 @model:RY6200 pon cut 1/2\n",
                                 errors);
    // The message is evaluated only when the expectation fails, that is when errors holds
    // something, so front() is never called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Two lines for one appliance and one line for both RY6200s: 1 + 1 + 2 = 4 events.
    ASSERT_EQ(p.events.size(), 4u);
    // In time order, equal times in the order of the file.
    EXPECT_EQ(vold::event_text(p.events[0].e), "onu dying 1/1 5c:00:03:62:01:02");
    EXPECT_EQ(vold::event_text(p.events[1].e), "onu offline 1/1 5c:00:03:62:01:01");
    EXPECT_EQ(p.events[2].appliance, 0u);
    EXPECT_EQ(p.events[3].appliance, 2u);
    // Sorting by time moved this event to second place, but it keeps the number of the script line
    // it came from.
    EXPECT_EQ(p.events[1].line, 1);
    // The RY6200's bound after the last event.
    EXPECT_NEAR(p.until, 5 + 30.36, 0.01);
    EXPECT_EQ(p.unseen, 0u);
}

TEST(FleetScript, LinesTheVirtualOltWouldRefuseAreSaidWithTheirNumber) {
    const SmallFleet f;
    struct Case {
        const char* script;
        const char* says;
    } cases[] = {
        {"at 1 @1 onu offline 1/1 5c:1c:3d:62:01:99\n", "line 1: appliance 1 (00:1c:3d:80:00:01): onu offline 1/1 5c:00:01:62:01:99: no ONU"},
        // The same ONU is on the RY6200s only.
        {"# c\n\nat 1 @all onu offline 1/1 5c:1c:3d:62:01:01\n", "line 3: refused on 2 of the 4 appliances it names, first appliance 2"},
        // Refused by what an earlier line did: offline twice.
        {"at 1 @1 onu offline 1/1 5c:1c:3d:62:01:01\nat 2 @1 onu offline 1/1 5c:1c:3d:62:01:01\n", "line 2: appliance 1"},
        // Its own join makes the later line valid; a leave makes it refused.
        {"at 1 @1 onu leave 1/1 5c:1c:3d:62:01:01\nat 2 @1 onu online 1/1 5c:1c:3d:62:01:01\n", "line 2: appliance 1"},
        {"at 1 @9 card fail 1\n", "line 1: no appliance 9 in this fleet (appliances 1 to 4)"},
        {"at 1 @model:RY9000 card fail 1\n", "line 1: no appliance of the model RY9000"},
        {"at x onu offline\n", "line 1: expected \"at SECONDS [@TARGET] EVENT\""},
        {"at 1 @2 bogus event\n", "line 1: unknown event"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        f.plan(c.script, errors);
        ASSERT_EQ(errors.size(), 1u) << c.script;
        EXPECT_EQ(errors[0].rfind(c.says, 0), 0u) << errors[0];
    }
    std::vector<std::string> errors;
    // An ONU that is in no model can be named once an earlier line has joined it, so the lines
    // have to be checked in time order against the state left by those before.
    f.plan("at 1 @1 onu join 1/1 06:00:00:00:00:01\nat 2 @1 onu offline 1/1 06:00:00:00:00:01\n", errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(FleetScript, EventsNoReportCanShowAreCounted) {
    const SmallFleet f;
    std::vector<std::string> errors;
    const fleet::Plan p = f.plan("at 1 @model:RY6400 onu offline 1/1 5c:1c:3d:64:01:01\nat 1 @1 card fail 1\n", errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(p.events.size(), 3u);
    // Both RY6400 appliances get the ONU event, which makes two; the card failure on appliance 1,
    // an RY6200, is not counted. Such events stay in the plan and are not errors.
    EXPECT_EQ(p.unseen, 2u);
    EXPECT_NE(p.unseen_example.find("sends no ONU reports"), std::string::npos) << p.unseen_example;
}

}  // namespace
