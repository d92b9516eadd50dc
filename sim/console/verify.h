// The report oracle of `mgmt_console --verify`: every frame an agent sends is checked against the
// virtual OLT's model of that appliance (identity, slot table, each ONU under its own slot and
// PON with its own MAC, number, code, state and name), following the changes the agent carries
// out for the console's control frames. A frame is wrong when a field matches no value the model
// held within the transition window. Fed by the console's event loop; one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "sim/console/decode.h"
#include "sim/console/expected.h"

namespace console {

class Verifier {
public:
    // `window` 0: each model's own estimate (ExpectedDevice::default_window).
    explicit Verifier(VerifySpan window = VerifySpan(0), int reboot_polls = 3)
        : window_(window), reboot_polls_(reboot_polls) {}

    // A model file, keyed by its device MAC; false with `error` when it cannot be read.
    bool add_model_file(const std::string& path, std::string& error);
    // Model files named by the last word of each line of `path` (a `virtual_olt --serve` list);
    // blank lines and lines whose first word begins with "#" are skipped. False when it names none.
    bool add_model_list(const std::string& path, std::string& error);
    void add_model(const vold::model& m);
    bool empty() const { return devices_.empty(); }

    // One uplink frame of connection `conn`: "" when right, else what is wrong, in one line
    // ("A002 slot=1 pon=2 onu_mac=...: expected ..., got ...").
    std::string uplink(unsigned conn, const Decoded& d, VerifyTime t);
    // A control frame that came back from the agent unchanged: the agent carries it out.
    void returned(unsigned conn, const uint8_t* frame, size_t length, VerifyTime t);
    // Bytes that are no whole frame (a resync, an incomplete end, a changed return): always
    // wrong. `what` says which.
    std::string broken(unsigned conn, const std::string& what);
    void closed(unsigned conn) { conns_.erase(conn); }

    uint64_t checked() const { return checked_; }
    uint64_t wrong() const { return wrong_; }
    // "verify checked=N wrong=M", then one "verify_agent MAC checked=N wrong=M" per device.
    std::string stats_lines() const;

    // The expected state of the device with this MAC (nullptr for none), for model changes that
    // the console learns of from elsewhere.
    ExpectedDevice* device(const Mac& mac);

private:
    struct Device {
        std::unique_ptr<ExpectedDevice> expect;
        uint64_t checked = 0, wrong = 0;
        unsigned conn = 0;  // the connection it last reported on
        // Slots shown filled on that connection: until then an all-zero block is a cache entry
        // that no slot reply has filled yet.
        std::array<bool, vold::kSlots> filled{};
    };

    Device* device_of(unsigned conn, const Mac& mac);
    std::string count(Device* d, std::string problems, const Decoded& frame);

    VerifySpan window_;
    int reboot_polls_;
    std::map<Mac, Device> devices_;  // in MAC order, for the statistics lines
    // Looked up at every frame: hashed, as trees of a thousand devices and connections cost a
    // cache miss at each of their levels.
    std::unordered_map<Mac, Device*, MacHash> by_mac_;
    std::unordered_map<unsigned, Device*> conns_;  // the device each connection reports for
    uint64_t checked_ = 0, wrong_ = 0;
};

}  // namespace console
