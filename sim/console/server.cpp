#include "sim/console/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/unique_fd.h"
#include "sim/console/command.h"
#include "sim/console/decode.h"
#include "sim/console/output.h"
#include "sim/console/pcap.h"
#include "sim/console/splitter.h"
#include "sim/console/verify.h"
#include "sim/console/view.h"

namespace console {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 1126;
constexpr auto kForgetAfter = 30s;  // a frame later than this is no longer matched as returned

int g_signal_pipe = -1;

void on_signal(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t r = write(g_signal_pipe, &b, 1);
}

std::string errno_text(int err) { return std::strerror(err); }

// A sent frame as the plain output shows it.
Decoded describe(const Bytes& f, bool control) {
    if (f.size() >= 2 && find_uplink(f.data())) return decode_uplink(f.data(), f.size());
    Decoded d = decode_control(f.data(), f.size());
    if (!control) {
        d.name = "raw";
        d.body = std::monostate{};
    }
    return d;
}

struct Sent {
    Bytes frame;
    bool control = false;
    Steady::time_point at;
    bool overdue = false;
};

// A frame waiting for its turn: frames on one connection go out at least --gap-ms apart, since
// the agent takes whatever one read returns as one frame.
struct Queued {
    Bytes frame;
    bool control = false;
    std::string note;
};

struct Conn {
    unsigned id = 0;
    std::deque<Queued> queue;
    Steady::time_point next_write{};
    appliance::unique_fd fd;
    std::string peer;
    Splitter splitter;
    Bytes out;  // the rest of a write the socket did not take at once
    std::map<uint64_t, Sent> sent;
    std::vector<double> rtt_ms;  // of every frame that came back
    bool want_out = false;       // registered for writability (out is not empty)
};

// Keys of the event loop's epoll registrations; a connection's key is its number plus kConnKey.
constexpr uint64_t kSignalKey = 0, kListenKey = 1, kStdinKey = 2, kConnKey = 16;

// One source of command lines with its own sleep and wait state.
struct Feeder {
    explicit Feeder(const char* n) : name(n) {}
    const char* name;
    std::deque<std::string> lines;
    Steady::time_point wake{};
    bool waiting = false;
    Target wait_for;
    Steady::time_point wait_until{};
};

class Server {
public:
    explicit Server(const Options& o)
        : opt_(o), out_(o.view, o.view_every, o.view_file),
          verify_(std::chrono::milliseconds(static_cast<long long>(o.verify_window * 1000)), o.verify_reboot_polls) {}
    int run();

private:
    bool listen_on();
    void accept_one();
    void read_from(Conn& c);
    void handle_piece(Conn& c, Piece& piece);
    void flush_out(Conn& c);
    void drop(unsigned id, const std::string& how);
    void rtt_summary(Conn& c);
    void read_stdin();
    void feed(Feeder& f, Steady::time_point now);
    void execute(Feeder& f, const std::string& line, Steady::time_point now);
    void queue_frame(Conn& c, const Command& cmd);
    void write_queued(Steady::time_point now);
    std::vector<Conn*> targets(const Target& t, std::string& error);
    Conn* find(unsigned id);
    void check_overdue(Steady::time_point now);
    void event(const std::string& text);
    void event(const Conn& c, const std::string& text) { event("#" + std::to_string(c.id) + " " + text); }
    std::string title() const;
    int timeout_ms(Steady::time_point now) const;
    void watch(Conn& c);
    void listen_watch(bool on);
    void busy(const Conn& c);
    void write_stats(Steady::time_point now);
    void wrong(const Conn& c, const std::string& what) {
        if (!what.empty()) event(c, "wrong " + what);
    }

    Options opt_;
    bool plain_ = false;
    appliance::unique_fd listen_;
    appliance::unique_fd sig_r_, sig_w_;
    std::map<unsigned, Conn> conns_;
    unsigned next_id_ = 1;
    unsigned current_ = 0;
    bool current_chosen_ = false;
    uint64_t next_frame_ = 1;
    LiveView view_;
    Output out_;
    PcapWriter pcap_;
    Steady::time_point accept_after_{};
    bool stdin_open_ = true;
    std::string stdin_buf_;
    Feeder stdin_feed_{"stdin"};
    Feeder script_feed_{"script"};
    bool quit_ = false;
    Steady::time_point end_{};
    appliance::unique_fd epoll_;
    bool listening_ = false;         // the listener is registered
    bool stdin_polled_ = true;       // false: a file or /dev/null, read without waiting
    // Connections with queued or unanswered frames: the only ones the timers look at, so that a
    // wake-up costs the same with ten agents or a thousand.
    std::set<unsigned> busy_;
    uint64_t accepted_ = 0, frames_rx_ = 0, frames_tx_ = 0;
    std::deque<double> recent_rtt_ms_;  // the latest round trips of every connection
    Steady::time_point next_stats_{};
    Verifier verify_;  // --verify: empty when no model was given
};

void Server::busy(const Conn& c) {
    if (!c.queue.empty() || !c.sent.empty()) busy_.insert(c.id);
    else busy_.erase(c.id);
}

// Readable unless --no-read (hang-ups and errors come regardless), writable while bytes wait.
void Server::watch(Conn& c) {
    epoll_event ev{};
    ev.events = (opt_.no_read ? 0u : uint32_t{EPOLLIN}) | (c.out.empty() ? 0u : uint32_t{EPOLLOUT});
    ev.data.u64 = kConnKey + c.id;
    c.want_out = !c.out.empty();
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

void Server::listen_watch(bool on) {
    if (on == listening_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_.get(), &ev);
    listening_ = on;
}

// The statistics a fleet reads, written whole and renamed into place so a reader never sees half.
void Server::write_stats(Steady::time_point now) {
    if (opt_.stats.empty() || now < next_stats_) return;
    next_stats_ = now + 1s;
    std::vector<double> v(recent_rtt_ms_.begin(), recent_rtt_ms_.end());
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    char head[256];
    std::snprintf(head, sizeof head, "accepted %llu\nopen %zu\nframes_rx %llu\nframes_tx %llu\nrtt count=%zu p50_ms=%.3f p99_ms=%.3f\n",
                  static_cast<unsigned long long>(accepted_), conns_.size(), static_cast<unsigned long long>(frames_rx_),
                  static_cast<unsigned long long>(frames_tx_), v.size(), at(0.5), at(0.99));
    const std::string text = head + view_.stats_lines() + (verify_.empty() ? "" : verify_.stats_lines()) + "end\n";
    const std::string tmp = opt_.stats + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), opt_.stats.c_str());
}

void Server::event(const std::string& text) { out_.line(text); }

std::string Server::title() const {
    return "mgmt_console " + opt_.address + ":" + std::to_string(kPort) + "   " + std::to_string(conns_.size()) +
           (conns_.size() == 1 ? " connection" : " connections") +
           (verify_.empty() ? "" : "   verified " + std::to_string(verify_.checked()) + ", wrong " + std::to_string(verify_.wrong()));
}

bool Server::listen_on() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    if (inet_pton(AF_INET, opt_.address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "mgmt_console: not an IPv4 address: %s\n", opt_.address.c_str());
        return false;
    }
    listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!listen_ || setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (opt_.rcvbuf > 0 && setsockopt(listen_.get(), SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf) != 0) ||
        bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_.get(), 16) != 0) {
        std::fprintf(stderr, "mgmt_console: cannot listen on %s:%u: %s\n", opt_.address.c_str(), kPort,
                     errno_text(errno).c_str());
        return false;
    }
    return true;
}

void Server::accept_one() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        // Out of descriptors the listener stays readable: pause instead of spinning on it.
        event("error accept: " + errno_text(errno) + "; accepting again in 1 s");
        accept_after_ = Steady::now() + 1s;
        listen_watch(false);
        return;
    }
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    Conn& c = conns_[next_id_];
    c.id = next_id_++;
    c.fd.reset(fd);
    ++accepted_;
    epoll_event ev{};
    ev.events = opt_.no_read ? 0u : uint32_t{EPOLLIN};
    ev.data.u64 = kConnKey + c.id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    c.peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    if (!current_chosen_) current_ = c.id;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    pcap_.opened(c.id, peer, local);
    view_.opened(c.id, c.peer, std::chrono::system_clock::now());
    event(c, "accept peer=" + c.peer + (opt_.no_read ? " reading=no" : ""));
}

void Server::handle_piece(Conn& c, Piece& piece) {
    const Bytes& b = piece.bytes;
    switch (piece.kind) {
    case Piece::kUplink: {
        ++frames_rx_;
        // A fleet's list shows identities and slot tables only: the other reports are counted
        // from their envelope, without decoding their bodies.
        const uint16_t head = static_cast<uint16_t>(b[0] << 8 | b[1]);
        Decoded d = opt_.fleet && head != 0xA001 && head != 0xA003 && verify_.empty()
                        ? decode_header(b.data(), b.size())
                        : decode_uplink(b.data(), b.size());
        view_.frame(c.id, d, std::chrono::system_clock::now());
        if (plain_ && !opt_.quiet) event(c, "rx " + summary(d) + fields(d));
        if (!verify_.empty()) wrong(c, verify_.uplink(c.id, d, Steady::now()));
        break;
    }
    case Piece::kReturned:
    case Piece::kChanged: {
        ++frames_rx_;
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
        if (!verify_.empty() && piece.kind == Piece::kReturned) verify_.returned(c.id, b.data(), b.size(), Steady::now());
        else if (!verify_.empty())
            wrong(c, verify_.broken(c.id, "returned frame cmd=" + std::to_string(piece.expected_id) + " changed at byte " +
                                              std::to_string(piece.differs_at)));
        if (!opt_.quiet) event(c, line + fields(d));
        break;
    }
    case Piece::kSkipped:
        event(c, "resync skipped=" + std::to_string(b.size()) + " bytes=" + hex_text(b.data(), b.size(), 16));
        if (!verify_.empty()) wrong(c, verify_.broken(c.id, "stream: " + std::to_string(b.size()) + " bytes that start no frame"));
        break;
    case Piece::kTrailing:
        event(c, "incomplete bytes=" + std::to_string(b.size()) + " at end of stream: " + hex_text(b.data(), b.size(), 16));
        if (!verify_.empty()) wrong(c, verify_.broken(c.id, "stream: a frame cut off after " + std::to_string(b.size()) + " bytes"));
        break;
    }
}

void Server::read_from(Conn& c) {
    static uint8_t buf[65536];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) {
        pcap_.from_agent(c.id, buf, static_cast<size_t>(n));
        // Everything one read brought, decoded in one go.
        c.splitter.feed(buf, static_cast<size_t>(n));
        while (auto piece = c.splitter.next()) handle_piece(c, *piece);
        return;
    }
    while (auto rest = c.splitter.flush()) handle_piece(c, *rest);
    drop(c.id, n == 0 ? "peer" : errno == ECONNRESET ? "reset" : "error " + errno_text(errno));
}

void Server::rtt_summary(Conn& c) {
    if (c.rtt_ms.empty()) return;
    std::vector<double> v = c.rtt_ms;
    std::sort(v.begin(), v.end());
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
    conns_.erase(it);
    if (current_ == id) {
        current_chosen_ = false;
        current_ = conns_.empty() ? 0 : conns_.rbegin()->first;
    }
}

void Server::flush_out(Conn& c) {
    if (c.out.empty()) return;
    ssize_t n = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) pcap_.to_agent(c.id, c.out.data(), static_cast<size_t>(n));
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

std::vector<Conn*> Server::targets(const Target& t, std::string& error) {
    std::vector<Conn*> out;
    if (t.kind == Target::kAll) {
        for (auto& [id, c] : conns_) out.push_back(&c);
        if (out.empty()) error = "no agent connected";
        return out;
    }
    unsigned id = t.kind == Target::kConnection ? t.id : current_;
    if (Conn* c = find(id)) out.push_back(c);
    else error = id ? "no connection #" + std::to_string(id) : "no agent connected";
    return out;
}

void Server::queue_frame(Conn& c, const Command& cmd) {
    Mac mac{};
    if (needs_device_mac(cmd) && !view_.device_mac(c.id, mac)) {
        event(c, "error: no report from this agent yet, so its MAC is unknown (give mac=...)");
        return;
    }
    c.queue.push_back({build_frame(cmd, mac), cmd.frame == Command::kControl, cmd.note});
    busy(c);
}

void Server::write_queued(Steady::time_point now) {
    std::vector<unsigned> ids(busy_.begin(), busy_.end());
    for (unsigned cid : ids) {
        Conn* c = find(cid);
        if (!c || c->queue.empty() || now < c->next_write) continue;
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
        if (c->out.empty()) {
            ssize_t n = send(c->fd.get(), f.data(), f.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                drop(cid, "send error " + errno_text(errno));
                continue;
            }
            size_t done = n > 0 ? static_cast<size_t>(n) : 0;
            pcap_.to_agent(c->id, f.data(), done);
            if (done < f.size()) {
                event(*c, "warning: the socket took " + std::to_string(done) + " of " + std::to_string(f.size()) +
                              " bytes; the rest follows in another write");
                c->out.insert(c->out.end(), f.begin() + static_cast<std::ptrdiff_t>(done), f.end());
            }
        } else {
            event(*c, "warning: earlier bytes are still queued; this frame follows them in another write");
            c->out.insert(c->out.end(), f.begin(), f.end());
        }
        c->sent[id] = {f, q.control, Steady::now(), false};
        c->splitter.expect(id, std::move(q.frame));
        ++frames_tx_;
        if (!c->out.empty() && !c->want_out) watch(*c);
        busy(*c);
    }
}

void Server::execute(Feeder& f, const std::string& line, Steady::time_point now) {
    Command cmd;
    std::string error;
    if (!parse_command(line, cmd, error)) {
        event(std::string("error ") + f.name + ": " + error + ": " + quoted(line));
        return;
    }
    if (cmd.kind == Command::kNone) return;
    if (f.name == std::string("script")) event("> " + line);
    switch (cmd.kind) {
    case Command::kNone: break;
    case Command::kSleep: f.wake = now + std::chrono::milliseconds(cmd.number); break;
    case Command::kWait:
        f.waiting = true;
        f.wait_for = cmd.target;
        f.wait_until = now + std::chrono::seconds(cmd.number);
        break;
    case Command::kUse:
        if (!find(cmd.number)) {
            event("error: no connection #" + std::to_string(cmd.number));
        } else {
            current_ = cmd.number;
            current_chosen_ = true;
            event("using #" + std::to_string(current_));
        }
        break;
    case Command::kList:
        if (conns_.empty()) event("no connections");
        for (auto& [id, c] : conns_) {
            Mac mac{};
            bool known = view_.device_mac(id, mac);
            event(c, std::string("connection peer=") + c.peer + " mac=" + (known ? mac_text(mac) : "unknown") +
                         (id == current_ ? " current=1" : ""));
        }
        break;
    case Command::kView:
        out_.print_all(view_, title());
        break;
    case Command::kSize: out_.view_size(cmd.number, cmd.rows); break;
    case Command::kQuit: quit_ = true; break;
    case Command::kHelp: {
        std::string help = command_help();
        for (size_t at = 0; at < help.size();) {
            size_t nl = help.find('\n', at);
            event(help.substr(at, nl - at));
            at = nl + 1;
        }
        break;
    }
    case Command::kClose:
    case Command::kReset:
    case Command::kFrame: {
        std::vector<Conn*> to = targets(cmd.target, error);
        if (to.empty()) {
            event("error: " + error);
            break;
        }
        std::vector<unsigned> ids;
        for (Conn* c : to) ids.push_back(c->id);
        for (unsigned id : ids) {
            Conn* c = find(id);
            if (!c) continue;
            if (cmd.kind == Command::kFrame) {
                queue_frame(*c, cmd);
            } else {
                if (cmd.kind == Command::kReset) {
                    linger lg{1, 0};  // close with RST instead of FIN
                    setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                }
                drop(id, cmd.kind == Command::kReset ? "console-reset" : "console");
            }
        }
        break;
    }
    }
}

void Server::feed(Feeder& f, Steady::time_point now) {
    while (!f.lines.empty() && !quit_) {
        if (now < f.wake) return;
        if (f.waiting) {
            std::string ignored;
            bool ready = false;
            for (Conn* c : targets(f.wait_for, ignored)) {
                Mac mac;
                ready |= view_.device_mac(c->id, mac);
            }
            if (!ready && now < f.wait_until) return;
            if (!ready) event(std::string("error ") + f.name + ": wait timed out: no agent has reported");
            f.waiting = false;
        }
        std::string line = std::move(f.lines.front());
        f.lines.pop_front();
        execute(f, line, now);
    }
}

void Server::read_stdin() {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        stdin_open_ = false;
        if (!stdin_buf_.empty()) stdin_feed_.lines.push_back(std::move(stdin_buf_));
        stdin_buf_.clear();
        // At a terminal end-of-input means "done"; a closed pipe only means no more commands.
        if (isatty(STDIN_FILENO)) stdin_feed_.lines.push_back("quit");
        return;
    }
    stdin_buf_.append(buf, static_cast<size_t>(n));
    out_.release();
    for (size_t nl; (nl = stdin_buf_.find('\n')) != std::string::npos;) {
        stdin_feed_.lines.push_back(stdin_buf_.substr(0, nl));
        stdin_buf_.erase(0, nl + 1);
    }
    if (stdin_buf_.size() > 200000) {  // a line this long is no command: drop it whole
        event("error stdin: line too long");
        stdin_buf_.clear();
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
            }
            if (now - s.at >= kForgetAfter) {
                c.splitter.forget(it->first);
                it = c.sent.erase(it);
            } else {
                ++it;
            }
        }
        busy(c);
    }
}

int Server::timeout_ms(Steady::time_point now) const {
    std::optional<Steady::time_point> due;
    auto consider = [&](Steady::time_point t) {
        if (!due || t < *due) due = t;
    };
    for (const Feeder* f : {&stdin_feed_, &script_feed_}) {
        if (f->lines.empty()) continue;
        if (f->wake > now) consider(f->wake);
        else if (f->waiting) consider(std::min(f->wait_until, now + 100ms));  // the agent's first report ends it
        else consider(now);
    }
    for (unsigned id : busy_) {
        const Conn& c = conns_.at(id);
        for (const auto& [fid, s] : c.sent)
            consider(s.at + (s.overdue ? std::chrono::duration_cast<Steady::duration>(kForgetAfter)
                                       : std::chrono::milliseconds(opt_.return_ms)));
        if (!c.queue.empty()) consider(c.next_write);
    }
    if (!opt_.stats.empty()) consider(next_stats_);
    if (!stdin_polled_ && stdin_open_) consider(now);
    if (Steady::time_point t = out_.next_refresh(view_); t != Steady::time_point::max()) consider(t);
    if (opt_.run_for > 0) consider(end_);
    if (!listening_) consider(accept_after_);
    if (!due) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
}

int Server::run() {
    plain_ = opt_.plain || !opt_.view;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    sig_r_.reset(p[0]);
    sig_w_.reset(p[1]);
    g_signal_pipe = sig_w_.get();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGWINCH, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!opt_.script.empty()) {
        std::ifstream in(opt_.script);
        if (!in) {
            std::fprintf(stderr, "mgmt_console: cannot read script %s\n", opt_.script.c_str());
            return 1;
        }
        for (std::string line; std::getline(in, line);) script_feed_.lines.push_back(line);
    }
    for (const std::string& m : opt_.verify_models) {
        std::string error;
        if (!verify_.add_model_file(m, error)) {
            std::fprintf(stderr, "mgmt_console: --verify: %s\n", error.c_str());
            return 1;
        }
    }
    for (const std::string& l : opt_.verify_lists) {
        std::string error;
        if (!verify_.add_model_list(l, error)) {
            std::fprintf(stderr, "mgmt_console: --verify-list: %s\n", error.c_str());
            return 1;
        }
    }
    if (!listen_on()) return 1;
    if (!opt_.pcap.empty()) {
        std::string error;
        if (!pcap_.open(opt_.pcap, error)) {
            std::fprintf(stderr, "mgmt_console: %s\n", error.c_str());
            return 1;
        }
    }
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return 1;
    view_.set_fleet(opt_.fleet);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalKey;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sig_r_.get(), &ev);
    listen_watch(true);
    ev.data.u64 = kStdinKey;
    // A regular file or /dev/null cannot be watched: it is always readable, so it is read on
    // every turn of the loop until its end.
    stdin_polled_ = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0;
    out_.begin();
    event("listen address=" + opt_.address + " port=" + std::to_string(kPort));
    end_ = Steady::now() + std::chrono::milliseconds(static_cast<long>(opt_.run_for * 1000));

    epoll_event ready[256];
    while (!quit_) {
        Steady::time_point now = Steady::now();
        if (!stdin_polled_ && stdin_open_) read_stdin();
        feed(script_feed_, now);
        feed(stdin_feed_, now);
        write_queued(now);
        check_overdue(now);
        if (opt_.run_for > 0 && now >= end_) break;
        out_.refresh(view_, title(), now);
        write_stats(now);
        if (quit_) break;
        if (!listening_ && now >= accept_after_) listen_watch(true);

        int wait = timeout_ms(now);
        if (opt_.fleet && wait != 0) {
            // A fleet's frames come from many agents a few at a time: gathering them for a moment
            // makes one turn of the loop serve many (at most 2 ms more on a round trip).
            timespec gather{0, 2000000};
            nanosleep(&gather, nullptr);
        }
        int n = epoll_wait(epoll_.get(), ready, 256, wait);
        if (n < 0 && errno != EINTR) {
            event("error epoll: " + errno_text(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t key = ready[i].data.u64;
            const uint32_t r = ready[i].events;
            if (key == kSignalKey) {
                unsigned char sig[16];
                ssize_t got = read(sig_r_.get(), sig, sizeof sig);
                for (ssize_t k = 0; k < got; ++k) {
                    if (sig[k] == SIGWINCH) out_.redraw_soon();
                    else quit_ = true;
                }
            } else if (key == kListenKey) {
                // A burst of agents (a fleet after a power cut) is taken in one turn.
                for (int k = 0; k < 64 && listening_; ++k) {
                    const uint64_t before = accepted_;
                    accept_one();
                    if (accepted_ == before) break;
                }
            } else if (key == kStdinKey) {
                read_stdin();
                if (!stdin_open_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
            } else {
                const unsigned id = static_cast<unsigned>(key - kConnKey);
                Conn* c = find(id);
                if (!c) continue;  // ended earlier in this batch
                if (r & EPOLLOUT) flush_out(*c);
                if (!(c = find(id))) continue;
                if (r & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    if (opt_.no_read && !(r & EPOLLIN)) {
                        if (r & (EPOLLHUP | EPOLLERR)) drop(id, "peer");
                    } else {
                        read_from(*c);
                    }
                }
            }
        }
    }
    out_.end(view_, title());
    for (auto& [id, c] : conns_) {
        rtt_summary(c);
        pcap_.closed(id, "console");
    }
    if (!verify_.empty()) {
        next_stats_ = {};  // the final count, whenever the last rewrite was
        write_stats(Steady::now());
        event("verify checked=" + std::to_string(verify_.checked()) + " wrong=" + std::to_string(verify_.wrong()));
    }
    event("exit");
    return 0;
}

}  // namespace

int run_console(const Options& options) { return Server(options).run(); }

}  // namespace console
