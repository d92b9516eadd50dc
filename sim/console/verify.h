// The report oracle of `mgmt_console --verify`: every frame an agent sends is checked against the
// virtual OLT's model of that appliance (identity, slot table, each ONU under its own slot and
// PON with its own MAC, number, code, state and name), following the changes the agent carries
// out for the console's control frames. A frame is wrong when a field matches no value the model
// held within the transition window. Each connection's stream is held against the schedule
// (cycle_check.h) and its control frames' returns counted (echo_check.h): what should have come
// and did not is missing, and counts among the wrong. Fed by the console's event loop; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/console/cycle_check.h"
#include "sim/console/decode.h"
#include "sim/console/echo_check.h"
#include "sim/console/expected.h"

namespace console {

class Verifier {
public:
    // `window` 0: each model's own estimate (ExpectedDevice::default_window); `return_bound`: how
    // long a control frame that the agent was free to take may take to come back.
    explicit Verifier(VerifySpan window = VerifySpan(0), int reboot_polls = 3, VerifySpan return_bound = VerifySpan(2000))
        : window_(window), reboot_polls_(reboot_polls), return_bound_(return_bound) {}

    // The daemon orders each ONU table as it likes (`virtual_olt --junk onu-order`): the order of a
    // PON's ONUs in a walk is not checked, their presence and count still are.
    void set_any_order(bool any) { any_order_ = any; }

    // A model file, keyed by its device MAC; false with `error` when it cannot be read.
    bool add_model_file(const std::string& path, std::string& error);
    // Model files named by the last word of each line of `path` (a `virtual_olt --serve` list);
    // blank lines and lines whose first word begins with "#" are skipped. False when it names none.
    bool add_model_list(const std::string& path, std::string& error);
    // `text`, when given, is the model's text, which the device keeps in place of its ONUs
    // until the network's events need them (ExpectedDevice::network).
    void add_model(const vold::model& m, std::string text = {});
    bool empty() const { return devices_.empty(); }

    struct Link;
    // A connection's memory of its record here, which spares the searches while the connection
    // reports the same device; valid until closed(conn).
    struct Hint {
        unsigned conn = 0;
        Link* link = nullptr;
        // What the connection's next frame is likely to read here: its records and the ONU its
        // walk reaches next. A thousand devices' records are not in the cache, so they are asked
        // for while the frame's bytes are read; only ever prefetched (a stale one costs nothing).
        std::array<const void*, 8> next{};
    };
    static void prefetch(const Hint& hint) {
        // The lines of each that a frame reads (the link, the device's counts, the head of its
        // expected state, the stream's check, then the walk's table, place, ONU and card): a line
        // asked for and not read takes a miss the frame's own lines wait behind.
        static constexpr std::array<int, 8> kLines{1, 1, 2, 3, 1, 1, 2, 2};
        for (size_t i = 0; i < hint.next.size(); ++i) {
            if (!hint.next[i]) continue;
            for (int line = 0; line < kLines[i]; ++line)
                __builtin_prefetch(static_cast<const char*>(hint.next[i]) + 64 * line);
        }
    }

    // One uplink frame of connection `conn`: "" when right, else what is wrong, in one line
    // ("A002 slot=1 pon=2 onu_mac=...: expected ..., got ..."). What the frame shows missing
    // before it waits in missing_lines().
    std::string uplink(Hint& hint, const Decoded& d, VerifyTime t);
    std::string uplink(unsigned conn, const Decoded& d, VerifyTime t) {
        Hint hint{conn};
        return uplink(hint, d, t);
    }
    // A control frame written to the agent (`whole`: in one write of its own), the console's
    // number `id`.
    void sent(unsigned conn, uint64_t id, std::span<const uint8_t> frame, bool whole, VerifyTime t);
    // A control frame that came back from the agent unchanged: the agent carries it out. "" or
    // why its return is wrong.
    std::string returned(unsigned conn, uint64_t id, const uint8_t* frame, size_t length, VerifyTime t);
    // Frame `id` is past the console's --return-ms / no longer waited for: "" or the line that
    // names it missing.
    std::string overdue(unsigned conn, uint64_t id, VerifyTime t) { return echo_missing(conn, id, t, &EchoCheck::overdue); }
    std::string forgotten(unsigned conn, uint64_t id, VerifyTime t) { return echo_missing(conn, id, t, &EchoCheck::forgotten); }
    // Bytes that are no whole frame (a resync, an incomplete end, a changed return): always
    // wrong. `what` says which.
    std::string broken(unsigned conn, const std::string& what);
    void closed(unsigned conn) {
        links_.erase(conn);
        echoes_.erase(conn);
    }
    // The "missing ..." lines found since the last call.
    std::vector<std::string> missing_lines() { return std::exchange(lines_, {}); }

    // Frames checked, those found wrong, and of these the ones missing (each frame that should
    // have come counts as one checked and wrong); report cycles judged whole.
    uint64_t checked() const { return checked_; }
    uint64_t wrong() const { return wrong_; }
    uint64_t missing() const { return missing_; }
    uint64_t cycles() const { return cycles_; }
    // "verify checked=N wrong=M missing=K cycles=C", the line the console ends with.
    std::string summary() const;
    // The summary, then one "verify_agent MAC checked=N wrong=M missing=K" per device.
    void stats_lines(std::string& out) const;  // appended to `out`
    std::string stats_lines() const {
        std::string out;
        stats_lines(out);
        return out;
    }

    // The expected state of the device with this MAC (nullptr for none), for model changes that
    // the console learns of from elsewhere.
    ExpectedDevice* device(const Mac& mac);

private:
    struct Device {
        std::unique_ptr<ExpectedDevice> expect;
        uint64_t checked = 0, wrong = 0, missing = 0;
    };

public:
    // A connection and the device it reports for.
    struct Link {
        Mac mac{};  // the device's
        Device* device = nullptr;
        std::unique_ptr<CycleCheck> stream;
        // Slots shown filled on it: until then, and while the agent may still be in its first
        // poll pass, an all-zero block is a cache entry that no slot reply has filled yet.
        std::array<bool, vold::kSlots> filled{};
    };

private:
    Link* link_of(Hint& hint, const Mac& mac, VerifyTime t);
    std::string count(Device* d, std::string problems, const Decoded& frame);
    void count_missing(Device* d, uint64_t frames);
    std::string echo_missing(unsigned conn, uint64_t id, VerifyTime t, std::string (EchoCheck::*ask)(uint64_t, VerifyTime));

    VerifySpan window_;
    int reboot_polls_;
    VerifySpan return_bound_;
    bool any_order_ = false;
    std::map<Mac, Device> devices_;  // in MAC order, for the statistics lines
    // Looked up at a connection's first frame, and when its device changes.
    std::unordered_map<Mac, Device*, MacHash> by_mac_;
    std::unordered_map<unsigned, Link> links_;        // by connection; a Hint points into it
    std::unordered_map<unsigned, EchoCheck> echoes_;  // by connection
    std::vector<std::string> lines_;
    uint64_t checked_ = 0, wrong_ = 0, missing_ = 0, cycles_ = 0;
};

}  // namespace console
