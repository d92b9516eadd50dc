#include "sim/console/splitter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/console/crc16.h"

namespace console {

namespace {

constexpr uint8_t kUplinkHead = 0xA0;  // the first byte of every uplink type

// The uplink types by their second byte, with each one's zero run for the window CRC: looked up
// at every candidate offset in a resync, so a table instead of a search.
struct UplinkIndex {
    const UplinkType* by_low[256] = {};
    const Crc16Zeros* zeros[256] = {};
    std::deque<Crc16Zeros> kept;
    UplinkIndex() {
        for (unsigned low = 0; low < 256; ++low) {
            if (const UplinkType* t = find_uplink(static_cast<uint16_t>(kUplinkHead << 8 | low))) {
                by_low[low] = t;
                zeros[low] = &kept.emplace_back(t->length - 2);
            }
        }
    }
};

const UplinkIndex& uplink_index() {
    static const UplinkIndex index;
    return index;
}

}  // namespace

void Splitter::expect(uint64_t id, Bytes frame) {
    if (!frame.empty()) expected_.push_back({id, std::move(frame)});
}

void Splitter::forget(uint64_t id) {
    std::erase_if(expected_, [id](const Expected& e) { return e.id == id; });
}

void Splitter::feed(const uint8_t* data, size_t n) {
    keep_rest();
    if (size_ == 0) {  // nothing carried over: cut straight from the caller's bytes
        data_ = data;
        size_ = n;
        outside_ = true;
        return;
    }
    buf_.insert(buf_.end(), data, data + n);
    data_ = buf_.data();
    size_ = buf_.size();
}

// What is not given out yet moves to the front of buf_, off the caller's buffer, which the next
// read may overwrite.
void Splitter::keep_rest() {
    if (outside_) {
        buf_.assign(data_ + pos_, data_ + size_);
        outside_ = false;
    } else if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    } else {
        return;
    }
    scan_ -= std::min(scan_, pos_);
    // Cheaper to compute the few states still needed again than to move them all.
    states_len_ = 0;
    pos_ = 0;
    data_ = buf_.data();
    size_ = buf_.size();
}

void Splitter::extend_states(size_t at, size_t end) {
    // States from at on are all a window needs: past the ones computed, start afresh.
    if (states_len_ == 0 || at < states_from_ || at >= states_from_ + states_len_) {
        states_from_ = at;
        states_len_ = 1;
        if (states_.empty()) states_.resize(4096);
        states_[0] = 0;
    }
    // Some way ahead at once, for the next candidates (in a run of heads, the next byte but one).
    const size_t have = states_from_ + states_len_ - 1;
    const size_t n = std::min(size_, std::max(end, have) + 1024) - have;
    if (states_.size() < states_len_ + n) states_.resize(std::max(states_.size() * 2, states_len_ + n));
    crc16_states(states_[states_len_ - 1], data_ + have, n, states_.data() + states_len_);
    states_len_ += n;
}

// Called with at + length within the buffer.
inline bool Splitter::uplink_crc_ok(size_t at, const Crc16Zeros& zeros, size_t length) {
    const size_t end = at + length - 2;
    if (states_len_ == 0 || at < states_from_ || end >= states_from_ + states_len_) extend_states(at, end);
    const uint16_t* s = states_.data();
    const uint16_t crc = static_cast<uint16_t>(s[end - states_from_] ^ zeros(static_cast<uint16_t>(s[at - states_from_] ^ kCrc16Init)));
    return crc == (data_[end] | data_[end + 1] << 8);
}

Splitter::Found Splitter::classify(size_t at, bool require_crc) {
    Found f;
    const uint8_t* p = data_ + at;
    size_t avail = size_ - at;

    // The console's own frames first: a raw frame may look like anything.
    bool partial = false;
    for (auto it = expected_.begin(); it != expected_.end(); ++it) {
        size_t n = std::min(avail, it->frame.size());
        if (std::memcmp(p, it->frame.data(), n) != 0) continue;
        if (avail >= it->frame.size()) {
            f.verdict = Verdict::kFrame;
            f.piece.kind = Piece::kReturned;
            f.length = it->frame.size();
            f.match = it;
            f.matched = true;
            return f;
        }
        partial = true;
    }
    if (partial) {
        f.verdict = Verdict::kNeedMore;
        return f;
    }
    if (avail < 2) {
        bool could_start = p[0] == kUplinkHead;
        for (const auto& e : expected_) could_start |= e.frame[0] == p[0];
        f.verdict = could_start ? Verdict::kNeedMore : Verdict::kUnknown;
        return f;
    }
    if (const UplinkType* t = p[0] == kUplinkHead ? uplink_index().by_low[p[1]] : nullptr) {
        if (avail < t->length) {
            f.verdict = Verdict::kNeedMore;
        } else if (!require_crc || uplink_crc_ok(at, *uplink_index().zeros[p[1]], t->length)) {
            f.verdict = Verdict::kFrame;
            f.piece.kind = Piece::kUplink;
            f.length = t->length;
        }
        return f;
    }
    for (auto it = expected_.begin(); it != expected_.end(); ++it) {
        if (it->frame.size() < 2 || std::memcmp(p, it->frame.data(), 2) != 0) continue;
        if (avail < it->frame.size()) {
            f.verdict = Verdict::kNeedMore;
            return f;
        }
        if (require_crc && !frame_crc_ok(p, it->frame.size())) continue;
        f.verdict = Verdict::kFrame;
        f.piece.kind = Piece::kChanged;
        f.length = it->frame.size();
        f.match = it;
        f.matched = true;
        while (p[f.piece.differs_at] == it->frame[f.piece.differs_at]) ++f.piece.differs_at;
        return f;
    }
    return f;
}

Piece Splitter::take(Found& f, size_t at) {
    Piece piece = std::move(f.piece);
    piece.bytes = {data_ + at, f.length};
    if (f.matched) {
        piece.expected_id = f.match->id;
        expected_.erase(f.match);
    }
    return piece;
}

Piece Splitter::skip_to(size_t end) {
    Piece skipped{Piece::kSkipped, {data_ + pos_, end - pos_}};
    pos_ = end;
    return skipped;
}

std::optional<Piece> Splitter::next() {
    std::optional<Piece> piece = cut();
    if (!piece) keep_rest();
    return piece;
}

std::optional<Piece> Splitter::cut() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    if (pos_ >= size_) return std::nullopt;
    if (!resync_) {
        Found f = classify(pos_, false);
        if (f.verdict == Verdict::kNeedMore) return std::nullopt;
        if (f.verdict == Verdict::kFrame) {
            Piece piece = take(f, pos_);
            pos_ += f.length;
            return piece;
        }
        resync_ = true;
        scan_ = pos_ + 1;
        states_len_ = 0;
    }
    // Out of step: only a position where a frame checks out ends the skipped run. Most offsets
    // are ruled out by their first byte alone.
    bool starts[256] = {};
    starts[kUplinkHead] = true;
    for (const auto& e : expected_) starts[e.frame[0]] = true;
    const UplinkIndex& index = uplink_index();
    const uint8_t* data = data_;  // not reread at every byte (a byte may alias anything)
    const size_t size = size_;
    const size_t limit = std::min(size, pos_ + kMaxRun);
    const bool uplinks_only = expected_.empty();
    for (size_t i = scan_;; ++i) {
        if (i >= limit) {
            scan_ = i;
            if (i < size) return skip_to(i);  // the run's limit
            return std::nullopt;
        }
        if (!starts[data[i]]) continue;
        if (uplinks_only && i + 1 < size) {  // then only an uplink head can start a frame here
            const uint8_t low = data[i + 1];
            const UplinkType* t = index.by_low[low];
            if (!t || (i + t->length <= size && !uplink_crc_ok(i, *index.zeros[low], t->length))) continue;
        }
        Found f = classify(i, true);
        if (f.verdict == Verdict::kUnknown) continue;
        scan_ = i;
        if (f.verdict == Verdict::kNeedMore) return std::nullopt;  // the candidate must prove itself first
        resync_ = false;
        if (i == pos_) {  // right after a run given out at its limit
            Piece piece = take(f, i);
            pos_ = i + f.length;
            return piece;
        }
        stash_ = take(f, i);
        Piece skipped = skip_to(i);
        pos_ = i + f.length;
        return skipped;
    }
}

std::optional<Piece> Splitter::flush() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    if (resync_ && scan_ > pos_) return skip_to(scan_);
    if (pos_ >= size_) return std::nullopt;
    Piece rest{Piece::kTrailing, {data_ + pos_, size_ - pos_}};
    pos_ = size_;
    return rest;
}

}  // namespace console
