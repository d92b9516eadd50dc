// The report schedule's figures per model, against the table of docs/protocol.md, section 6, and
// what no report can show.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/vold/timing.h"

namespace {

vold::model shipped(const char* name) {
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/" + name);
    std::stringstream text;
    text << in.rdbuf();
    vold::model m;
    std::string error;
    EXPECT_TRUE(vold::parse_model(text.str(), m, error)) << error;
    return m;
}

TEST(VoldTiming, ShippedModelsGiveTheDocumentsBounds) {
    struct Case {
        const char* model;
        double poll, cycle_worst, bound, leave;
        bool onus, names;
    } cases[] = {
        // docs/protocol.md, section 6: T_poll, T (worst), B, B for a leave.
        {"ry6200.model", 12.38, 17.98, 30.4, 48.3, true, false},
        {"ry9000.model", 71.84, 133.08, 204.9, 338.0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const vold::ModelTiming t = vold::model_timing(shipped(c.model));
        EXPECT_NEAR(t.poll, c.poll, 0.005);
        EXPECT_NEAR(t.cycle_worst, c.cycle_worst, 0.005);
        EXPECT_NEAR(t.bound, c.bound, 0.05);
        EXPECT_NEAR(t.bound_leave, c.leave, 0.05);
        EXPECT_EQ(t.onu_reports, c.onus);
        EXPECT_EQ(t.onu_names, c.names);
    }
    // The RY6400 family: 11 s of pauses, nothing but its slot table; card events still show.
    const vold::ModelTiming small = vold::model_timing(shipped("ry6400.model"));
    EXPECT_FALSE(small.onu_reports);
    EXPECT_NEAR(small.cycle, 11, 1e-9);
    EXPECT_NEAR(small.first_whole_cycle(), 22, 1e-9);
}

TEST(VoldTiming, WhatNoReportCanShow) {
    const vold::model board = shipped("ry6200.model"), chassis = shipped("ry9000.model"), small = shipped("ry6400.model");
    struct Case {
        const vold::model* m;
        const char* event;
        bool shown;
    } cases[] = {
        {&board, "onu offline 1/1 5c:1c:3d:62:01:01", true},
        {&board, "onu offline 1/1 5c:1c:3d:62:01:14", false},  // dying already: state 0 before and after
        {&board, "onu online 1/1 5c:1c:3d:62:01:07", true},
        {&board, "onu rename 1/1 5c:1c:3d:62:01:01 x", false},  // its reports carry the MAC text
        {&chassis, "onu rename 6/2 5c:1c:3d:06:02:06 x", true},
        {&board, "pon cut 1/2", true},
        {&small, "onu offline 1/1 5c:1c:3d:64:01:01", false},  // no ONU reports
        {&small, "card fail 1", true},
        {&board, "card fail 2", false},  // slot 1 only
        {&chassis, "card fail 2", true},
    };
    for (const auto& c : cases) {
        vold::event e;
        std::string error;
        ASSERT_TRUE(vold::parse_event(c.event, e, error)) << c.event << ": " << error;
        EXPECT_EQ(vold::unseen_reason(vold::model_timing(*c.m), *c.m, e).empty(), c.shown) << c.event;
    }
}

TEST(VoldTiming, CutsAreDrawnWhereAReportShowsThem) {
    vold::model board = shipped("ry6200.model");
    EXPECT_EQ(vold::shown_pons(board).size(), 4u);
    board.cards[0].status = vold::card_disabled;
    EXPECT_TRUE(vold::shown_pons(board).empty());
    EXPECT_TRUE(vold::shown_pons(shipped("ry6400.model")).empty());
    EXPECT_EQ(vold::shown_pons(shipped("ry9000.model")).size(), 32u);
}

}  // namespace
