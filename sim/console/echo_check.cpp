#include "sim/console/echo_check.h"

#include <algorithm>

#include "sim/console/crc16.h"

namespace console {

using namespace std::chrono_literals;

namespace {

// The longest the agent's receive loop may spend on one command: its set request waits behind
// the poller's request on the local channel, and each may take about 21 s when the daemon does
// not answer.
constexpr VerifySpan kBusy = 45s;
// How close behind a frame another must come to share the agent's read of it, when the agent
// was idle: its loop reads every 600 microseconds; a second, for a loaded machine.
constexpr VerifySpan kSameRead = 2s;

}  // namespace

void EchoCheck::sent(uint64_t id, std::span<const uint8_t> frame, bool whole, VerifyTime t) {
    const bool expected = whole && frame.size() >= 16 && frame.size() <= 2047 && frame_crc_ok(frame.data(), frame.size());
    sent_.push_back({id, t, expected});
    while (!sent_.empty() && sent_.front().fate != Fate::pending && sent_.front().at + 2 * kBusy < t) sent_.pop_front();
}

std::deque<EchoCheck::Sent>::iterator EchoCheck::find(uint64_t id) {
    return std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.id == id; });
}

bool EchoCheck::alone_before(std::deque<Sent>::iterator it) const {
    return it == sent_.begin() || std::prev(it)->at + kBusy < it->at;
}

std::string EchoCheck::returned(uint64_t id, VerifyTime t) {
    auto it = find(id);
    if (it == sent_.end() || it->fate == Fate::missing) return {};  // said missing already
    it->fate = Fate::back;
    if (!alone_before(it) || t - it->at <= bound_) return {};
    return "cmd=" + std::to_string(id) + " came back after " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - it->at).count()) +
           " ms, though nothing written before it kept the agent busy (bound " + std::to_string(bound_.count()) + " ms)";
}

std::string EchoCheck::overdue(uint64_t id, VerifyTime t) {
    auto it = find(id);
    if (it == sent_.end() || it->fate != Fate::pending || !it->expected || !alone_before(it) || t < it->at + kSameRead) return {};
    // Decided now only when no frame came close enough behind it to share its read.
    const auto next = std::next(it);
    if (next != sent_.end() && next->at - it->at <= kSameRead) return {};
    return judge(it);
}

std::string EchoCheck::forgotten(uint64_t id, VerifyTime) {
    auto it = find(id);
    if (it == sent_.end() || it->fate != Fate::pending) return {};
    return judge(it);
}

std::string EchoCheck::judge(std::deque<Sent>::iterator it) {
    it->fate = Fate::lost;
    if (!it->expected) return {};
    // A frame the agent read together with this one takes it down with it.
    auto lost_with = [](const Sent& s) { return s.fate != Fate::back || !s.expected; };
    const bool alone = alone_before(it);
    if (!alone && lost_with(*std::prev(it))) return {};
    const auto next = std::next(it);
    if (next == sent_.end()) {
        if (!alone) return {};  // one may still come close enough behind
    } else if (next->at - it->at <= (alone ? kSameRead : kBusy) && lost_with(*next)) {
        return {};
    }
    it->fate = Fate::missing;
    return "missing the return of cmd=" + std::to_string(it->id) + " (written " + clock_text(it->at) +
           "; no frame written beside it was lost with it)";
}

}  // namespace console
