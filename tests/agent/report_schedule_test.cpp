// The report cycle of send_thread in virtual time: order of the steps and the pauses between
// them, the 10-, 12- and 60-cycle rhythm, the counter per connection and its wrap, silence without
// system information, a failed send and the end of the link part-way through a cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/reports.h"
#include "agent/threads.h"
#include "tests/agent/report_wire.h"

namespace {

using report_wire::text;

// One cycle of a chassis with cards in slots 2 and 5 (four PONs each) and one ONU on slot 2's
// first PON: the device reports at once, 0xA002 after two pauses, 0xA006 after three more,
// 0xA009 after three more, then three pauses before the next cycle.
const std::string kOnuWalk =
    " 20ms 200ms 200ms 200ms 200ms 200ms 200ms 200ms 200ms";
std::string per_pon(const std::string& type) {
    std::string s;
    for (const char* sp : {"(2,1)", "(2,2)", "(2,3)", "(2,4)", "(5,1)", "(5,2)", "(5,3)", "(5,4)"})
        s += " " + type + sp + " 200ms";
    return s;
}
const std::string kCycle = "A001 A003 1s 1s A002(2,1)" + kOnuWalk + " 1s 1s 1s A006(2,1)" + kOnuWalk +
                           " 1s 1s 1s" + per_pon("A009") + " 1s 1s 1s";

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        report_wire::clear_cache();
        report_wire::load_device_mac("RY9000");
        g_slot_info[1].pon_count = 4;
        g_slot_info[4].pon_count = 4;
        onu_info_t& onu = g_onu_info[1][0][0];
        onu.status = 1;
        std::strcpy(onu.name, "onu");
        g_sysinfo_valid = 1;
    }
    void TearDown() override {
        g_sysinfo_valid = 0;
        g_link_running = 0;
    }

    // Runs one connection's send_thread until `cycles` cycles have had their last pause;
    // `each` runs at every sleep with the number of one-second pauses so far.
    void run(int cycles, std::function<void(int, uint64_t)> each = nullptr) {
        int pauses = 0;
        tap_.on_sleep([&, cycles](size_t, uint64_t us) {
            if (us == 1000000) ++pauses;
            if (each) each(pauses, us);
            if (pauses == cycles * 11) g_link_running = 0;
        });
        connect();
        tap_.on_sleep(nullptr);
    }
    // One send_thread from link up to its end, its standard output kept.
    void connect() {
        g_link_running = 1;
        testing::internal::CaptureStdout();
        std::thread sender(send_thread, reinterpret_cast<void*>(static_cast<intptr_t>(tap_.fd())));
        sender.join();
        out_ += testing::internal::GetCapturedStdout();
    }
    const std::string& output() const { return out_; }
    // The log cut into cycles, each starting at its 0xA001.
    std::vector<std::string> cycles() {
        std::vector<std::string> out;
        const std::string log = tap_.log();
        for (size_t at = 0; at < log.size();) {
            size_t next = log.find(" A001", at + 1);
            out.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? log.size() : next + 1;
        }
        return out;
    }

    report_wire::Tap tap_;
    std::string out_;
};

TEST_F(Schedule, OneCycleInOrderWithItsPauses) {
    run(1);
    EXPECT_EQ(tap_.log(), kCycle);
    EXPECT_EQ(output(), "send thread exit\n");
}

TEST_F(Schedule, TenthTwelfthAndSixtiethCycles) {
    run(60);
    const auto c = cycles();
    ASSERT_EQ(c.size(), 60u);
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE(n);
        std::string expect = "A001 A003";
        if (n % 10 == 0) expect += per_pon("A004");
        if (n % 12 == 0) expect += per_pon("A005");
        expect += kCycle.substr(std::strlen("A001 A003"));
        EXPECT_EQ(c[n - 1], expect);
    }
}

TEST_F(Schedule, CounterStartsAgainWithEachConnection) {
    run(5);
    tap_.clear();
    run(10);
    const auto c = cycles();
    ASSERT_EQ(c.size(), 10u);
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(c[n - 1].find("A004") != std::string::npos, n == 10) << "cycle " << n;
    }
}

// After 65535 cycles the counter wraps to 0, which counts as a multiple of 10 and of 12.
TEST_F(Schedule, WrappedCounterSendsBothStatistics) {
    g_sysinfo_valid = 0;
    run(65536, [&](int pauses, uint64_t us) {
        if (us != 1000000) return;
        if (pauses % 1100 == 0 || pauses == 65535 * 11) tap_.clear();
        if (pauses == 65535 * 11) g_sysinfo_valid = 1;
    });
    const auto c = cycles();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], "A001 A003" + per_pon("A004") + per_pon("A005") +
                        kCycle.substr(std::strlen("A001 A003")));
}

TEST_F(Schedule, NoSystemInformationSendsNothingAllConnectionLong) {
    g_sysinfo_valid = 0;
    run(3);
    std::string pauses;
    for (int i = 0; i < 33; ++i) pauses += i ? " 1s" : "1s";
    EXPECT_EQ(tap_.log(), pauses);
    EXPECT_EQ(output(), "send thread exit\n");
}

// A send that fails in the middle of 0xA009 drops that report's remaining PONs; the pauses
// follow with both locks free.
TEST_F(Schedule, FailedSendInTheMiddleOfThePonReport) {
    std::string held;
    run(1, [&](int pauses, uint64_t us) {
        const auto& f = tap_.frames();
        if (us == 200000 && report_wire::token(f.back()) == "A009(2,2)") tap_.link().stop_reading();
        if (pauses > 8) held.append("[").append(report_wire::held_locks()).append("]");
    });
    const std::string cut = kCycle.substr(0, kCycle.find(" A009(2,3)"));
    EXPECT_EQ(tap_.log(), cut + " 1s 1s 1s");
    EXPECT_EQ(held, "[][][]");
    EXPECT_EQ(output(), "send fail\r\nsend thread exit\n");
}

TEST_F(Schedule, EndOfLinkDuringAPauseSkipsTheRestOfTheCycle) {
    tap_.on_sleep([](size_t index, uint64_t) {
        if (index == 0) g_link_running = 0;
    });
    connect();
    EXPECT_EQ(tap_.log(), "A001 A003 1s");
    EXPECT_EQ(output(), "send thread exit\n");
}

// A report step that has begun ends before its next frame once the link has ended; the cycle
// then leaves without its pauses.
TEST_F(Schedule, StepInProgressEndsBeforeItsNextFrameOnceTheLinkEnds) {
    run(1, [&](int, uint64_t us) {
        if (us == 200000 && report_wire::token(tap_.frames().back()) == "A009(2,1)") g_link_running = 0;
    });
    EXPECT_EQ(tap_.log(), kCycle.substr(0, kCycle.find(" A009(2,2)")));
    EXPECT_EQ(output(), "send thread exit\n");
}

}  // namespace
