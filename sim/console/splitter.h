// Cuts one agent connection's byte stream into frames. The stream carries uplink reports (known
// by their type and fixed length) and the control frames that the console sent, which the agent
// returns unchanged; those are recognised by comparison with the frames still expected back.
// Anything else is skipped until the next position where a frame with a good CRC starts; a
// skipped run comes out as one piece when it ends, however many reads brought it. The resync
// costs a few steps a byte whatever the bytes: each candidate's CRC is read off the running CRC
// states instead of being computed over the candidate's length.
// One splitter per connection, used by the console's single event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "sim/console/crc16.h"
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
    // Into the splitter's bytes: valid until the splitter is called again.
    std::span<const uint8_t> bytes;
    uint64_t expected_id = 0;  // kReturned, kChanged
    size_t differs_at = 0;     // kChanged: first offset that differs
};

class Splitter {
public:
    // A skipped run is held until it ends; one this long comes out at once (and the caller may
    // well give up on the peer), so that what the splitter holds stays bounded.
    static constexpr size_t kMaxRun = 64 * 1024;

    // A frame the console has just sent and the agent should return.
    void expect(uint64_t id, Bytes frame);
    // Stop waiting for a frame (it came too late to matter).
    void forget(uint64_t id);
    size_t expected_count() const { return expected_.size(); }

    // Pieces are cut from these bytes where they lie: they must stay as they are until next()
    // has returned nothing (what is left of them is kept then), and feed() comes only then.
    void feed(const uint8_t* data, size_t n);
    // The next piece, or nothing until more bytes arrive.
    std::optional<Piece> next();
    // At the end of the stream: whatever is left (a held skipped run, then an incomplete rest).
    std::optional<Piece> flush();
    // Asks for the splitter's state and the rest it holds, before the next feed() needs them.
    void prefetch() const {
        for (const char* line = reinterpret_cast<const char*>(this); line < reinterpret_cast<const char*>(this + 1);
             line += 64)
            __builtin_prefetch(line);
        if (!buf_.empty()) __builtin_prefetch(buf_.data());
    }
    // Bytes of a skipped run held back so far.
    size_t held() const { return resync_ ? scan_ - pos_ : 0; }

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
    Piece skip_to(size_t end);
    void extend_states(size_t at, size_t end);
    bool uplink_crc_ok(size_t at, const Crc16Zeros& zeros, size_t length);
    std::optional<Piece> cut();
    void keep_rest();

    // The fields every frame reads first (see Conn in the event loop).
    const uint8_t* data_ = nullptr;  // the bytes being cut: the caller's, or buf_
    size_t size_ = 0;
    size_t pos_ = 0;          // first unconsumed byte
    size_t scan_ = 0;         // in resync: next offset to test; [pos_, scan_) is the held run
    bool resync_ = false;     // pos_ starts bytes that belong to no frame
    bool outside_ = false;    // data_ is the caller's buffer
    Bytes buf_;               // what one read left for the next: an incomplete frame, a held run
    std::deque<Expected> expected_;
    std::optional<Piece> stash_;  // a frame found behind skipped bytes, given out next
    // In resync: the CRC state from 0 over data_[states_from_, states_from_ + k), for k below
    // states_len_ (the vector only grows, so that it is not cleared again and again).
    std::vector<uint16_t> states_;
    size_t states_len_ = 0;
    size_t states_from_ = 0;
};

}  // namespace console
