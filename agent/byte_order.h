// The agent's only byte-order helpers. The local command channel and the frame CRC are
// little-endian; the uplink message type and the extra value of 0xA003 are big-endian. Wire
// fields are always stored and read through these, never through a cast pointer.
#pragma once

#include <cstdint>

inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t* p) {
    return get_le16(p) | static_cast<uint32_t>(get_le16(p + 2)) << 16;
}

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
