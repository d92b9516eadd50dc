// The pieces of the console's event loop (see server.h), shared by its files only: server.cpp
// (the loop, the listener and accepting), connection.cpp (an agent connection's traffic),
// feeders.cpp (command lines from standard input and the script), stats_file.cpp (the file a
// fleet reads), event_report.cpp (the network's events matched to the reports). One thread owns
// all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sim/console/command.h"
#include "sim/console/event_follow.h"
#include "sim/console/log_tail.h"
#include "sim/console/options.h"
#include "sim/console/output.h"
#include "sim/console/pcap.h"
#include "sim/console/splitter.h"
#include "sim/console/tls.h"
#include "sim/console/verify.h"
#include "sim/console/view.h"

namespace console {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 1126;
constexpr auto kForgetAfter = 30s;  // a frame later than this is no longer matched as returned
constexpr size_t kJunkLimit = 64 * 1024;  // bytes with no good frame before the console hangs up

inline std::string errno_text(int err) { return std::strerror(err); }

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

// What a frame touches comes first, so that with a thousand connections it costs one or two
// cache lines and not one per field.
struct Conn {
    bool gone = false;  // dropped: kept until the end of the epoll batch that may still name it
    bool want_out = false;       // registered for writability (out is not empty)
    appliance::unique_fd fd;
    unsigned id = 0;
    uint32_t slot = 0;           // its place in Server::slots_, which its epoll events carry
    size_t since_good = 0;       // bytes since the last frame that checked out
    std::unique_ptr<TlsLink> tls;  // a TLS connection's filter; `out` then holds its bytes
    EventFollower::Hint follow;  // the event follower's memory of its device
    Verifier::Hint verify;       // the report oracle's
    LiveView::Connection view;   // its record in the view
    Splitter splitter;
    std::deque<Queued> queue;
    Steady::time_point next_write{};
    std::string peer;
    Bytes out;  // the rest of a write the socket did not take at once
    std::map<uint64_t, Sent> sent;
    std::vector<double> rtt_ms;  // of every frame that came back
};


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
          verify_(std::chrono::milliseconds(static_cast<long long>(o.verify_window * 1000)), o.verify_reboot_polls,
                  std::chrono::milliseconds(o.return_ms)) {
        verify_.set_any_order(o.verify_any_order);
    }
    int run();

private:
    bool listen_on(appliance::unique_fd& fd, unsigned port);
    void accept_one(appliance::unique_fd& listener, bool tls);
    // Bytes for the socket: written at once as far as it takes them, the rest queued in `out`.
    // False when that dropped the connection.
    bool put_out(Conn& c, const uint8_t* p, size_t n, bool* whole = nullptr);
    void read_from(Conn& c);
    // `read_at_` and `read_wall_`: when the turn that read the piece's bytes began.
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
    void event(const Conn& c, const std::string& text) {
        // Appended, not a literal plus a temporary: GCC 12 at -O3 sees a false overlap there.
        std::string line = "#";
        line += std::to_string(c.id);
        line += ' ';
        line += text;
        event(line);
    }
    std::string title() const;
    int timeout_ms(Steady::time_point now) const;
    void watch(Conn& c);
    void listen_watch(bool on);
    void busy(const Conn& c);
    void write_stats(Steady::time_point now);
    bool open_event_log();
    // New lines of the event logs; `heard`: the watch may hold news (it was in the turn's ready
    // list, or the list was full).
    void follow_event_log(bool heard);
    void report_events();
    // The events decided since the last turn, one line each (event_report.cpp).
    void announce_events();
    struct EventBound {
        std::string product;  // of the device's model ("" when none is known)
        double seconds = 0;   // the bound on the time to its first report (0: unknown)
    };
    EventBound bound_of(const FollowedEvent& f);
    // Applies the event to its device's network, when the device has a model (--verify): the
    // oracle follows it; returns the network after it, `before` the one before it.
    const vold::model* network_follows(const FollowedEvent& f, vold::model& before);
    std::string event_stats_lines() const;
    // The report oracle (verify_hook.cpp): models read at start, every piece of a stream
    // checked (`d` the decoded uplink frame), the count at the end.
    bool verify_start();
    void verify_piece(Conn& c, const Piece& piece, const Decoded* d);
    void verify_end();

    Options opt_;
    bool plain_ = false;
    appliance::unique_fd listen_;
    appliance::unique_fd listen_plain_;  // --also-plain: plain TCP on 1126 beside TLS
    std::unique_ptr<TlsServer> tls_;     // with --tls-cert
    appliance::unique_fd sig_r_, sig_w_;
    // Connections by number, for commands (map nodes never move).
    std::map<unsigned, Conn> conns_;
    std::vector<std::map<unsigned, Conn>::node_type> gone_;  // dropped during this turn of the loop
    // An epoll event carries its connection's place here: the loop's first look at each ready
    // connection reads this dense array, a few cache lines for a thousand, and not the records,
    // which are not in the cache. nullptr for a place that is free, or dropped this turn (given
    // out again from the next turn on, when no event of this turn's batch can name it).
    std::vector<Conn*> slots_;
    std::vector<uint32_t> free_slots_, freed_slots_;
    unsigned next_id_ = 1;
    unsigned current_ = 0;
    bool current_chosen_ = false;
    uint64_t next_frame_ = 1;
    LiveView view_;
    Output out_;
    PcapWriter pcap_;
    Steady::time_point accept_after_{};
    // When the bytes being cut were read: when the turn's wait ended (one time for all the frames
    // of a turn, on both clocks).
    Steady::time_point read_at_{};
    std::chrono::system_clock::time_point read_wall_{};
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
    std::string stats_text_;
    // The virtual OLTs' event logs, when followed (--events).
    LogTails event_logs_;
    EventFollower follower_;
    Verifier verify_;  // empty without --verify
};

}  // namespace console
