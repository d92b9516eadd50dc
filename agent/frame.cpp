#include "agent/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "agent/agent_state.h"
#include "agent/link.h"
#include "agent/plain_text.h"

uint8_t g_tx_buf[kFrameBufSize];

namespace {

// Serialises writes on the server socket: the report frames of send_thread and the returned
// control frames of receive_thread share the connection.
std::mutex g_send_mutex;

}  // namespace

uint16_t cs_crc16(const uint8_t* data, uint16_t length) {
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void frame_seal(uint8_t* frame, size_t length) {
    put_le16(frame + length - 2, cs_crc16(frame, static_cast<uint16_t>(length - 2)));
}

bool frame_crc_ok(const uint8_t* frame, size_t length) {
    if (length < kFrameCrcSize) return false;
    return cs_crc16(frame, static_cast<uint16_t>(length - 2)) == get_le16(frame + length - 2);
}

int frame_write(int fd, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_send_mutex);
    size_t done = 0;
    while (done < length) {
        ssize_t n = link_send(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Nothing of the frame went out yet: an interrupted send is a failed send. Once part of it
        // is on the wire the rest must follow, or the server loses the framing of the stream.
        if (n < 0 && errno == EINTR && done > 0) continue;
        return -1;
    }
    return 0;
}

void frame_clear() { std::memset(g_tx_buf, 0, sizeof g_tx_buf); }

int frame_send(int fd, uint16_t type, const uint8_t mac[6], size_t length) {
    if (length < kFrameHeadSize + kFrameCrcSize || length > kFrameBufSize) return -1;
    put_be16(g_tx_buf, type);
    std::memcpy(g_tx_buf + 2, mac, 6);
    frame_seal(g_tx_buf, length);
    return frame_write(fd, g_tx_buf, length);
}

size_t hex_dump_format(char* out, size_t at, size_t cap, const char* label, const uint8_t* data, int length) {
    at = text_append(out, at, cap, label);
    at = text_append(out, at, cap, "(msglen=");
    at = text_append_number(out, at, cap, length);
    at = text_append(out, at, cap, "):\n");
    for (int k = 0; k < length; ++k) {
        if (k != 0 && k % 8 == 0) at = text_append(out, at, cap, " | ");
        if (k != 0 && k % 16 == 0) at = text_append(out, at, cap, "\n");
        at = text_append_hex(out, at, cap, data[k], 2, true);
        at = text_append(out, at, cap, " ");
    }
    return text_append(out, at, cap, "\n");
}

int hex_dump(const char* label, const uint8_t* data, int length) {
    if (!debug_run.load(std::memory_order_relaxed)) return (data || length <= 0) ? 0 : -1;
    if (!data && length > 0) {
        std::printf("%s(msglen=%d):\n%s offset 0 is NULL\n", label, length, label);
        return -1;
    }
    // Composed first and printed in one piece, so that lines of other threads do not cut into it.
    std::string out(hex_dump_size(label, length), '\0');
    out.resize(hex_dump_format(out.data(), 0, out.size(), label, data, length));
    std::fputs(out.c_str(), stdout);
    return 0;
}
