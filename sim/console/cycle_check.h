// One connection's report stream held against the agent's schedule: the steps of each cycle in
// their order (0xA001, 0xA003, the statistics of every 10th and 12th cycle, 0xA002, 0xA006,
// 0xA009), each step sent whole (every PON and ONU that the model says the agent holds, once,
// in the order of its walk), and whatever is missing named. A step the agent left out is what
// it does while it has no system information, for at least the poller's 6 s pause: accepted when
// the frames around it are that far apart, missing otherwise. Owned by the report oracle
// (verify.h), one per connection, whose marks it leaves on the device's ONU records (so one
// connection of a device at a time reports); the console's one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/console/decode.h"
#include "sim/console/expected.h"

namespace console {

// What the stream makes of one frame besides its fields.
struct StreamFindings {
    std::string frame;  // why the frame is wrong where it stands ("" when it is not)
    struct Missing {
        std::string line;  // "missing A002 for ONU ... in the cycle from ..."
        uint64_t frames;   // how many frames it stands for
    };
    std::vector<Missing> missing;
    unsigned cycles_ended = 0;
};

class CycleCheck {
public:
    // `first`: when the connection's first frame came; until the device's window has gone by
    // from then the agent may still be in its first poll pass, and nothing is missing yet.
    // `any_order`: the daemon orders each ONU table as it likes, so a PON's ONUs are not held to
    // the model's order.
    CycleCheck(ExpectedDevice& device, VerifyTime first, bool any_order = false);

    // A frame with a good CRC and its type's length; `onu` the model's ONU that an ONU report
    // names (nullptr when it names none).
    void frame(const Decoded& d, ExpectedOnu* onu, VerifyTime t, StreamFindings& out);

    // Whether the agent may still be in its first poll pass (a slot block all zero is then its
    // cache before the slot's reply).
    bool starting(VerifyTime t) const { return t < grace_until_; }
    ExpectedDevice& device() const { return dev_; }

    enum Step { kA001, kA003, kA004, kA005, kA002, kA006, kA009, kSteps };

private:
    // The statistics come in every `period`-th cycle of the agent's counter, which starts with
    // the connection; the console learns where from the first one it sees.
    struct Rhythm {
        unsigned period;
        Step step;
        uint64_t anchor = 0;   // a cycle that had them (0: none seen since the last reset)
        uint64_t without = 0;  // cycles with a head and without them, since the last reset or report
        VerifyTime from{};     // the first of those
    };

    void start_cycle(Step first, VerifyTime t);
    void end_cycle(VerifyTime t, StreamFindings& out);
    void start_step(Step s, VerifyTime t);
    void end_step(VerifyTime t, StreamFindings& out);
    // Frames missing from steps first..last (exclusive) of the current cycle that the stream
    // passed over; with `out` nullptr only counted.
    uint64_t absent(int first, int last, VerifyTime t, StreamFindings* out);
    uint64_t absent_walk(Step s, VerifyTime from, VerifyTime to) const;
    void per_pon_frame(const PonReport& r, VerifyTime t, StreamFindings& out);
    void onu_frame(uint8_t slot, uint8_t pon, ExpectedOnu* onu, VerifyTime t, StreamFindings& out);
    // The PON walks of the step at candidates [from_index, to_index) that sent nothing.
    void skipped_pons(unsigned from_index, unsigned to_index, VerifyTime from, VerifyTime to, StreamFindings& out);
    void close_pon(VerifyTime t, StreamFindings& out);
    bool due(const Rhythm& r) const;
    std::string in_cycle() const;  // " in the cycle from HH:MM:SS.mmm"

    ExpectedDevice& dev_;
    VerifyTime grace_until_;
    bool any_order_;
    int pos_ = -1;  // the step the stream is in
    uint64_t cycle_ = 0;
    VerifyTime cycle_at_{}, prev_cycle_at_{};
    VerifySpan shortest_cycle_ = std::chrono::hours(24);  // none seen yet
    bool head_ = false;  // the cycle began with its 0xA001
    std::array<bool, kSteps> sent_{};
    bool off_rhythm_ = false;  // the statistics step in progress came in a cycle of no statistics
    VerifyTime step_at_{}, last_at_{};
    // The walk of a per-PON or ONU step: candidates are slot-major (slot - 1) * 8 + (PON - 1).
    unsigned next_ = 0;   // the first candidate not yet judged
    int pon_ = -1;        // ONU steps: the candidate being walked
    uint32_t walk_ = 0;   // and the number of its walk
    VerifyTime pon_at_{};
    const ExpectedOnu* last_onu_ = nullptr;
    std::array<Rhythm, 2> rhythms_{Rhythm{10, kA004}, Rhythm{12, kA005}};
};

}  // namespace console
