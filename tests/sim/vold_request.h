// A request datagram as the agent sends it (102401 bytes, header little-endian), for the virtual
// OLT's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vold_test {

inline std::vector<uint8_t> request(uint8_t slot, uint16_t type, const std::vector<uint8_t>& payload = {},
                                    uint16_t tag = 0) {
    std::vector<uint8_t> r(102401, 0);
    r[0] = slot;
    r[1] = static_cast<uint8_t>(type);
    r[2] = static_cast<uint8_t>(type >> 8);
    r[3] = static_cast<uint8_t>(tag);
    r[4] = static_cast<uint8_t>(tag >> 8);
    r[5] = static_cast<uint8_t>(payload.size());
    r[6] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), r.begin() + 7);
    return r;
}

}  // namespace vold_test
