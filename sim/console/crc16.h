// The console's own CRC-16 of the cloud frames (MODBUS variant), written independently of the
// agent's so that each checks the other. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace console {

uint16_t crc16(const uint8_t* data, size_t length);

// A frame of `length` bytes carries the CRC of its first length-2 bytes in its last two, low byte
// first. Frames shorter than 3 bytes never check.
bool frame_crc_ok(const uint8_t* frame, size_t length);
uint16_t stored_crc(const uint8_t* frame, size_t length);
// Writes the CRC of the first length-2 bytes into the last two (low byte first).
void put_crc(uint8_t* frame, size_t length);

}  // namespace console
