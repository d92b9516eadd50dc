// The virtual OLT's answer logic: turns one request datagram into its reply bytes from the model,
// applies the set requests to the model, and describes each request in one log line. Knows no
// sockets (endpoint.cpp and replies.cpp own them), so tests drive it directly. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/vold/events.h"
#include "sim/vold/model.h"

namespace vold {

// Request types the daemon answers from the model.
enum request_type : uint16_t {
    req_olt_info = 0,
    req_onu_table = 1,
    req_set_olt = 28,
    req_sys_info = 46,
    req_set_onu_by_mac = 82,
    req_set_sys_property = 83,
};

// Actions of a card or ONU set request.
enum action : uint8_t { act_rename = 0, act_reboot = 1, act_enable = 2, act_disable = 3, act_factory = 4 };

constexpr uint16_t ret_ok = 0;
constexpr uint16_t ret_not_supported = 1;

class olt {
public:
    // `reboot_polls`: how many polls a rebooted ONU or card stays down.
    // `dying_polls`: how many ONU tables show a dying gasp before the ONU shows offline.
    explicit olt(model m, int reboot_polls = 3, int dying_polls = 1)
        : model_(std::move(m)), reboot_polls_(reboot_polls), dying_polls_(dying_polls) {}

    // The reply to one request datagram; `log` gets the request's description (no newline).
    std::vector<uint8_t> answer(const uint8_t* req, size_t n, std::string& log);

    const model& state() const { return model_; }

    // A network event (sim/vold/events.h): applied whole, or refused with the reason in `why` and
    // the model unchanged.
    bool apply(const event& e, std::string& why) { return apply_event(model_, e, dying_polls_, why); }

private:
    void sys_info(std::vector<uint8_t>& payload) const;
    void olt_info(uint8_t slot, std::vector<uint8_t>& payload);
    uint16_t onu_table(uint8_t slot, uint8_t pon, std::vector<uint8_t>& payload, std::string& log);
    uint16_t set_sys_property(const uint8_t* p, size_t n, std::string& log);
    uint16_t set_olt(uint8_t slot, const uint8_t* p, size_t n, std::string& log);
    uint16_t set_onu(uint8_t slot, const uint8_t* p, size_t n, std::string& log);

    model model_;
    int reboot_polls_;
    int dying_polls_;
};

}  // namespace vold
