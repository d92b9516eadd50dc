// Cuts one agent connection's byte stream into frames. The stream carries uplink reports (known
// by their type and fixed length) and the control frames that the console sent, which the agent
// returns unchanged; those are recognised by comparison with the frames still expected back.
// Anything else is skipped until the next position where a frame with a good CRC starts.
// One splitter per connection, used by the console's single event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "sim/console/wire.h"

namespace console {

struct Piece {
    enum Kind {
        kUplink,    // a frame of one of the seven uplink types (its CRC may still be bad)
        kReturned,  // an expected control frame, byte for byte
        kChanged,   // a frame in place of an expected one: same head and length, other bytes
        kSkipped,   // bytes that start no frame
        kTrailing,  // the incomplete rest at the end of the stream
    };
    Kind kind;
    Bytes bytes;
    uint64_t expected_id = 0;  // kReturned, kChanged
    size_t differs_at = 0;     // kChanged: first offset that differs
};

class Splitter {
public:
    // A frame the console has just sent and the agent should return.
    void expect(uint64_t id, Bytes frame);
    // Stop waiting for a frame (it came too late to matter).
    void forget(uint64_t id);
    size_t expected_count() const { return expected_.size(); }

    void feed(const uint8_t* data, size_t n);
    // The next piece, or nothing until more bytes arrive.
    std::optional<Piece> next();
    // At the end of the stream: whatever is left, once.
    std::optional<Piece> flush();

private:
    struct Expected {
        uint64_t id;
        Bytes frame;
    };
    enum class Verdict { kFrame, kNeedMore, kUnknown };
    struct Found {
        Verdict verdict = Verdict::kUnknown;
        Piece piece{};
        size_t length = 0;
        std::deque<Expected>::iterator match{};
        bool matched = false;
    };

    Found classify(size_t at, bool require_crc);
    Piece take(Found& f, size_t at);

    Bytes buf_;
    size_t pos_ = 0;          // first unconsumed byte
    bool resync_ = false;     // pos_ starts bytes that belong to no frame
    size_t scan_ = 0;         // in resync: next offset to test
    std::optional<Piece> stash_;  // a frame found behind skipped bytes, given out next
    std::deque<Expected> expected_;
};

}  // namespace console
