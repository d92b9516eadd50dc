#include "sim/console/crc16.h"

namespace console {

namespace {

constexpr uint16_t kPoly = 0xA001;  // 0x8005 bit-reversed: the register shifts right

// kTables[0] is the byte table; kTables[k][b] is byte b followed by k zero bytes, so that eight
// bytes are taken in one step with no chain from one byte to the next.
constexpr std::array<std::array<uint16_t, 256>, 8> make_tables() {
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ kPoly) : static_cast<uint16_t>(crc >> 1);
        t[0][b] = crc;
    }
    for (size_t k = 1; k < t.size(); ++k)
        for (unsigned b = 0; b < 256; ++b) t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    return t;
}

constexpr auto kTables = make_tables();

}  // namespace

const std::array<uint16_t, 256> kCrc16Table = kTables[0];

uint16_t crc16_continue(uint16_t crc, const uint8_t* data, size_t length) {
    const auto& t = kTables;
    for (; length >= 8; data += 8, length -= 8) {
        const uint16_t x = static_cast<uint16_t>(crc ^ (data[0] | data[1] << 8));
        crc = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
                                    t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
    }
    for (; length > 0; ++data, --length) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *data) & 0xFF]);
    return crc;
}

void crc16_states(uint16_t crc, const uint8_t* data, size_t length, uint16_t* out) {
    // Four bytes a step on the chain; the states inside the step hang off it, in parallel.
    const auto& t = kTables;
    for (; length >= 4; data += 4, length -= 4, out += 4) {
        const uint16_t x = static_cast<uint16_t>(crc ^ (data[0] | data[1] << 8));
        out[0] = static_cast<uint16_t>((crc >> 8) ^ t[0][x & 0xFF]);
        out[1] = static_cast<uint16_t>(t[1][x & 0xFF] ^ t[0][x >> 8]);
        out[2] = static_cast<uint16_t>(t[2][x & 0xFF] ^ t[1][x >> 8] ^ t[0][data[2]]);
        crc = out[3] = static_cast<uint16_t>(t[3][x & 0xFF] ^ t[2][x >> 8] ^ t[1][data[2]] ^ t[0][data[3]]);
    }
    for (; length > 0; ++data, --length) *out++ = crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *data) & 0xFF]);
}

uint16_t crc16(const uint8_t* data, size_t length) { return crc16_continue(kCrc16Init, data, length); }

Crc16Zeros::Crc16Zeros(size_t zeros) {
    // Linear in the state: the image of each of its 16 bits, then of each byte value by XOR.
    uint16_t image[16];
    for (int bit = 0; bit < 16; ++bit) {
        uint16_t s = static_cast<uint16_t>(1u << bit);
        for (size_t i = 0; i < zeros; ++i) s = crc16_step(s, 0);
        image[bit] = s;
    }
    for (unsigned b = 0; b < 256; ++b) {
        for (int bit = 0; bit < 8; ++bit) {
            if (b >> bit & 1) {
                lo_[b] ^= image[bit];
                hi_[b] ^= image[bit + 8];
            }
        }
    }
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
