// The report oracle in the console's event loop (--verify): see verify.h.
#include <cstdio>

#include "sim/console/server_internal.h"

namespace console {

// Loads single model files before the lists and stops at the first that fails, with the reason on
// stderr.
bool Server::verify_start() {
    std::string error;
    for (const std::string& m : opt_.verify_models)
        if (!verify_.add_model_file(m, error)) {
            std::fprintf(stderr, "mgmt_console: --verify: %s\n", error.c_str());
            return false;
        }
    for (const std::string& l : opt_.verify_lists)
        if (!verify_.add_model_list(l, error)) {
            std::fprintf(stderr, "mgmt_console: --verify-list: %s\n", error.c_str());
            return false;
        }
    return true;
}

// Does nothing when no model was loaded. The decoded frame must be there for kUplink, which
// dereferences it; the other kinds do not look at it.
void Server::verify_piece(Conn& c, const Piece& piece, const Decoded* d) {
    if (verify_.empty()) return;
    const std::span<const uint8_t> b = piece.bytes;
    std::string wrong;
    switch (piece.kind) {
    case Piece::kUplink: wrong = verify_.uplink(c.verify, *d, read_at_); break;
    case Piece::kReturned: wrong = verify_.returned(c.id, piece.expected_id, b.data(), b.size(), read_at_); break;
    case Piece::kChanged:
        wrong = verify_.broken(c.id, "returned frame cmd=" + std::to_string(piece.expected_id) + " changed at byte " +
                                         std::to_string(piece.differs_at));
        break;
    case Piece::kSkipped:
        wrong = verify_.broken(c.id, "stream: " + std::to_string(b.size()) + " bytes that start no frame");
        break;
    case Piece::kTrailing:
        wrong = verify_.broken(c.id, "stream: a frame cut off after " + std::to_string(b.size()) + " bytes");
        break;
    }
    // A wrong frame is logged before the gaps it revealed. The missing lines must be fetched after
    // each piece, because the verifier keeps one list for all connections and a later call would
    // log them under another one.
    if (!wrong.empty()) event(c, "wrong " + wrong);
    for (const std::string& line : verify_.missing_lines()) event(c, line);
}

// The statistics are written out before the closing summary event. Without models there is
// neither.
void Server::verify_end() {
    if (verify_.empty()) return;
    next_stats_ = {};  // the final count, whenever the last rewrite was
    write_stats(Steady::now());
    event(verify_.summary());
}

}  // namespace console
