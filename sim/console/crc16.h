// The console's own CRC-16 of the cloud frames (MODBUS variant), written independently of the
// agent's so that each checks the other. Table-driven; pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace console {

constexpr uint16_t kCrc16Init = 0xFFFF;

uint16_t crc16(const uint8_t* data, size_t length);
// The CRC state `crc` carried on over more bytes (crc16 starts it at kCrc16Init).
uint16_t crc16_continue(uint16_t crc, const uint8_t* data, size_t length);

// One byte's step, for callers that need the state after every byte (the splitter's resync).
extern const std::array<uint16_t, 256> kCrc16Table;
inline uint16_t crc16_step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ byte) & 0xFF]);
}

// The state after each of `length` bytes from `crc` on, into out[0 .. length-1].
void crc16_states(uint16_t crc, const uint8_t* data, size_t length, uint16_t* out);

// The state carried over `zeros` zero bytes, in constant time: the CRC is linear, so with P(k)
// the state from 0 over the first k bytes of a stream, the CRC of bytes [i, j) is
// P(j) ^ Crc16Zeros(j - i)(P(i) ^ kCrc16Init), whatever came before i.
class Crc16Zeros {
public:
    explicit Crc16Zeros(size_t zeros);
    uint16_t operator()(uint16_t state) const { return static_cast<uint16_t>(lo_[state & 0xFF] ^ hi_[state >> 8]); }

private:
    std::array<uint16_t, 256> lo_{}, hi_{};
};

// A frame of `length` bytes carries the CRC of its first length-2 bytes in its last two, low byte
// first. Frames shorter than 3 bytes never check.
bool frame_crc_ok(const uint8_t* frame, size_t length);
uint16_t stored_crc(const uint8_t* frame, size_t length);
// Writes the CRC of the first length-2 bytes into the last two (low byte first).
void put_crc(uint8_t* frame, size_t length);

}  // namespace console
