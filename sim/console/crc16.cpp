#include "sim/console/crc16.h"

namespace console {

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

uint16_t stored_crc(const uint8_t* frame, size_t length) {
    if (length < 2) return 0;
    return static_cast<uint16_t>(frame[length - 2] | (frame[length - 1] << 8));
}

bool frame_crc_ok(const uint8_t* frame, size_t length) {
    return length >= 3 && crc16(frame, length - 2) == stored_crc(frame, length);
}

void put_crc(uint8_t* frame, size_t length) {
    if (length < 2) return;
    uint16_t crc = crc16(frame, length - 2);
    frame[length - 2] = static_cast<uint8_t>(crc & 0xFF);
    frame[length - 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace console
