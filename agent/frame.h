// The cloud frame envelope: the CRC-16, the one uplink buffer g_tx_buf, the helper with which every
// report builder frames and sends from it, the whole-frame write shared with the receive side, and
// the dump of received frames. g_tx_buf is used only by send_thread while it holds info_mutex; every
// write on the server socket goes through frame_write, which holds the send lock (its place in the lock order: locks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/byte_order.h"

constexpr size_t kFrameBufSize = 2048;
constexpr size_t kFrameHeadSize = 8;  // type or header+ctrl code, then the device MAC
constexpr size_t kFrameCrcSize = 2;

// The uplink frame buffer of the whole process.
extern uint8_t g_tx_buf[kFrameBufSize];

// Uplink message types (agent to server) and their fixed total lengths.
enum uplink_type : uint16_t {
    olt_slot_info = 0xA001,
    olt_onu_info = 0xA002,
    olt_base_info = 0xA003,
    olt_pon_statistic = 0xA004,
    olt_ge_statistic = 0xA005,
    olt_onu_status = 0xA006,
    olt_pon_report = 0xA009,
};

// Total length of an uplink type, or 0 for a value that is no uplink type.
constexpr size_t uplink_length(uint16_t type) {
    switch (type) {
    case olt_slot_info: return 99;
    case olt_onu_info: return 82;
    case olt_base_info: return 442;
    case olt_pon_statistic: return 60;
    case olt_ge_statistic: return 60;
    case olt_onu_status: return 103;
    case olt_pon_report: return 52;
    default: return 0;
    }
}

// CRC-16/MODBUS (preset 0xFFFF, reflected polynomial 0xA001, no final XOR).
uint16_t cs_crc16(const uint8_t* data, uint16_t length);

// Stores the CRC of bytes 0..length-3 at length-2 (low byte) and length-1 (high byte).
void frame_seal(uint8_t* frame, size_t length);
// True when the last two bytes of the frame, low byte first, are the CRC of the bytes before them.
bool frame_crc_ok(const uint8_t* frame, size_t length);

// Writes one whole frame on the server socket with no send flags (a broken connection raises
// SIGPIPE), under the send lock, so that frames of the two threads never interleave. A write that a
// signal cuts short after part of the frame went out is completed, never left half sent; only
// termination leaves it so, as the agent ends. Returns 0, or -1 when the frame could not be written.
int frame_write(int fd, const uint8_t* data, size_t length);

// Frame building, with info_mutex held by the caller:
//   frame_clear();                       once per builder run
//   put the body into g_tx_buf           (bytes 8..L-3; the reports copy in a whole record of
//                                         uplink_records.h)
//   frame_send(fd, type, mac, L);        per frame: head, MAC, CRC, one write
void frame_clear();
// Returns 0, or -1 when the send failed (or length does not fit the buffer).
int frame_send(int fd, uint16_t type, const uint8_t mac[6], size_t length);

// Prints "label(msglen=N):" and the bytes as "%02X " with " | " after every 8th and a new line
// after every 16th, when debug_run is set; prints nothing otherwise. Returns 0, or -1 for a null
// buffer (after "label offset 0 is NULL" under debug_run).
int hex_dump(const char* label, const uint8_t* data, int length);

// The text hex_dump prints, written into out[at..cap) without allocating (what does not fit is
// cut off); returns the new end. hex_dump_size() is room enough for it.
size_t hex_dump_format(char* out, size_t at, size_t cap, const char* label, const uint8_t* data, int length);
constexpr size_t hex_dump_size(const char* label, int length) {
    size_t n = 0;
    while (label[n]) ++n;
    const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
    return 2 * n + 40 + bytes * 3 + (bytes / 8) * 3 + bytes / 16 + 1;
}
