// The returns of the console's control frames: a frame the agent was free to read alone must
// come back within the bound, and one that never does is missing, unless a frame written beside
// it was lost too (one read of the agent took both) or the agent could not take it at all.
#include "sim/console/echo_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/console/crc16.h"

namespace {

using namespace std::chrono_literals;
using console::EchoCheck;
using console::VerifyTime;

const VerifyTime t0 = console::VerifyTime{} + 1h;

std::vector<uint8_t> card_frame(bool good_crc) {
    std::vector<uint8_t> f = {0x55, 0x02, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 1, 9, 0, 0, 0, 0, 0, 0};
    console::put_crc(f.data(), f.size());
    if (!good_crc) f.back() ^= 0xFF;
    return f;
}

// One frame written at each time (ms after t0); what came of each: returned after `rtt` ms, or
// never (-1); the frames written with a bad CRC or in two writes are never expected back.
struct Written {
    int at_ms;
    int rtt_ms;
    bool good = true;
    bool whole = true;
};
struct EchoCase {
    const char* what;
    std::vector<Written> frames;
    std::vector<std::string> lines;  // what the check says, in order ("" none)
};

class ConsoleEchoCheck : public testing::TestWithParam<EchoCase> {};

TEST_P(ConsoleEchoCheck, SaysWhatIsMissingOrLate) {
    EchoCheck check{2000ms};
    std::vector<std::pair<VerifyTime, std::function<std::string()>>> events;
    const auto& frames = GetParam().frames;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Written& w = frames[i];
        const VerifyTime at = t0 + std::chrono::milliseconds(w.at_ms);
        const uint64_t id = i + 1;
        const auto bytes = card_frame(w.good);
        events.push_back({at, [&check, id, at, bytes, w] { check.sent(id, bytes, w.whole, at); return std::string(); }});
        if (w.rtt_ms >= 0) {
            const VerifyTime back = at + std::chrono::milliseconds(w.rtt_ms);
            events.push_back({back, [&check, id, back] { return check.returned(id, back); }});
        } else {
            // What the console does with a frame that does not come back: said overdue after its
            // --return-ms, forgotten after 30 s.
            events.push_back({at + 2000ms, [&check, id, at] { return check.overdue(id, at + 2000ms); }});
            events.push_back({at + 30s, [&check, id, at] { return check.forgotten(id, at + 30s); }});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> said;
    for (auto& [at, what] : events)
        if (std::string line = what(); !line.empty()) said.push_back(line);
    ASSERT_EQ(said.size(), GetParam().lines.size()) << (said.empty() ? "" : said[0]);
    for (size_t i = 0; i < said.size(); ++i) EXPECT_NE(said[i].find(GetParam().lines[i]), std::string::npos) << said[i];
}

INSTANTIATE_TEST_SUITE_P(
    Returns, ConsoleEchoCheck,
    testing::Values(
        EchoCase{"back_in_time", {{0, 1}, {60000, 1900}}, {}},
        EchoCase{"alone_and_late", {{0, 2500}}, {"cmd=1 came back after 2500 ms, though nothing written before it kept the agent busy"}},
        EchoCase{"late_behind_a_busy_one", {{0, 1}, {100, 9000}}, {}},
        EchoCase{"alone_and_lost", {{0, -1}}, {"missing the return of cmd=1"}},
        // One read of the agent took the two: both lost, neither missing.
        EchoCase{"two_lost_together", {{0, -1}, {20, -1}}, {}},
        EchoCase{"lost_between_two_returned", {{0, 1}, {20, -1}, {40, 1}}, {"missing the return of cmd=2"}},
        EchoCase{"lost_and_the_next_back", {{0, -1}, {20, 1}}, {"missing the return of cmd=1"}},
        EchoCase{"lost_with_one_of_a_bad_crc", {{0, -1, false}, {20, -1}}, {}},
        EchoCase{"a_bad_crc_is_not_expected", {{0, -1, false}}, {}},
        EchoCase{"written_in_pieces_is_not_expected", {{0, -1, true, false}}, {}},
        EchoCase{"alone_then_another_much_later", {{0, -1}, {10000, 1}}, {"missing the return of cmd=1"}}),
    [](const testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.what); });

}  // namespace
