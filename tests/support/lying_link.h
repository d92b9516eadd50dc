// A link between a real agent and the management console that tells one lie about what the
// agent sends: the agent connects to `listen`:1126, each of its connections is carried on to the
// console at `upstream`:1126, the console's writes are passed on one for one, and the agent's
// stream is cut into frames (reports by their type and length, returned control frames by the
// console's writes they repeat) and changed by the lie before it goes on. The real agent keeps
// its own behaviour; only what the console reads is false. One thread carries every connection;
// the destructor ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

enum class Lie {
    none,
    drop_frames,      // every 23rd report frame left out
    pon_never,        // no ONU report of PON 1/2
    every_other_onu,  // every other 0xA002 and 0xA006 left out
    broken_agent,     // both: no ONU of PON 1/2, every other ONU elsewhere
    duplicate,        // every 40th 0xA006 sent twice
    head_swapped,     // each cycle's 0xA003 before its 0xA001
    onus_swapped,     // every 25th 0xA006 sent after the one that follows it on its PON
    echo_dropped,     // no control frame returned
    junk_after_name,  // every 30th 0xA002 with a byte after its name's end
    slot_unfilled,    // slot 1's block of 0xA001 always as before its first slot reply
};
const char* lie_name(Lie lie);

class LyingLink {
public:
    LyingLink(const std::string& listen, const std::string& upstream, Lie lie);
    ~LyingLink();
    LyingLink(const LyingLink&) = delete;
    LyingLink& operator=(const LyingLink&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // How often the lie changed the stream so far.
    uint64_t lies() const { return lies_.load(); }

private:
    using Bytes = std::vector<uint8_t>;
    struct Pair;
    void run();
    // The frames that go on in place of `frame` (none, it, it changed, it and one held back).
    std::vector<Bytes> tell(Pair& p, Bytes frame);

    std::string upstream_;
    Lie lie_;
    int listen_fd_ = -1;
    int stop_fd_[2] = {-1, -1};
    std::atomic<uint64_t> lies_{0};
    std::thread thread_;
};

}  // namespace testing_support
