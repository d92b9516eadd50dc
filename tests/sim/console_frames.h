// Frames for the console's tests, laid out by hand from the wire tables: a zeroed frame of the
// type's length with each field written at its documented offset, and the CRC written out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace console_test {

using Bytes = std::vector<uint8_t>;

// "a0 01 00 1a" or "a001001a" -> bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

struct Put {
    size_t offset;
    Bytes bytes;
};
inline Put at(size_t offset, std::string_view hex_bytes) { return {offset, hex(hex_bytes)}; }
inline Put text_at(size_t offset, std::string_view text) { return {offset, Bytes(text.begin(), text.end())}; }

inline Bytes frame(size_t length, std::initializer_list<Put> puts) {
    Bytes f(length, 0);
    for (const Put& p : puts)
        for (size_t i = 0; i < p.bytes.size() && p.offset + i < length; ++i) f[p.offset + i] = p.bytes[i];
    return f;
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An IPv4 address and port, as accept() and getsockname() give them.
inline sockaddr_in endpoint(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

// The device MAC that every test frame carries at bytes 2-7.
constexpr std::string_view kMac = "00 1a 2b 3c 4d 5e";

}  // namespace console_test
