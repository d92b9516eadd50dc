// Follows the virtual OLT's event log (sim/vold/README.md) and matches each event to the first
// report that shows it to the server: an ONU's state flag in 0xA002 or 0xA006, a new ONU's first
// frame, a new name, an ONU missing from a whole cycle's ONU reports, every ONU of a cut PON down
// (and up again after its restore), a slot's card status in 0xA001. Gives per kind the count,
// latency p50, p95 and max, the events no report can show, and those never shown. Times are wall
// clock seconds (the log's and the frames' arrival). Owned by the console's one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/console/decode.h"
#include "sim/vold/events.h"

namespace console {

struct FollowedEvent {
    enum class State { pending, shown, not_visible, never };
    uint64_t seq = 0;
    double at = 0;  // when the virtual OLT applied it
    Mac device{};
    vold::event e;
    std::string text;  // the event as logged
    State state = State::pending;
    double shown_at = 0;
    const char* by = "";  // the report that showed it
    std::string why;      // why it is not visible, or was never shown
    bool overtaken = false;  // never shown: a later event undid it before a report could show it
    // Matching state.
    uint64_t armed_cycle = 0;  // leave: the cycle that must go by without the ONU (0: none yet)
    std::set<Mac> waiting;     // cut and restore: ONUs not yet shown down (up)
};

// Reads one line of the event log; false when it is not one.
bool parse_event_log_line(const std::string& line, FollowedEvent& out);

struct KindFigures {
    std::string kind;  // "onu offline", ... or "all"
    size_t count = 0, shown = 0, not_visible = 0, never = 0, pending = 0;
    size_t overtaken = 0;  // of the never shown: undone by a later event before the agent could see it
    double p50 = 0, p95 = 0, max = 0;  // seconds, over the shown ones
};

class EventFollower {
public:
    struct Device;  // what the follower knows of one reporting device

    // A connection's memory of its device: the device's record, which spares the search while
    // the connection reports the same device, and the addresses of the ONU records each stream
    // (A002, A006) expects next, which are only ever prefetched (a stale one costs nothing).
    struct Hint {
        Device* device = nullptr;
        const void* next[2] = {nullptr, nullptr};
    };

    void add(FollowedEvent e);
    // Every uplink frame, received at `now`; 0xA001, 0xA002 and 0xA006 with their bodies.
    void frame(const Decoded& d, double now, Hint& hint);
    void frame(const Decoded& d, double now) {
        Hint hint;
        frame(d, now, hint);
    }
    // Asks for what the device's next ONU report touches (see LiveView::prefetch), from the
    // hint alone: the device's record may not be in the cache either.
    static void prefetch(const Hint& hint) {
        __builtin_prefetch(hint.device);
        __builtin_prefetch(hint.next[0]);
        __builtin_prefetch(hint.next[1]);
    }
    // Once the frame is decoded: asks for the index slot of its ONU, which a report that is not
    // the one expected next (a device's first cycle: every ONU new) reads.
    static void prefetch(const Hint& hint, const Decoded& d);
    // The end of the run: what is still pending was never shown.
    void finish();

    // One row per kind that occurred, in the order of the kinds, then "all".
    std::vector<KindFigures> figures() const;
    // All kinds together, per device that had events.
    std::map<Mac, KindFigures> figures_by_device() const;
    const std::vector<FollowedEvent>& events() const { return events_; }

private:
    struct OnuSeen {
        uint8_t slot = 0, pon = 0, flag = 0;
        std::string name;
        uint64_t cycle = 0;  // the cycle it was last reported in
    };
    // A device's ONUs as its reports left them. Every cycle the reports walk the ONUs in the same
    // order, so the record after the one a stream (A002 or A006) touched last is tried first.
    // Otherwise an open-addressed index of positions finds it: with a thousand devices a node
    // per ONU missed the cache at almost every frame, and a device's first cycle, all new ONUs,
    // rehashed by walking the nodes.
    class OnuTable {
    public:
        struct Entry {
            Mac mac;
            OnuSeen seen;
        };
        enum Stream { kA002, kA006 };
        OnuSeen& at(const Mac& mac, Stream stream);  // added when new
        const OnuSeen* find(const Mac& mac) const;
        std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
        std::vector<Entry>::const_iterator end() const { return entries_.end(); }
        void prefetch_slot(const Mac& mac) const {
            if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(hash(mac) >> shift_)]);
        }
        // Where the entry that `stream` expects next lies (past the end when none is).
        const void* expected(Stream stream) const { return entries_.data() + next_[stream]; }

    private:
        // The slot of `mac` in slots_: the one that holds it, or the empty one where it goes.
        size_t slot_of(const Mac& mac) const;
        static uint64_t hash(const Mac& mac);
        static constexpr uint64_t kTopHalf = ~0xFFFFFFFFull;
        void grow();

        std::vector<Entry> entries_;   // in the order first reported
        // 0 for empty, else the hash's top half above the entry's position + 1: a probe reads an
        // entry only when the halves match, and growing moves slots without reading entries.
        // A power of two, at most half full.
        std::vector<uint64_t> slots_;
        unsigned shift_ = 64;          // 64 - log2(slots): a hash's top bits pick the first slot
        std::array<uint32_t, 2> next_{};  // per stream: the entry expected next
    };

public:
    struct Device {
        Mac mac{};
        bool typed = false;
        uint8_t device_type = 0;
        std::array<int, 8> slot_status{-1, -1, -1, -1, -1, -1, -1, -1};
        uint64_t cycle = 0;          // 0xA001 frames seen: one per report cycle
        bool onu_steps_over = true;  // the current cycle's ONU reports have ended
        OnuTable onus;               // at every ONU report
        // What the events so far make of an ONU's flag (-1 gone) and a slot's status, ahead of
        // the reports: whether the next event changes what a report shows.
        std::map<Mac, int> implied_flag;
        std::map<int, int> implied_status;
        std::map<std::pair<int, int>, std::set<Mac>> cut_took;  // by the last cut of each PON
        std::vector<size_t> pending;
    };

private:
    void onu_frame(Device& dev, const Mac& onu, OnuTable::Stream stream, uint8_t slot, uint8_t pon, uint8_t flag,
                   const std::string& name, double now);
    void slot_frame(Device& dev, const SlotInfo& s, double now);
    void onu_steps_end(Device& dev, double now);
    void shown(Device& dev, size_t index, double now, const char* by);
    void prune(Device& dev);
    static bool card_up(const Device& dev, int slot);

    std::vector<FollowedEvent> events_;
    std::unordered_map<Mac, Device, MacHash> devices_;  // never erased: a hint's device stays valid
};

}  // namespace console
