// The live picture of every agent the console has heard from: identity, slot table, ONUs per
// PON, and when each report last arrived. Fed by the event loop with decoded frames; rendered as
// text for a terminal or a log. Single-threaded: the console's event loop owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "sim/console/decode.h"

namespace console {

using WallTime = std::chrono::system_clock::time_point;

// "10:17:16.123", local time.
std::string clock_text(WallTime t, bool millis = true);

class LiveView {
public:
    // A connection's record, which the event loop keeps inside its own, so that a frame costs no
    // search; the view knows it from opened() until closed().
    struct Connection;

    void opened(Connection& record, unsigned conn, const std::string& peer, WallTime t);
    // The same with a record the view keeps itself.
    void opened(unsigned conn, const std::string& peer, WallTime t);
    void closed(unsigned conn, const std::string& how, WallTime t);
    // An uplink frame of connection `conn`; frames with a bad CRC only count.
    void frame(Connection& conn, const Decoded& d, WallTime t);
    void frame(unsigned conn, const Decoded& d, WallTime t);
    // Asks for the agent record that the connection's next frames update, so that it is on its
    // way to the cache while the frames are read from the socket.
    static void prefetch(const Connection& conn);
    // Control frames sent and what came of them, counted per connection's agent.
    void sent(unsigned conn);
    void returned(unsigned conn, bool unchanged);
    void not_returned(unsigned conn);

    // The device MAC that connection `conn` reports (false until its first good frame).
    bool device_mac(unsigned conn, Mac& out) const;

    // At most `onu_lines` lines of the ONU list (which comes last; 0 leaves the list out); the
    // PON summary always shows.
    std::string render(WallTime now, const std::string& title, size_t onu_lines = SIZE_MAX) const;
    // The picture fitted to a screen of `cols` x `rows`: the ONU list gets the rows the rest
    // leaves, every line is cut at `cols`, and nothing goes past `rows`.
    std::string fitted(WallTime now, const std::string& title, size_t cols, size_t rows) const;
    // One "agent MAC key=value ..." line per agent, for the statistics file a fleet reads,
    // appended to `out` (which the caller keeps: for a fleet it is rewritten every second).
    void stats_lines(std::string& out) const;
    // List every agent on one line instead of drawing each one's picture.
    void set_fleet(bool on) { fleet_ = on; }
    bool dirty() const { return dirty_; }
    void clean() { dirty_ = false; }
    void touch() { dirty_ = true; }

private:
    struct Onu {
        uint8_t onu_no = 0;
        std::string code;
        uint8_t state = 0;
        std::string name;
        WallTime seen{};
        unsigned cycle = 0;  // the agent's report cycle that last mentioned it
    };
    struct Report {
        uint16_t type = 0;  // 0 until the first frame of the type
        unsigned count = 0;
        unsigned bad = 0;
        WallTime last{};
    };
    // One slot per uplink type (0xA000 + the slot), in type order: counted at every frame.
    struct Reports {
        std::array<Report, 16> slot;
        Report& operator[](uint16_t type) {
            Report& r = slot[(type & 0xFFF0) == 0xA000 ? type & 0x0F : 0];  // only uplink types come here
            if (r.type != type) r.type = type;
            return r;
        }
        const Report* begin() const { return slot.data(); }
        const Report* end() const { return slot.data() + slot.size(); }
    };
    struct Agent {
        // First what every frame updates (see Conn in the event loop).
        uint64_t frames = 0;       // good uplink frames, all types
        Reports reports;  // iterated with `if (!r.type) continue;`
        unsigned conn = 0;  // 0 while not connected
        std::string peer;
        WallTime since{};
        std::string gone_how;
        bool has_slots = false, has_base = false;
        SlotInfo slots;
        BaseInfo base;
        std::map<std::tuple<uint8_t, uint8_t, Mac>, Onu> onus;  // by slot, PON, ONU MAC
        unsigned sent = 0, returned = 0, changed = 0, lost = 0;
        unsigned connections = 0;  // that have named this agent
        // Report cycles, counted by their first frame (A001): every ONU the agent knows is
        // reported once between two of them, so one missing from a whole cycle is stale.
        unsigned cycle = 0;
        bool stale(const Onu& o) const { return o.cycle + 1 < cycle; }
    };
public:
    struct Connection {
        bool known = false;
        Mac mac{};
        Agent* agent = nullptr;  // agents_[mac] once known (map nodes never move)
        unsigned id = 0;
        unsigned bad = 0;  // bad frames before the first good one
        std::string peer;
        WallTime since{};
    };

private:
    Agent* agent_of(unsigned conn);
    void render_agent(std::string& out, const Mac& mac, const Agent& a, WallTime now, size_t& onu_lines) const;
    void render_fleet(std::string& out, WallTime now, size_t lines) const;

    std::map<unsigned, Connection*> conns_;
    std::map<unsigned, Connection> own_;  // the records of opened(conn, ...)
    std::map<Mac, Agent> agents_;
    bool dirty_ = true;
    bool fleet_ = false;
};

}  // namespace console
