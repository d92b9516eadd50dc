#include "watchdog/crc32.h"

#include <array>
#include <bit>
#include <cstring>
#include <sys/auxv.h>

#if defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#endif

namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

using table_t = std::array<uint32_t, 256>;

constexpr table_t make_base_table() {
    table_t t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr table_t kBase = make_base_table();
static_assert(kBase[1] == 0x77073096u && kBase[255] == 0x2D02EF8Du);

// slice[k][n]: the register n after k further zero bytes, so that eight bytes can be folded in
// with eight independent look-ups instead of a chain of eight.
constexpr std::array<table_t, 8> make_slices() {
    std::array<table_t, 8> s{};
    s[0] = kBase;
    for (int k = 1; k < 8; ++k)
        for (int n = 0; n < 256; ++n) s[k][n] = (s[k - 1][n] >> 8) ^ kBase[s[k - 1][n] & 0xFF];
    return s;
}

constexpr std::array<table_t, 8> kSlice = make_slices();

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

#if defined(__aarch64__)
__attribute__((target("+crc"))) uint32_t crc32_arm(uint32_t crc, const unsigned char* s,
                                                    size_t len) {
    // The instructions compute exactly this register step: reflected, no inversion.
    while (len > 0 && (reinterpret_cast<uintptr_t>(s) & 7) != 0) {
        crc = __crc32b(crc, *s++);
        --len;
    }
    for (; len >= 8; len -= 8, s += 8) crc = __crc32d(crc, load_le64(s));
    while (len-- > 0) crc = __crc32b(crc, *s++);
    return crc;
}
#endif

crc32_fn active_form() {
    static const crc32_fn fn = crc32_select(getauxval(AT_HWCAP));
    return fn;
}

}  // namespace

const uint32_t crc32_tab[256] = {
#define ROW(i) kBase[i], kBase[i + 1], kBase[i + 2], kBase[i + 3], kBase[i + 4], kBase[i + 5], \
               kBase[i + 6], kBase[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

uint32_t crc32_bytewise(uint32_t crc, const unsigned char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) crc = crc32_tab[(crc ^ s[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t crc32_slice8(uint32_t crc, const unsigned char* s, size_t len) {
    for (; len >= 8; len -= 8, s += 8) {
        uint64_t v = load_le64(s) ^ crc;
        uint32_t lo = static_cast<uint32_t>(v);
        uint32_t hi = static_cast<uint32_t>(v >> 32);
        crc = kSlice[7][lo & 0xFF] ^ kSlice[6][(lo >> 8) & 0xFF] ^ kSlice[5][(lo >> 16) & 0xFF] ^
              kSlice[4][lo >> 24] ^ kSlice[3][hi & 0xFF] ^ kSlice[2][(hi >> 8) & 0xFF] ^
              kSlice[1][(hi >> 16) & 0xFF] ^ kSlice[0][hi >> 24];
    }
    return crc32_bytewise(crc, s, len);
}

crc32_fn crc32_hw_form() {
#if defined(__aarch64__)
    return crc32_arm;
#else
    return nullptr;
#endif
}

crc32_fn crc32_select(unsigned long hwcap) {
#if defined(__aarch64__)
    if (hwcap & HWCAP_CRC32) return crc32_arm;
#else
    (void)hwcap;
#endif
    return crc32_slice8;
}

uint32_t cs_crc32_accumulate(uint32_t crc32val, const unsigned char* s, int len) {
    if (len <= 0) return crc32val;
    return active_form()(crc32val, s, static_cast<size_t>(len));
}

uint32_t cs_crc32(const unsigned char* s, int len) { return cs_crc32_accumulate(0, s, len); }
