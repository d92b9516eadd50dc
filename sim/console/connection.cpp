// An agent connection's traffic: reading and splitting what it sends, writing the queued
// frames --gap-ms apart, matching the returned ones and ending the connection.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "sim/console/decode.h"
#include "sim/console/server_internal.h"

namespace console {

namespace {

// A sent frame as the plain output shows it.
Decoded describe(std::span<const uint8_t> f, bool control) {
    // A frame whose head is in the uplink table is decoded as that report, whichever command built
    // it; everything else goes through the control decoder. The size check comes first because the
    // lookup needs the two head bytes.
    if (f.size() >= 2 && find_uplink(f.data())) return decode_uplink(f.data(), f.size());
    Decoded d = decode_control(f.data(), f.size());
    // Raw bytes may carry a ctrl code by chance, so only the envelope (head, MAC, length, CRC) is
    // kept and the name and body are replaced.
    if (!control) {
        d.name = "raw";
        d.body = std::monostate{};
    }
    return d;
}

}  // namespace

// busy_ holds the ids with frames still queued or still awaited. write_queued and check_overdue
// walk only that set, so this has to run after a change to queue or sent, or the connection is
// passed over.
void Server::busy(const Conn& c) {
    if (!c.queue.empty() || !c.sent.empty()) busy_.insert(c.id);
    else busy_.erase(c.id);
}

void Server::handle_piece(Conn& c, Piece& piece) {
    const std::span<const uint8_t> b = piece.bytes;
    switch (piece.kind) {
    case Piece::kUplink: {
        ++frames_rx_;
        // A fleet's list shows identities and slot tables only: the other reports are counted
        // from their envelope, without decoding their bodies.
        // Events are matched to the ONU reports' bodies too.
        const uint16_t head = static_cast<uint16_t>(b[0] << 8 | b[1]);
        const bool body = !opt_.fleet || head == 0xA001 || head == 0xA003 || !verify_.empty() ||
                          (!opt_.events.empty() && (head == 0xA002 || head == 0xA006));
        Decoded d = body ? decode_uplink(b.data(), b.size()) : decode_header(b.data(), b.size());
        if (!opt_.events.empty()) EventFollower::prefetch(c.follow, d);  // read below, after the view's update
        c.since_good = d.crc_ok ? 0 : c.since_good + b.size();
        const auto wall = read_wall_;
        view_.frame(c.view, d, wall);
        if (!opt_.events.empty() && d.crc_ok)
            follower_.frame(d, std::chrono::duration<double>(wall.time_since_epoch()).count(), c.follow);
        verify_piece(c, piece, &d);
        if (plain_ && !opt_.quiet) event(c, "rx " + summary(d) + fields(d));
        break;
    }
    case Piece::kReturned:
    case Piece::kChanged: {
        ++frames_rx_;
        c.since_good = 0;
        auto s = c.sent.find(piece.expected_id);
        bool control = s != c.sent.end() && s->second.control;
        Decoded d = describe(b, control);
        std::string line = "rx " + summary(d) + " cmd=" + std::to_string(piece.expected_id);
        if (piece.kind == Piece::kReturned) {
            line += " returned=unchanged";
        } else {
            line += " returned=changed differs_at=" + std::to_string(piece.differs_at);
        }
        if (s != c.sent.end()) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - s->second.at).count();
            char rtt[32];
            std::snprintf(rtt, sizeof rtt, " rtt_ms=%.3f", static_cast<double>(us) / 1000.0);
            line += rtt;
            c.rtt_ms.push_back(static_cast<double>(us) / 1000.0);
            recent_rtt_ms_.push_back(static_cast<double>(us) / 1000.0);
            if (recent_rtt_ms_.size() > 10000) recent_rtt_ms_.pop_front();
            if (s->second.overdue) line += " late=1";
            c.sent.erase(s);
            busy(c);
        }
        view_.returned(c.id, piece.kind == Piece::kReturned);
        if (!opt_.quiet) event(c, line + fields(d));
        break;
    }
    case Piece::kSkipped:
        c.since_good += b.size();
        event(c, "resync skipped=" + std::to_string(b.size()) + " bytes=" + hex_text(b.data(), b.size(), 16));
        break;
    case Piece::kTrailing:
        event(c, "incomplete bytes=" + std::to_string(b.size()) + " at end of stream: " + hex_text(b.data(), b.size(), 16));
        break;
    }
    if (piece.kind != Piece::kUplink) verify_piece(c, piece, nullptr);
}

void Server::read_from(Conn& c) {
    static uint8_t buf[65536];
    // What the frames will update arrives in the cache while the socket is read.
    EventFollower::prefetch(c.follow);
    Verifier::prefetch(c.verify);
    LiveView::prefetch(c.view);
    c.splitter.prefetch();
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    const uint8_t* bytes = buf;
    static std::vector<uint8_t> plain;
    if (n > 0 && c.tls) {
        // The frames' bytes stand for what was read, in the capture too.
        plain.clear();
        std::string error;
        const TlsLink::Status status = c.tls->take(buf, static_cast<size_t>(n), plain, error);
        const std::vector<uint8_t> reply = c.tls->take_outgoing();
        if (!reply.empty() && !put_out(c, reply.data(), reply.size())) return;
        if (status == TlsLink::Status::kEstablished) {
            event(c, "tls " + c.tls->description());
            if (opt_.no_read) watch(c);
        }
        if (status == TlsLink::Status::kFailed) {
            event(c, "error tls: " + error);
            drop(c.id, "tls-error");
            return;
        }
        if (status == TlsLink::Status::kClosed) n = 0;
        else if (plain.empty()) return;
        else {
            bytes = plain.data();
            n = static_cast<ssize_t>(plain.size());
        }
    }
    if (n > 0) {
        pcap_.from_agent(c.id, bytes, static_cast<size_t>(n));
        // Everything one read brought, decoded in one go.
        c.splitter.feed(bytes, static_cast<size_t>(n));
        while (auto piece = c.splitter.next()) handle_piece(c, *piece);
        // A peer that sends only what starts no frame (or frames that never check) is cut off:
        // the resync over its bytes would take the one thread from every other connection.
        if (const size_t junk = c.since_good + c.splitter.held(); junk >= kJunkLimit) {
            event(c, "error: " + std::to_string(junk) + " bytes without a good frame");
            drop(c.id, "console-junk");
        }
        return;
    }
    while (auto rest = c.splitter.flush()) handle_piece(c, *rest);
    drop(c.id, n == 0 ? "peer" : errno == ECONNRESET ? "reset" : "error " + errno_text(errno));
}

void Server::rtt_summary(Conn& c) {
    if (c.rtt_ms.empty()) return;
    std::vector<double> v = c.rtt_ms;
    std::sort(v.begin(), v.end());
    // Takes the sample at index q * count, cut to a whole number and capped at the last one. With
    // 200 samples p99 is index 198; with 4 samples p50 is index 2, the third smallest.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    char line[128];
    std::snprintf(line, sizeof line, "rtt count=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f", v.size(), at(0.5), at(0.99),
                  v.back());
    event(c, line);
}

void Server::drop(unsigned id, const std::string& how) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    rtt_summary(it->second);
    pcap_.closed(id, how);
    event(it->second, "closed by=" + how);
    view_.closed(id, how, std::chrono::system_clock::now());
    verify_.closed(id);
    busy_.erase(id);
    // Closed now; the record itself stays where it is until the events already taken are done.
    auto node = conns_.extract(it);
    node.mapped().fd.reset();
    node.mapped().gone = true;
    slots_[node.mapped().slot] = nullptr;
    freed_slots_.push_back(node.mapped().slot);
    gone_.push_back(std::move(node));
    if (current_ == id) {
        current_chosen_ = false;
        current_ = conns_.empty() ? 0 : conns_.rbegin()->first;
    }
}

void Server::flush_out(Conn& c) {
    if (c.out.empty()) return;
    ssize_t n = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    // A TLS link's frames went into the capture whole when they were sealed.
    if (n > 0 && !c.tls) pcap_.to_agent(c.id, c.out.data(), static_cast<size_t>(n));
    if (n > 0) c.out.erase(c.out.begin(), c.out.begin() + n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop(c.id, "send error " + errno_text(errno));
        return;
    }
    if (c.out.empty() && c.want_out) watch(c);
}

Conn* Server::find(unsigned id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : &it->second;
}

void Server::queue_frame(Conn& c, const Command& cmd) {
    Mac mac{};
    // Without the MAC the frame can't be built, so it is refused here and never enters the queue.
    if (needs_device_mac(cmd) && !view_.device_mac(c.id, mac)) {
        event(c, "error: no report from this agent yet, so its MAC is unknown (give mac=...)");
        return;
    }
    // The bytes are fixed now: a MAC reported later does not change a frame already queued. The
    // control flag goes along because describe can't tell it from the bytes.
    c.queue.push_back({build_frame(cmd, mac), cmd.frame == Command::kControl, cmd.note});
    busy(c);
}

bool Server::put_out(Conn& c, const uint8_t* p, size_t n, bool* whole) {
    if (whole) *whole = false;
    if (!c.out.empty()) {
        event(c, "warning: earlier bytes are still queued; this frame follows them in another write");
        c.out.insert(c.out.end(), p, p + n);
    } else {
        const ssize_t sent = send(c.fd.get(), p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            drop(c.id, "send error " + errno_text(errno));
            return false;
        }
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        if (whole) *whole = done == n;
        if (!c.tls) pcap_.to_agent(c.id, p, done);
        if (done < n) {
            event(c, "warning: the socket took " + std::to_string(done) + " of " + std::to_string(n) +
                         " bytes; the rest follows in another write");
            c.out.insert(c.out.end(), p + done, p + n);
        }
    }
    if (!c.out.empty() && !c.want_out) watch(c);
    return true;
}

void Server::write_queued(Steady::time_point now) {
    std::vector<unsigned> ids(busy_.begin(), busy_.end());
    for (unsigned cid : ids) {
        Conn* c = find(cid);
        // A TLS link's frames wait for its handshake.
        if (!c || c->queue.empty() || now < c->next_write || (c->tls && !c->tls->established())) continue;
        Queued q = std::move(c->queue.front());
        c->queue.pop_front();
        c->next_write = now + std::chrono::milliseconds(opt_.gap_ms);
        uint64_t id = next_frame_++;
        Decoded d = describe(q.frame, q.control);
        std::string line = "tx " + summary(d) + " cmd=" + std::to_string(id) + fields(d);
        if (!q.control) line += " bytes=" + hex_text(q.frame.data(), q.frame.size(), 16);
        if (!q.note.empty()) line += " note=" + quoted(q.note);
        event(*c, line);
        view_.sent(c->id);
        const Bytes& f = q.frame;
        bool whole = false;  // in one write of its own, as the agent must read it
        if (c->tls) {
            std::string error;
            if (!c->tls->seal(f.data(), f.size(), error)) {
                event(*c, "error tls: " + error);
                drop(cid, "tls-error");
                continue;
            }
            pcap_.to_agent(c->id, f.data(), f.size());
            const std::vector<uint8_t> record = c->tls->take_outgoing();
            if (!put_out(*c, record.data(), record.size())) continue;
            whole = true;  // the agent reads a record whole, however the stream carries it
        } else if (!put_out(*c, f.data(), f.size(), &whole)) {
            continue;
        }
        const Steady::time_point written = Steady::now();  // one time for both: the oracle judges at the overdue mark
        c->sent[id] = {f, q.control, written, false};
        if (!verify_.empty()) verify_.sent(c->id, id, f, whole, written);
        c->splitter.expect(id, std::move(q.frame));
        ++frames_tx_;
        busy(*c);
    }
}

void Server::check_overdue(Steady::time_point now) {
    for (unsigned cid : std::vector<unsigned>(busy_.begin(), busy_.end())) {
        Conn& c = *find(cid);
        for (auto it = c.sent.begin(); it != c.sent.end();) {
            Sent& s = it->second;
            if (!s.overdue && now - s.at >= std::chrono::milliseconds(opt_.return_ms)) {
                s.overdue = true;
                view_.not_returned(c.id);
                event(c, "noreturn cmd=" + std::to_string(it->first) + " after_ms=" + std::to_string(opt_.return_ms));
                if (!verify_.empty())
                    if (const std::string line = verify_.overdue(c.id, it->first, now); !line.empty()) event(c, line);
            }
            if (now - s.at >= kForgetAfter) {
                if (!verify_.empty())
                    if (const std::string line = verify_.forgotten(c.id, it->first, now); !line.empty()) event(c, line);
                c.splitter.forget(it->first);
                it = c.sent.erase(it);
            } else {
                ++it;
            }
        }
        busy(c);
    }
}

}  // namespace console
