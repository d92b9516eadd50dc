// Text built by hand into a caller's buffer, with no printf and no allocation: for a signal
// handler, where printf is not allowed, and before a received frame is returned, where its cold
// code costs more than the rest of the echo. Each writes at `at`, never at or past `cap`, and
// returns the new end.
#pragma once

#include <cstddef>
#include <cstdint>

inline size_t text_append(char* out, size_t at, size_t cap, const char* text) {
    while (*text && at < cap) out[at++] = *text++;
    return at;
}

inline size_t text_append_number(char* out, size_t at, size_t cap, long value) {
    char digits[24];
    size_t n = 0;
    unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0 && at < cap) out[at++] = '-';
    while (n && at < cap) out[at++] = digits[--n];
    return at;
}

// `digits` hexadecimal digits of `value`, high first.
inline size_t text_append_hex(char* out, size_t at, size_t cap, unsigned value, int digits, bool upper) {
    const char* const set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0 && at < cap; shift -= 4) out[at++] = set[(value >> shift) & 0x0f];
    return at;
}
