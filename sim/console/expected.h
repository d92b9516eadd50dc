// What one appliance's reports may show, kept from the virtual OLT's model: the values the model
// holds now and those it held lately, since the agent reports from a cache that its poll passes
// refresh. Changes come from the control frames the agent carried out (follow_control) and, for a
// model that changes by itself, from the change calls below. Used by the report oracle
// (verify.h) on the console's event loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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

// An ONU code as the reports carry it, "%04x", and back (-1 for a text that no code gives).
std::string code_text(uint16_t code);
int code_value(const std::string& text);

// The name text of an ONU report: its name, or its MAC in upper-case hex when the name is empty
// or not read.
std::string shown_onu_name(const Product& p, const std::string& name, const Mac& mac);
// Whether a report that carries `got` shows that name (as shown_onu_name, without making it).
bool shows_onu_name(const Product& p, const std::string& name, const Mac& mac, const std::string& got);

// A History seen through the value alone, when nothing changed: what the callers read of either.
template <class T>
class HistoryView {
public:
    HistoryView(const T& now, const History<T>* past) : now_(now), past_(past) {}
    template <class Pred>
    bool any(Pred pred, VerifyTime t, VerifySpan window) const { return past_ ? past_->any(pred, t, window) : pred(now_); }
    bool accepts(const T& v, VerifyTime t, VerifySpan window) const { return past_ ? past_->accepts(v, t, window) : now_ == v; }
    template <class Pred>
    bool all(Pred pred, VerifyTime from, VerifyTime to, VerifySpan window) const {
        return past_ ? past_->all(pred, from, to, window) : pred(now_);
    }
    bool settled(VerifyTime t, VerifySpan window) const { return !past_ || past_->settled(t, window); }
    const T& current() const { return now_; }

private:
    const T& now_;
    const History<T>* past_;
};

// An ONU's fields over time, kept from its first change on: most ONUs of a network never change,
// and a chassis has thousands.
struct OnuPast {
    History<bool> present;
    History<uint8_t> onu_no;
    History<uint16_t> code;
    History<uint8_t> online;     // the reports' state flag: 1 online, 0 otherwise
    History<std::string> name;   // as the model holds it (not yet the shown text)
    History<uint32_t> rank;
    std::string factory_name;
};

// One ONU of the model, read at every report of it: the values the model holds now beside each
// other, their history apart (OnuPast) once one changes. Changed through ExpectedDevice only.
class ExpectedOnu {
public:
    HistoryView<bool> present() const { return {present_, past_ ? &past_->present : nullptr}; }
    HistoryView<uint8_t> onu_no() const { return {onu_no_, past_ ? &past_->onu_no : nullptr}; }
    HistoryView<uint16_t> code() const { return {code_, past_ ? &past_->code : nullptr}; }
    HistoryView<uint8_t> online() const { return {online_, past_ ? &past_->online : nullptr}; }
    HistoryView<std::string> name() const { return {name_, past_ ? &past_->name : nullptr}; }
    // Its place in the PON's table: the daemon lists ONUs in the order they came (a newcomer
    // last), so a report walks them by ascending rank.
    HistoryView<uint32_t> rank() const { return {rank_, past_ ? &past_->rank : nullptr}; }
    const std::string& factory_name() const { return past_ ? past_->factory_name : name_; }

    Mac mac{};
    uint8_t slot = 0, pon = 0;  // 1-based, as reported
    uint8_t listed = 1;         // times the model lists the MAC on this PON (each is reported)
    // Per stream (0xA002, 0xA006): the PON walk that last reported it, and how often.
    std::array<uint8_t, 2> times{};
    std::array<uint32_t, 2> walk{};

private:
    friend class ExpectedDevice;
    // The history, begun from the values now (the first change comes next).
    OnuPast& past();
    // The values now, from the history after a change.
    void settle();

    bool present_ = true;
    uint8_t onu_no_ = 0;
    uint8_t online_ = 0;
    uint16_t code_ = 0;
    uint32_t rank_ = 0;
    std::string name_;
    std::unique_ptr<OnuPast> past_;
};

struct ExpectedSlot {
    History<uint8_t> status;
    History<uint8_t> pons;      // beside the status: both are read at every ONU report
    History<std::string> code;  // "%04x"
};

class ExpectedDevice {
    // One PON's table: its records in table order.
    struct PonTable {
        std::vector<ExpectedOnu*> onus;
        uint32_t next = 0;  // the position after the one found last
    };

    // First what every frame reads: the record is kilobytes (the model), and an ONU report's
    // search of its PON's table missed the cache on a line of its own at the end.
    Mac mac_;
    Product product_;
    VerifySpan window_;
    uint32_t walks_ = 0;
    // Those of the PONs the reports walk, of a product that sends ONU reports: no other keeps
    // ONU records, since nothing reads them.
    std::vector<PonTable> pons_;
    const PonTable* last_ = nullptr;  // the table of the ONU found last

public:
    // `window`: how long after a change the old value may still be reported; `reboot_polls`: the
    // virtual OLT's --reboot-polls (how many polls a rebooted card or ONU stays down).
    // `text`: the model's own text, if known, kept instead of its ONU lists (a chassis' text is
    // a few kilobytes, its parsed ONUs a few hundred) until the first event needs them.
    ExpectedDevice(const vold::model& m, VerifySpan window, int reboot_polls, std::string text = {});

    // The model's identity, slots and system fields, as read (its ONUs may be left out).
    const vold::model& model() const { return model_; }
    // The device's network: the whole model as the network's events left it (the console
    // applies them here, event_report.cpp), its ONUs read again from the text at the first.
    vold::model& network();
    const Product& product() const { return product_; }
    const Mac& mac() const { return mac_; }
    VerifySpan window() const { return window_; }

    History<std::string> name, description, location;
    std::array<ExpectedSlot, vold::kSlots> slots;
    // The ONU record with this MAC on that PON (slot and PON 1-based), or nullptr. A report walks
    // a PON in table order, so the record after the one found last on the PON is tried first,
    // then the PON's own: no search of the device's thousands of ONUs.
    ExpectedOnu* onu(uint8_t slot, uint8_t pon, const Mac& mac);
    // Every ONU the model has had on a PON (slot and PON 1-based), in the order of its table.
    const std::vector<ExpectedOnu*>& pon_onus(uint8_t slot, uint8_t pon) const;
    // What a report is sure to carry when it walked between `from` and `to`: the ONU, listed by
    // a card that is up on a PON the agent fetches and walks; a PON of a walked slot.
    bool onu_sure(const ExpectedOnu& o, VerifyTime from, VerifyTime to) const;
    bool pon_sure(uint8_t slot, uint8_t pon, VerifyTime from, VerifyTime to) const;
    // A number for each walk of a PON by a report, for the ONUs' `walk` marks (0 is none).
    uint32_t next_walk() { return ++walks_ ? walks_ : ++walks_; }
    // Where the next ONU report of the walk in progress reads (its PON's table, its place there,
    // its record and its card), for the caller to ask for ahead: only ever prefetched.
    std::array<const void*, 4> next_reads() const;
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
    // An ONU appears on a PON (slot and PON 1-based; nullptr where no record is kept), or is
    // gone from it.
    ExpectedOnu* onu_join(uint8_t slot, uint8_t pon, const vold::onu& o, VerifyTime t);
    void onu_leave(ExpectedOnu& o, VerifyTime t);

    // How long after a change the old value may still be reported (schedule.h).
    static VerifySpan default_window(const vold::model& m);

private:
    ExpectedOnu* add_onu(uint8_t slot, uint8_t pon, const vold::onu& o, bool present);
    static size_t pon_index(uint8_t slot, uint8_t pon) { return static_cast<size_t>(slot - 1) * vold::kPons + (pon - 1u); }

    vold::model model_;
    int reboot_polls_;
    std::deque<ExpectedOnu> records_;  // every ONU the model has had; never moved
    std::string text_;  // the model's text while its ONUs are not in model_
    uint32_t next_rank_ = 0;
};

}  // namespace console
