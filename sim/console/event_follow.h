// Follows the virtual OLT's event log (sim/vold/README.md) and matches each event to the first
// report that shows it to the server: an ONU's state flag in 0xA002 or 0xA006, a new ONU's first
// frame, a new name, an ONU missing from a whole cycle's ONU reports, every ONU of a cut PON down
// (and up again after its restore), a slot's card status in 0xA001. What an event can show is
// decided from the network as the model and the events before it make it (event_truth.cpp), or,
// for a device without a model, from the reports so far. An event that a later one undid before
// a report showed it is overtaken, and so is the one that undid it when the reports never
// changed. Gives per kind the count, latency p50, p95 and max, the events no report can show, and
// those never shown. Times are wall clock seconds (the log's and the frames' arrival). Owned by
// the console's one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/console/decode.h"
#include "sim/vold/events.h"
#include "sim/vold/model.h"

namespace console {

// The frame that showed an event: its type ("A001", "A002", "A006", or "cycle" for a whole cycle
// without the ONU), the slot and PON it names (0 where it names none) and its ONU.
struct ShownBy {
    const char* type = "";
    uint8_t slot = 0, pon = 0;
    Mac onu{};
    bool has_onu = false;
};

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
    ShownBy by_frame;     // and where, for a cut or restore the ONU shown last
    std::string why;      // why it is not visible, or was never shown
    bool overtaken = false;  // never shown: undone by a later event, or undoing an earlier one, before a report showed it
    // What a report shows once it shows the event: an ONU's state flag (cut and restore: each
    // waiting ONU's), a slot's status (kAnyFailed: any but empty and up), 1 for an ONU that is
    // there (join) and 0 for one gone (leave); and what it showed before. A rename shows its name.
    static constexpr int kAnyFailed = 1000;
    int want = -1, before = -1;
    std::set<Mac> waiting;    // cut and restore: ONUs not yet shown down (up) or overtaken
    size_t shown_onus = 0;    // cut and restore: of them, shown
    uint64_t other = 0;       // overtaken: the event that undid it, or that it undid
    bool undoing = false;     // the latter

    bool about_onu() const { return e.kind <= vold::event_kind::onu_rename; }
    bool about_pon() const { return e.kind == vold::event_kind::pon_cut || e.kind == vold::event_kind::pon_restore; }
    bool about_card() const { return e.kind >= vold::event_kind::card_fail; }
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
        unsigned conn = 0;  // the connection's number: a slot block all zero is unfilled on a new one
    };

    // An event as the log gives it; `before` and `after`: the device's network just before and
    // after it, when a model of the device is known.
    void add(FollowedEvent e, const vold::model* before = nullptr, const vold::model* after = nullptr);
    // Every uplink frame, received at `now`; 0xA001, 0xA002 and 0xA006 with their bodies.
    void frame(const Decoded& d, double now, Hint& hint);
    void frame(const Decoded& d, double now) {
        Hint hint;
        frame(d, now, hint);
    }
    // Asks for what the device's next ONU report touches (see LiveView::prefetch), from the
    // hint alone: the device's record may not be in the cache either.
    static void prefetch(const Hint& hint) {
        if (hint.device) {
            // Its first two lines hold what an ONU report reads (see Device).
            __builtin_prefetch(hint.device);
            __builtin_prefetch(reinterpret_cast<const char*>(hint.device) + 64);
        }
        __builtin_prefetch(hint.next[0]);
        __builtin_prefetch(hint.next[1]);
    }
    // Once the frame is decoded: asks for the index slot of its ONU, which a report that is not
    // the one expected next (a device's first cycle: every ONU new) reads.
    static void prefetch(const Hint& hint, const Decoded& d);
    // The end of the run: what is still pending was never shown.
    void finish();
    // The events shown, or found to be no report's, since the last call (positions in events()),
    // so that each can be said as it happens.
    std::vector<size_t> take_decided() { return std::exchange(decided_, {}); }

    // One row per kind that occurred, in the order of the kinds, then "all".
    std::vector<KindFigures> figures() const;
    // All kinds together, per device that had events.
    std::map<Mac, KindFigures> figures_by_device() const;
    const std::vector<FollowedEvent>& events() const { return events_; }

private:
    struct OnuSeen {
        uint8_t slot = 0, pon = 0, flag = 0;
        bool reported = false;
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
        // Whether `mac` is the entry that `stream` expects next, whose line the hint asked for.
        bool expects(const Mac& mac, Stream stream) const {
            return next_[stream] < entries_.size() && entries_[next_[stream]].mac == mac;
        }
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
        // First what every ONU report reads, in the two lines that the hint asks for.
        Mac mac{};
        unsigned conn = 0;                 // the connection of its latest frame
        OnuTable onus;                     // at every ONU report
        std::vector<size_t> pending;
        uint64_t cycle = 0;          // 0xA001 frames seen: one per report cycle
        bool onu_steps_over = true;  // the current cycle's ONU reports have ended
        bool typed = false;
        uint8_t device_type = 0;
        std::array<int, 8> slot_status{-1, -1, -1, -1, -1, -1, -1, -1};
        std::array<bool, 8> filled{};      // slots shown filled on it
        double cycle_at = 0;         // when the current one began
        // Without a model: what the events so far make of an ONU's flag (-1 gone) and a slot's
        // status, ahead of the reports: whether the next event changes what a report shows.
        std::map<Mac, int> implied_flag;
        std::map<int, int> implied_status;
        std::map<std::pair<int, int>, std::set<Mac>> cut_took;  // by the last cut of each PON
    };

private:
    // What a report shows of: an ONU's state flag, whether it is there, its name; a slot's status.
    enum class Aspect { flag, presence, name, status };
    // What the event can show and what it waits for (event_truth.cpp): from the network the
    // models give, or from the device's reports so far.
    void judge_by_network(Device& dev, FollowedEvent& f, const vold::model& before, const vold::model& after);
    void judge_by_reports(Device& dev, FollowedEvent& f);
    // The device type is known (its first 0xA001): what no report of it can show.
    void typed(Device& dev, uint8_t device_type);
    static bool concerns(const FollowedEvent& f, Aspect a, const Mac& onu, int slot);
    static bool shows(const FollowedEvent& f, Aspect a, int value, const std::string& name);

    void onu_frame(Device& dev, const Mac& onu, OnuTable::Stream stream, uint8_t slot, uint8_t pon, uint8_t flag,
                   const std::string& name, double now);
    void slot_frame(Device& dev, const SlotInfo& s, double now);
    void onu_steps_end(Device& dev, double now);
    // A report at `now` shows `value` (or `name`) of one aspect: the latest pending event up to
    // `upto` that it shows is shown, unless the reports showed that already (`wire`, -1 when
    // they never showed it): then it and those before it undid each other; earlier ones were
    // undone before a report showed them.
    void seen(Device& dev, Aspect a, const Mac& onu, int slot, int value, const std::string& name, int wire,
              double upto, double now, const ShownBy& by);
    // One pending event, for one ONU of it (cut and restore), shown at `now` or overtaken.
    void resolve(Device& dev, size_t index, const Mac& onu, bool shown, double now, const ShownBy& by, uint64_t other,
                 bool undid);
    void prune(Device& dev);
    static bool card_up(const Device& dev, int slot);

    std::vector<FollowedEvent> events_;
    std::unordered_map<Mac, Device, MacHash> devices_;  // never erased: a hint's device stays valid
    std::vector<size_t> decided_;  // shown or not visible since the last take_decided()
};

}  // namespace console
