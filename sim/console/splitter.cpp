#include "sim/console/splitter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/console/crc16.h"

namespace console {

void Splitter::expect(uint64_t id, Bytes frame) {
    if (!frame.empty()) expected_.push_back({id, std::move(frame)});
}

void Splitter::forget(uint64_t id) {
    std::erase_if(expected_, [id](const Expected& e) { return e.id == id; });
}

void Splitter::feed(const uint8_t* data, size_t n) {
    if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        scan_ -= std::min(scan_, pos_);
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

Splitter::Found Splitter::classify(size_t at, bool require_crc) {
    Found f;
    const uint8_t* p = buf_.data() + at;
    size_t avail = buf_.size() - at;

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
        bool could_start = p[0] == 0xA0;
        for (const auto& e : expected_) could_start |= e.frame[0] == p[0];
        f.verdict = could_start ? Verdict::kNeedMore : Verdict::kUnknown;
        return f;
    }
    if (const UplinkType* t = find_uplink(p)) {
        if (avail < t->length) {
            f.verdict = Verdict::kNeedMore;
        } else if (!require_crc || frame_crc_ok(p, t->length)) {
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
    piece.bytes.assign(buf_.begin() + static_cast<std::ptrdiff_t>(at),
                       buf_.begin() + static_cast<std::ptrdiff_t>(at + f.length));
    if (f.matched) {
        piece.expected_id = f.match->id;
        expected_.erase(f.match);
    }
    return piece;
}

std::optional<Piece> Splitter::next() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    if (pos_ >= buf_.size()) return std::nullopt;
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
    }
    // Out of step: only a position where a frame checks out ends the skipped run.
    for (size_t i = std::max(scan_, pos_); i < buf_.size(); ++i) {
        Found f = classify(i, true);
        if (f.verdict == Verdict::kUnknown) continue;
        if (i == pos_) {
            if (f.verdict == Verdict::kNeedMore) return std::nullopt;
            Piece piece = take(f, i);
            pos_ = i + f.length;
            resync_ = false;
            return piece;
        }
        Piece skipped{Piece::kSkipped, Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                             buf_.begin() + static_cast<std::ptrdiff_t>(i))};
        if (f.verdict == Verdict::kFrame) {
            stash_ = take(f, i);
            pos_ = i + f.length;
            resync_ = false;
        } else {
            pos_ = i;  // still out of step: the candidate at i must prove itself too
            scan_ = i;
        }
        return skipped;
    }
    Piece skipped{Piece::kSkipped, Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end())};
    pos_ = buf_.size();
    scan_ = pos_;
    return skipped;
}

std::optional<Piece> Splitter::flush() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    if (pos_ >= buf_.size()) return std::nullopt;
    Piece rest{Piece::kTrailing, Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end())};
    pos_ = buf_.size();
    return rest;
}

}  // namespace console
