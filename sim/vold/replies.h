// The requests of each endpoint answered and the replies sent, shaped by its switches: none
// (silent), held back (late, jitter), after mismatching copies, empty, or from the foreign
// socket, with junk in the free fields and the tag echoed or 0 (junk.h). A
// send never blocks: a client that does not read (its queue full) loses the reply, as it would
// lose it to a daemon busy elsewhere, and every other client is still answered. One line per
// request on standard output. Single-threaded.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "sim/vold/endpoint.h"

namespace vold {

class replies {
public:
    void set_quiet(bool quiet) { quiet_ = quiet; }

    // Every request queued on endpoint `ep`'s socket, answered (so a busy appliance costs one
    // wake-up per burst).
    void answer_queued(std::vector<endpoint>& eps, size_t ep);
    // When the next held-back reply is due (UINT64_MAX: none).
    uint64_t due_ms() const;
    // The held-back replies due by `now`, in the order they were due.
    void send_due(std::vector<endpoint>& eps, uint64_t now);
    // Every held-back reply at once: a stop cuts the pauses short, the replies still go out.
    void flush(std::vector<endpoint>& eps);

private:
    // A reply on its way: sent at once, or when due.
    struct pending {
        uint64_t due_ms;
        size_t ep;
        sockaddr_un peer;
        socklen_t peer_len;
        std::vector<uint8_t> reply;
        size_t stray_len;  // the bytes of it that mismatching copies carry
        std::string log;
        int late_ms, jitter_ms;
        bool operator>(const pending& o) const { return due_ms > o.due_ms; }
    };
    void send(endpoint& ep, pending& p) const;

    std::vector<uint8_t> buf_ = std::vector<uint8_t>(2 * 102401);
    std::priority_queue<pending, std::vector<pending>, std::greater<>> late_;
    bool quiet_ = false;
};

}  // namespace vold
