// What one appliance's reports may show, kept from the virtual OLT's model: the values the model
// holds now and those it held lately, since the agent reports from a cache that its poll passes
// refresh. Changes come from the control frames the agent carried out (follow_control) and, for a
// model that changes by itself, from the change calls below. Used by the report oracle
// (verify.h) on the console's event loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "sim/console/schedule.h"
#include "sim/console/wire.h"
#include "sim/vold/model.h"

namespace console {

using VerifyClock = std::chrono::steady_clock;
using VerifyTime = VerifyClock::time_point;
using VerifySpan = std::chrono::milliseconds;

// The local time of t, "HH:MM:SS.mmm", as the console's lines show it.
std::string clock_text(VerifyTime t);

// One value as the model holds it over time. A report at time t may show any value the model
// held in [t - window, t]: a change is seen only after the agent's next poll and report.
template <class T>
class History {
public:
    explicit History(T v = T{}) : current_(std::move(v)) {}

    // The model takes value v at time t.
    void set(const T& v, VerifyTime t) {
        if (v == current_) return;
        past_.push_back({current_, since_, t});
        current_ = v;
        since_ = t;
    }
    // The model shows v from `from` to `to`, then its current value again (a reboot).
    void pulse(const T& v, VerifyTime from, VerifyTime to) { past_.push_back({v, from, to}); }

    template <class Pred>
    bool any(Pred pred, VerifyTime t, VerifySpan window) const {
        if (pred(current_)) return true;
        for (const Past& p : past_)
            if (pred(p.value) && p.from <= t && p.to + window >= t) return true;
        return false;
    }
    bool accepts(const T& v, VerifyTime t, VerifySpan window) const {
        return any([&](const T& x) { return x == v; }, t, window);
    }
    // Whether every value a report made between `from` and `to` may show satisfies pred: what
    // the agent is sure to hold then.
    template <class Pred>
    bool all(Pred pred, VerifyTime from, VerifyTime to, VerifySpan window) const {
        if (!pred(current_)) return false;
        for (const Past& p : past_)
            if (p.from <= to && p.to + window >= from && !pred(p.value)) return false;
        return true;
    }
    // No earlier value may be reported at t any more.
    bool settled(VerifyTime t, VerifySpan window) const {
        for (const Past& p : past_)
            if (p.to + window >= t) return false;
        return true;
    }
    const T& current() const { return current_; }
    // Values that no report after `t` can show any more are dropped.
    void forget(VerifyTime t, VerifySpan window) {
        std::erase_if(past_, [&](const Past& p) { return p.to + window < t; });
    }

private:
    struct Past {
        T value;
        VerifyTime from, to;
    };
    T current_;
    VerifyTime since_{};
    std::vector<Past> past_;
};

// The name text of an ONU report: its name, or its MAC in upper-case hex when the name is empty
// or not read.
std::string shown_onu_name(const Product& p, const std::string& name, const Mac& mac);

struct ExpectedOnu {
    uint8_t slot = 0, pon = 0;  // 1-based, as reported
    Mac mac{};
    History<bool> present{true};
    History<uint8_t> onu_no;
    History<std::string> code;   // "%04x"
    History<uint8_t> online;     // the reports' state flag: 1 online, 0 otherwise
    History<std::string> name;   // as the model holds it (not yet the shown text)
    std::string factory_name;
    // Its place in the PON's table: the daemon lists ONUs in the order they came (a newcomer
    // last), so a report walks them by ascending rank.
    History<uint32_t> rank;
    uint8_t listed = 1;  // times the model lists the MAC on this PON (each is reported)
    // Per stream (0xA002, 0xA006): the PON walk that last reported it, and how often.
    std::array<uint64_t, 2> walk{};
    std::array<uint8_t, 2> times{};
};

struct ExpectedSlot {
    History<uint8_t> status;
    History<std::string> code;  // "%04x"
    History<uint8_t> pons;
};

class ExpectedDevice {
public:
    // `window`: how long after a change the old value may still be reported; `reboot_polls`: the
    // virtual OLT's --reboot-polls (how many polls a rebooted card or ONU stays down).
    ExpectedDevice(const vold::model& m, VerifySpan window, int reboot_polls);

    const vold::model& model() const { return model_; }
    const Product& product() const { return product_; }
    Mac mac() const;
    VerifySpan window() const { return window_; }

    History<std::string> name, description, location;
    std::array<ExpectedSlot, vold::kSlots> slots;
    // By slot, PON (1-based) and ONU MAC. Hashed: a tree of a chassis' thousands of ONUs cost a
    // dozen cache misses at every ONU report.
    using OnuKey = std::tuple<uint8_t, uint8_t, Mac>;
    struct OnuKeyHash {
        size_t operator()(const OnuKey& k) const {
            uint64_t v = uint64_t{std::get<0>(k)} << 8 | std::get<1>(k);
            for (uint8_t b : std::get<2>(k)) v = v << 8 | b;
            return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 16);
        }
    };
    std::unordered_map<OnuKey, ExpectedOnu, OnuKeyHash> onus;

    ExpectedOnu* onu(uint8_t slot, uint8_t pon, const Mac& mac);
    // Every ONU the model has had on a PON (slot and PON 1-based), in the order of its table.
    const std::vector<ExpectedOnu*>& pon_onus(uint8_t slot, uint8_t pon) const {
        return by_pon_[static_cast<size_t>(slot - 1) * vold::kPons + (pon - 1u)];
    }
    // What a report is sure to carry when it walked between `from` and `to`: the ONU, listed by
    // a card that is up on a PON the agent fetches and walks; a PON of a walked slot.
    bool onu_sure(const ExpectedOnu& o, VerifyTime from, VerifyTime to) const;
    bool pon_sure(uint8_t slot, uint8_t pon, VerifyTime from, VerifyTime to) const;
    // A number for each walk of a PON by a report, for the ONUs' `walk` marks.
    uint64_t next_walk() { return ++walks_; }
    // "2/3" for each place in the model that has an ONU with this MAC, in slot and PON order.
    std::string places_of(const Mac& mac) const;

    // A control frame that the agent returned, so took with a good CRC: the change the agent
    // makes through the local daemon, if any, as the virtual OLT applies it.
    void follow_control(const uint8_t* frame, size_t length, VerifyTime t);

    // Changes of the model, at time t.
    void set_system(const std::string& new_name, const std::string& new_description,
                    const std::string& new_location, VerifyTime t);
    void card_status(uint8_t slot, uint8_t status, VerifyTime t);
    // A card pulled (status 0, code 0, no PONs) or put in: its whole slot block changes.
    void card_change(uint8_t slot, uint8_t status, uint16_t code, uint8_t pons, VerifyTime t);
    void card_reboot(uint8_t slot, VerifyTime t);
    // Online, or not (offline, dying, rejected: all report state 0).
    void onu_state(ExpectedOnu& o, bool online, VerifyTime t);
    void onu_reboot(ExpectedOnu& o, VerifyTime t);
    void onu_rename(ExpectedOnu& o, const std::string& new_name, VerifyTime t);
    // An ONU appears on a PON (slot and PON 1-based), or is gone from it.
    ExpectedOnu& onu_join(uint8_t slot, uint8_t pon, const vold::onu& o, VerifyTime t);
    void onu_leave(ExpectedOnu& o, VerifyTime t);

    // How long after a change the old value may still be reported (schedule.h).
    static VerifySpan default_window(const vold::model& m);

private:
    ExpectedOnu& add_onu(uint8_t slot, uint8_t pon, const vold::onu& o, bool present);

    vold::model model_;
    Product product_;
    VerifySpan window_;
    int reboot_polls_;
    std::array<std::vector<ExpectedOnu*>, vold::kSlots * vold::kPons> by_pon_;
    uint32_t next_rank_ = 0;
    uint64_t walks_ = 0;
};

}  // namespace console
