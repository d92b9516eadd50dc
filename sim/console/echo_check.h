// The control frames written to one agent connection and what came of them: the agent returns
// every frame that one of its reads takes alone with a good CRC, at once and unchanged
// (docs/protocol.md, section 4). A frame that never comes back is missing unless a frame
// written beside it was lost too (one read took both, and the CRC over the two failed), and
// one that comes back late is wrong when nothing written before it could have kept the agent
// busy. Owned by the report oracle (verify.h), one per connection; the console's one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "sim/console/expected.h"

namespace console {

class EchoCheck {
public:
    // `bound`: how long a frame the agent was free to take at once may take to come back.
    explicit EchoCheck(VerifySpan bound) : bound_(bound) {}

    // The frame with the console's number `id`, written at t; `whole`: in one write of its own.
    void sent(uint64_t id, std::span<const uint8_t> frame, bool whole, VerifyTime t);
    // It came back unchanged: "" or why that is wrong.
    std::string returned(uint64_t id, VerifyTime t);
    // It is past its bound: "" or the line that names it missing, when nothing written beside
    // it can have been read with it.
    std::string overdue(uint64_t id, VerifyTime t);
    // The console stopped waiting for it: "" or the line that names it missing.
    std::string forgotten(uint64_t id, VerifyTime t);

private:
    enum class Fate { pending, back, lost, missing };
    struct Sent {
        uint64_t id;
        VerifyTime at;
        bool expected;  // the agent returns it when one read takes it alone
        Fate fate = Fate::pending;
    };
    std::deque<Sent>::iterator find(uint64_t id);
    // No frame was written in the time before it that a command could keep the agent busy.
    bool alone_before(std::deque<Sent>::iterator it) const;
    // Whether the frame, not come back, is missing; "" or the line that says so.
    std::string judge(std::deque<Sent>::iterator it);

    VerifySpan bound_;
    std::deque<Sent> sent_;  // in the order written, the latest minutes
};

}  // namespace console
