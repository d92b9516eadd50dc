#include "keymon/monitor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/command.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using Events = std::vector<std::string>;

constexpr int kBusFd = 42;

// The driver, scripted: `key` answers each read; LED writes and reads land in the event list.
class ScriptedBus final : public SmiBus {
public:
    explicit ScriptedBus(Events& events) : events_(events) {}
    std::function<int(uint32_t&)> key = [](uint32_t& v) { v = 1; return 0; };
    size_t reads = 0;
    bool closed = false;

    int open(const char*, int) override { return kBusFd; }
    int ioctl(int fd, unsigned long request, smi_arg_t* arg) override {
        EXPECT_EQ(fd, kBusFd);
        if (request == SMI_READ_KEY) {
            // A monitor that never lets go would otherwise spin for good.
            if (++reads > 2000) throw std::runtime_error("key read without end");
            events_.push_back("read");
            return key(arg->value);
        }
        EXPECT_EQ(request, SMI_SET_LED);
        events_.push_back("led " + std::to_string(arg->value));
        return 0;
    }
    int close(int fd) override {
        EXPECT_EQ(fd, kBusFd);
        closed = true;
        events_.push_back("close");
        return 0;
    }

private:
    Events& events_;
};

class RecordingRunner final : public appliance::CommandRunner {
public:
    explicit RecordingRunner(Events& events) : events_(events) {}
    int run(std::string_view line) override {
        events_.push_back("run " + std::string(line));
        return 0;
    }
    FILE* open_read(std::string_view) override { return nullptr; }
    int close_read(FILE*) override { return -1; }

private:
    Events& events_;
};

// Key levels per read: '0' pressed, '1' released; a failing read that leaves 1 ('E') or 0 ('Z')
// in the block, so that neither a release nor a press can be taken from it. Released once used up.
std::function<int(uint32_t&)> script(std::string levels) {
    auto pos = std::make_shared<size_t>(0);
    return [levels, pos](uint32_t& v) {
        char c = *pos < levels.size() ? levels[(*pos)++] : '1';
        v = (c == '0' || c == 'Z') ? 0 : 1;
        return (c == 'E' || c == 'Z') ? -1 : 0;
    };
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        set_smi_bus(&bus);
        appliance::set_commands(&runner);
        clock.on_sleep([this](size_t, uint64_t us) {
            events.push_back("sleep " + std::to_string(us / 1000) + "ms");
        });
        m.fd = kBusFd;
    }
    void TearDown() override {
        set_smi_bus(nullptr);
        appliance::set_commands(nullptr);
    }

    // Runs passes until `passes` are done or one ends in the restore; returns that pass's number.
    int run_passes(int passes) {
        for (int i = 1; i <= passes; ++i) {
            if (monitor_pass(m) == 1) return i;
        }
        return 0;
    }
    size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
    // Reads seen before the first occurrence of `e` (0 when it never happened).
    size_t reads_before(const std::string& e) const {
        auto it = std::find(events.begin(), events.end(), e);
        if (it == events.end()) return 0;
        return std::count(events.begin(), it, std::string("read"));
    }
    void write_flag(const std::string& text) const { box.write("/tmp/ry6200.conf", text); }

    testing_support::Sandbox box;
    testing_support::FakeClock clock;
    Events events;
    ScriptedBus bus{events};
    RecordingRunner runner{events};
    key_monitor_t m;
};

struct PressCase {
    const char* name;
    const char* levels;
    int passes;
    int reboots;
    size_t reboot_after_read;  // reads done when the (first) reboot is given; 0 for none
    bool restore;
};

const PressCase kPresses[] = {
    {"short_1_sample", "01", 2, 1, 2, false},
    {"short_2_samples", "001", 2, 1, 3, false},
    {"short_3_samples", "0001", 3, 1, 4, false},
    {"short_4_samples", "00001", 3, 1, 5, false},
    {"short_5_samples", "000001", 4, 1, 6, false},
    {"short_6_samples", "0000001", 4, 1, 7, false},
    {"long_7_samples", "00000001", 10, 1, 8, true},
    {"long_held_much_longer", "000000000000000000000000000001", 10, 1, 30, true},
    {"idle", "1111", 2, 0, 0, false},
    {"failing_reads_idle", "EZEZEZ", 3, 0, 0, false},
    // A failing read is not a release: the press goes on until a real one.
    {"failing_reads_inside_press", "0EEEE1", 3, 1, 6, false},
    // Nor is it a pressed sample: six pressed among ten failures stay a short press.
    {"failing_reads_not_counted", "0ZZZZZZZZZZ000001", 9, 1, 17, false},
    // While waiting for the release after a long press, failures are no release either.
    {"failing_reads_while_waiting", "0000000EEE1", 10, 1, 11, true},
};

class Presses : public Monitor, public ::testing::WithParamInterface<PressCase> {};

TEST_P(Presses, RebootOrRestoreAsCounted) {
    const PressCase& c = GetParam();
    bus.key = script(c.levels);
    const int ended = run_passes(c.passes);
    EXPECT_EQ(ended != 0, c.restore);
    EXPECT_EQ(count("run /sbin/reboot"), static_cast<size_t>(c.reboots));
    EXPECT_EQ(reads_before("run /sbin/reboot"), c.reboot_after_read);
    EXPECT_EQ(count("run killall svcguard"), c.restore ? 1u : 0u);
    if (!c.restore) {
        EXPECT_FALSE(m.pressed);
        EXPECT_EQ(m.press_count, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, Presses, ::testing::ValuesIn(kPresses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Monitor, LongPressWaitsWithoutLedThenRestoresRebootsAndCloses) {
    bus.key = script("000000001");
    EXPECT_EQ(run_monitor(m), 0);
    EXPECT_TRUE(bus.closed);
    // From the seventh pressed read on: 300 ms reads without LED, then the restore sequence.
    const Events tail = {
        "read",
        "read", "sleep 300ms",
        "read", "sleep 300ms",
        "run sed -i s/nms__ip=.*/nms__ip=192.168.0.88/ /mnt/rc.sh",
        "run sed -i s/nms__gw=.*/nms__gw=192.168.0.1/ /mnt/rc.sh",
        "run cp -a /etc/default/snmpd.conf /mnt/",
        "run /bin/cp -a /etc/default/apps/etc/web_passwd /mnt/apps/etc/web_passwd",
        "run killall svcguard",
        "run killall snmpd",
        "sleep 3000ms",
        "run rm -f /mnt/db/*",
        "run rm -f /var/log/sqlitedb.db3",
        "run /bin/sync",
        "sleep 6000ms",
        "run /bin/sync",
        "run /sbin/reboot",
        "close",
    };
    ASSERT_GE(events.size(), tail.size());
    EXPECT_EQ(Events(events.end() - static_cast<long>(tail.size()), events.end()), tail);
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
}

// A factory restore that cannot be done (here a folder where the start-up script should be)
// ends the press without a reboot, and the monitor goes on: a later short press still reboots.
TEST_F(Monitor, RestoreThatCannotBeDoneEndsThePressAndTheMonitorGoesOn) {
    box.mkdir("/mnt/rc.sh");
    bus.key = script("00000000111101");
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_passes(12), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("factory restore not finished, no reboot\r\n"), std::string::npos) << out;
    EXPECT_EQ(count("run killall svcguard"), 0u);
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
    EXPECT_EQ(reads_before("run /sbin/reboot"), 14u);
    EXPECT_FALSE(bus.closed);
}

TEST_F(Monitor, LedPatternAndPausesIdleAndPressing) {
    // Pass 1 idle; pass 2 starts a press; pass 3 releases it and is idle again.
    bus.key = script("110011");
    run_passes(3);
    const Events expected = {
        "read", "led 0", "sleep 500ms",
        "read", "led 1", "sleep 500ms",
        "read", "led 0", "sleep 100ms", "led 1", "sleep 100ms", "led 0", "sleep 100ms",
                "led 1", "sleep 100ms", "led 0", "sleep 100ms",
        "read", "led 1", "sleep 100ms", "led 0", "sleep 100ms", "led 1", "sleep 100ms",
                "led 0", "sleep 100ms", "led 1", "sleep 100ms",
        "read", "run /sbin/reboot", "led 0", "sleep 500ms",
        "read", "led 1", "sleep 500ms",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Monitor, FailingReadKeepsTheLedPatternOfThePressState) {
    bus.key = script("E0E");
    run_passes(2);
    const Events expected = {
        "read", "led 0", "sleep 500ms",
        "read", "led 1", "sleep 100ms", "led 0", "sleep 100ms", "led 1", "sleep 100ms",
                "led 0", "sleep 100ms", "led 1", "sleep 100ms",
        "read", "led 0", "sleep 100ms", "led 1", "sleep 100ms", "led 0", "sleep 100ms",
                "led 1", "sleep 100ms", "led 0", "sleep 100ms",
        "read", "run /sbin/reboot", "led 1", "sleep 500ms",
    };
    EXPECT_EQ(events, expected);
}

struct TimedPress {
    const char* name;
    uint64_t from_ms, to_ms;  // pressed in [from, to) after the start
    int reboots;
};

// Samples read the key at 0, 500, 1000, ... ms while idle.
const TimedPress kTimed[] = {
    {"between_two_samples", 600, 900, 0},
    {"released_just_before_a_sample", 501, 1000, 0},
    {"across_one_sample", 900, 1100, 1},
};

class TimedPresses : public Monitor, public ::testing::WithParamInterface<TimedPress> {};

TEST_P(TimedPresses, SeenOnlyWhenASampleFallsInside) {
    const TimedPress& c = GetParam();
    const uint64_t start = clock.now_us();
    bus.key = [&](uint32_t& v) {
        const uint64_t t = (clock.now_us() - start) / 1000;
        v = (t >= c.from_ms && t < c.to_ms) ? 0 : 1;
        return 0;
    };
    run_passes(3);
    EXPECT_EQ(count("run /sbin/reboot"), static_cast<size_t>(c.reboots));
}

INSTANTIATE_TEST_SUITE_P(Keys, TimedPresses, ::testing::ValuesIn(kTimed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Monitor, WindowCoversTwentyPassesAndFlagIsReadAgainAfterIt) {
    // The writer puts the file back before every pass; only the reading passes consume it.
    const int windows[] = {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                           9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  20};
    bus.key = script(std::string(44, '0'));
    for (int pass = 1; pass <= 22; ++pass) {
        write_flag("rebootoltonly=1\n");
        ASSERT_EQ(monitor_pass(m), 0);
        EXPECT_EQ(m.reboot_only_window, windows[pass - 1]) << "pass " << pass;
        EXPECT_EQ(box.exists("/tmp/ry6200.conf"), pass != 1 && pass != 22) << "pass " << pass;
    }
    // Pass 21 is live: its two pressed samples started a press, pass 22's window ended it.
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
    EXPECT_EQ(reads_before("run /sbin/reboot"), 43u);
}

TEST_F(Monitor, KeyHeldThroughWindowDoesNothingThenStartsPressWhenItCloses) {
    bus.key = script(std::string(47, '0') + "1");
    write_flag("rebootoltonly=1\n");
    EXPECT_EQ(run_passes(20), 0);
    EXPECT_FALSE(m.pressed);
    EXPECT_EQ(count("run /sbin/reboot"), 0u);
    EXPECT_EQ(count("led 0") + count("led 1"), 40u);  // idle pattern all along

    EXPECT_EQ(run_passes(1), 0);  // window 1 -> 0: live again
    EXPECT_TRUE(m.pressed);
    EXPECT_EQ(m.press_count, 1u);
    // The seventh pressed sample after the window is the long press.
    EXPECT_EQ(run_passes(3), 3);
    EXPECT_EQ(reads_before("run killall svcguard"), 48u);
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
}

TEST_F(Monitor, WindowOpeningDuringPressEndsItAsShortPress) {
    bus.key = script(std::string(20, '0'));
    run_passes(1);
    ASSERT_TRUE(m.pressed);
    write_flag("rebootoltonly=1\n");
    run_passes(5);
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
    EXPECT_EQ(reads_before("run /sbin/reboot"), 3u);
    EXPECT_FALSE(m.pressed);
}

TEST_F(Monitor, FailingReadInsideWindowDoesNotEndThePress) {
    bus.key = script("00ZZ00");
    run_passes(1);
    write_flag("rebootoltonly=1\n");
    run_passes(1);
    EXPECT_EQ(count("run /sbin/reboot"), 0u);
    EXPECT_TRUE(m.pressed);
    run_passes(1);
    EXPECT_EQ(count("run /sbin/reboot"), 1u);
    EXPECT_EQ(reads_before("run /sbin/reboot"), 5u);
}

struct FlagCase {
    const char* name;
    std::string content;
    int flag;   // the int after the read; 7 = left as it was
    bool stays;
};

const FlagCase kFlags[] = {
    {"one", "rebootoltonly=1\n", 1, false},
    {"zero", "rebootoltonly=0\n", 0, false},
    {"two", "rebootoltonly=2\n", 2, false},
    {"empty", "rebootoltonly=\n", 0, false},
    {"blanks_before_key", "   rebootoltonly=1\n", 1, false},
    {"blanks_around_equals", "rebootoltonly = 1\n", 1, false},
    {"tab", "rebootoltonly\t1\n", 1, false},
    {"blanks_and_cr_after", "rebootoltonly=1  \r\n", 1, false},
    {"after_other_lines", "other=1\nrebootoltonly=1\n", 1, false},
    {"plus_sign", "rebootoltonly=+1\n", 1, false},
    {"minus_one", "rebootoltonly=-1\n", -1, false},
    {"digits_then_text", "rebootoltonly=1st\n", 1, false},
    {"leading_zero", "rebootoltonly=01\n", 1, false},
    {"no_digits", "rebootoltonly=x1\n", 0, false},
    {"beyond_int", "rebootoltonly=99999999999\n", INT_MAX, false},
    {"value_127_chars", "rebootoltonly=1" + std::string(126, 'x') + "\n", 1, false},
    {"value_128_chars", "rebootoltonly=1" + std::string(127, 'x') + "\n", 7, true},
    {"commented", "#rebootoltonly=1\n", 7, true},
    {"key_alone", "rebootoltonly\n", 7, true},
    {"other_case", "RebootOltOnly=1\n", 7, true},
};

class FlagFile : public Monitor, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagFile, ReadDeletesOnlyAfterSuccess) {
    const FlagCase& c = GetParam();
    write_flag(c.content);
    int flag = 7;
    EXPECT_EQ(getOltRebootFlag(&flag), 0);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(box.exists("/tmp/ry6200.conf"), c.stays);
}

TEST_P(FlagFile, WindowOpensOnlyForOne) {
    const FlagCase& c = GetParam();
    write_flag(c.content);
    run_passes(1);
    EXPECT_EQ(m.reboot_only_window, c.flag == 1 ? 20 : 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FlagFile, ::testing::ValuesIn(kFlags),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Monitor, FlagFileThatIsNotARegularFileOpensNoWindowAndStays) {
    for (const auto& strange : testing_support::kStrangeFiles) {
        testing_support::make_strange_file(box.path("/tmp/ry6200.conf"), strange.kind);
        const int result = testing_support::run_with_limit(
            [&] {
                int flag = 7;
                return getOltRebootFlag(&flag) == 0 && flag == 7 ? 0 : 1;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(result, 0) << strange.name << " (1: another outcome, -1: still reading after 5 s)";
        EXPECT_TRUE(box.exists("/tmp/ry6200.conf")) << strange.name;
        ::rmdir(box.path("/tmp/ry6200.conf").c_str());
    }
}

TEST(MonitorState, ArgumentBlockIsZeroWhereverTheStateLives) {
    // Made over dirty memory, as on a stack, so that nothing relies on static storage.
    alignas(key_monitor_t) unsigned char storage[sizeof(key_monitor_t)];
    std::memset(storage, 0xa5, sizeof storage);
    auto* state = new (storage) key_monitor_t;
    EXPECT_EQ(state->arg.word0, 0u);
    EXPECT_EQ(state->arg.word1, 0u);
    EXPECT_EQ(state->arg.value, 0u);
    EXPECT_FALSE(state->pressed);
    EXPECT_EQ(state->press_count, 0u);
    EXPECT_EQ(state->reboot_only_window, 0);
    state->~key_monitor_t();
}

TEST_F(Monitor, FlagReaderWithoutFileOrTarget) {
    int flag = 7;
    EXPECT_EQ(getOltRebootFlag(&flag), 0);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(getOltRebootFlag(nullptr), -1);
}

}  // namespace
