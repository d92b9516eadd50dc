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

#include "sim/console/wire.h"
#include "sim/vold/model.h"

namespace console {

using VerifyClock = std::chrono::steady_clock;
using VerifyTime = VerifyClock::time_point;
using VerifySpan = std::chrono::milliseconds;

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

// Which reports a product code sends and how, as the agent's report schedule gives them.
struct Product {
    uint8_t device_type = 0;
    size_t slot_blocks = 0;    // slot blocks filled in 0xA001
    bool base_info = false;    // 0xA003 carries the system fields
    bool per_pon = false;      // 0xA004, 0xA005, 0xA009
    bool onus = false;         // 0xA002, 0xA006
    bool onu_names = false;    // the ONU names are read (else the MAC text is shown)
    bool chassis = false;      // every slot reported, not slot 1 alone
};
Product product_of(const std::string& product_code);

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

    // Estimated bound on the age of what the agent reports for this model: a poll pass and a
    // report cycle twice over, and a margin for a slow local reply.
    static VerifySpan default_window(const vold::model& m);

private:
    vold::model model_;
    Product product_;
    VerifySpan window_;
    int reboot_polls_;
};

}  // namespace console
