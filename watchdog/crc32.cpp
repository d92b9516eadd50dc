#include "watchdog/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#elif defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__x86_64__)
// Folding with carry-less multiplication. A 16-byte block loaded little-endian holds, in bit k,
// the coefficient of x^(127-k) (the first message bit is the highest power), so its low qword
// H and high qword L stand for H*x^64 + L. Moving a block forward by n bits multiplies it by
// x^n; H*x^(64+n) and L*x^n are replaced by products with x^(64+n) and x^n modulo the
// polynomial, which keeps the block at 128 bits and its value modulo the polynomial.
constexpr uint32_t kNormalPoly = 0x04C11DB7u;

// x^e modulo the polynomial, as the 64-bit operand of a carry-less product with a reflected
// qword: the reflected product of two 64-bit operands comes out one bit short, so the constant
// carries x^(e-1) instead, reflected into the upper half.
constexpr uint64_t fold_constant(unsigned e) {
    uint32_t r = 1;  // x^0, normal bit order
    for (unsigned i = 0; i + 1 < e; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kNormalPoly : r << 1;
    uint32_t reflected = 0;
    for (int b = 0; b < 32; ++b)
        if (r & (1u << b)) reflected |= 1u << (31 - b);
    return static_cast<uint64_t>(reflected) << 32;
}

__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i block, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

__attribute__((target("sse2,pclmul"))) uint32_t crc32_clmul(uint32_t crc, const unsigned char* s,
                                                            size_t len) {
    if (len < 64) return crc32_slice8(crc, s, len);
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(fold_constant(128)),
                                         static_cast<long long>(fold_constant(192)));
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(fold_constant(512)),
                                         static_cast<long long>(fold_constant(576)));
    auto load = [](const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    // The register enters as the first four message bytes, as in the table forms.
    __m128i a0 = _mm_xor_si128(load(s), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a1 = load(s + 16), a2 = load(s + 32), a3 = load(s + 48);
    s += 64;
    len -= 64;
    // Four independent chains hide the latency of the multiplier.
    for (; len >= 64; s += 64, len -= 64) {
        a0 = _mm_xor_si128(fold(a0, by512), load(s));
        a1 = _mm_xor_si128(fold(a1, by512), load(s + 16));
        a2 = _mm_xor_si128(fold(a2, by512), load(s + 32));
        a3 = _mm_xor_si128(fold(a3, by512), load(s + 48));
    }
    __m128i a = _mm_xor_si128(fold(a0, by128), a1);
    a = _mm_xor_si128(fold(a, by128), a2);
    a = _mm_xor_si128(fold(a, by128), a3);
    for (; len >= 16; s += 16, len -= 16) a = _mm_xor_si128(fold(a, by128), load(s));
    // What is left is a 16-byte message whose checksum from a zero register is the register
    // after everything folded so far.
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), a);
    return crc32_slice8(crc32_slice8(0, rest, sizeof rest), s, len);
}

#define WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul")))

WIDE_TARGET inline __m512i fold_wide(__m512i lanes, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                            _mm512_clmulepi64_epi128(lanes, k, 0x11));
}

WIDE_TARGET inline __m512i wide_constants(unsigned n) {
    const auto lo = static_cast<long long>(fold_constant(n + 64));
    const auto hi = static_cast<long long>(fold_constant(n));
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

WIDE_TARGET inline __m512i load_wide(const unsigned char* p) { return _mm512_loadu_si512(p); }

// The same folding, four 16-byte blocks to a register and four registers in flight.
WIDE_TARGET uint32_t crc32_clmul512(uint32_t crc, const unsigned char* s, size_t len) {
    if (len < 256) return crc32_clmul(crc, s, len);
    const __m512i by2048 = wide_constants(2048);
    const __m512i by512 = wide_constants(512);
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(fold_constant(128)),
                                         static_cast<long long>(fold_constant(192)));
    const __m128i first = _mm_cvtsi32_si128(static_cast<int>(crc));
    __m512i a0 = _mm512_xor_si512(load_wide(s), _mm512_zextsi128_si512(first));
    __m512i a1 = load_wide(s + 64), a2 = load_wide(s + 128), a3 = load_wide(s + 192);
    s += 256;
    len -= 256;
    for (; len >= 256; s += 256, len -= 256) {
        a0 = _mm512_xor_si512(fold_wide(a0, by2048), load_wide(s));
        a1 = _mm512_xor_si512(fold_wide(a1, by2048), load_wide(s + 64));
        a2 = _mm512_xor_si512(fold_wide(a2, by2048), load_wide(s + 128));
        a3 = _mm512_xor_si512(fold_wide(a3, by2048), load_wide(s + 192));
    }
    __m512i a = _mm512_xor_si512(fold_wide(a0, by512), a1);
    a = _mm512_xor_si512(fold_wide(a, by512), a2);
    a = _mm512_xor_si512(fold_wide(a, by512), a3);
    unsigned char lanes[64];
    _mm512_storeu_si512(lanes, a);
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
    for (int i = 1; i < 4; ++i)
        b = _mm_xor_si128(fold(b, by128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i)));
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), b);
    // The 128-bit form takes the remaining whole blocks and the tail.
    return crc32_clmul(crc32_slice8(0, rest, sizeof rest), s, len);
}
#undef WIDE_TARGET
#endif

crc32_fn active_form() {
    static const crc32_fn fn = crc32_select(crc32_forms());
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

crc32_cpu_t crc32_cpu() {
    crc32_cpu_t cpu;
#if defined(__aarch64__)
    cpu.crc32 = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#elif defined(__x86_64__)
    cpu.pclmul = __builtin_cpu_supports("pclmul") != 0;
    cpu.avx512f = __builtin_cpu_supports("avx512f") != 0;
    cpu.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq") != 0;
#endif
    return cpu;
}

std::vector<crc32_form_t> crc32_forms([[maybe_unused]] const crc32_cpu_t& cpu) {
    return {
#if defined(__aarch64__)
        {"crc32 instructions", crc32_arm, cpu.crc32},
#elif defined(__x86_64__)
        {"vpclmulqdq folding", crc32_clmul512, cpu.avx512f && cpu.vpclmulqdq && cpu.pclmul},
        {"pclmulqdq folding", crc32_clmul, cpu.pclmul},
#endif
        {"slicing-by-8", crc32_slice8, true},
    };
}

std::span<const crc32_form_t> crc32_forms() {
    static const std::vector<crc32_form_t> forms = crc32_forms(crc32_cpu());
    return forms;
}

crc32_fn crc32_select(std::span<const crc32_form_t> forms) {
    for (const crc32_form_t& f : forms)
        if (f.usable) return f.fn;
    return crc32_slice8;
}

uint32_t cs_crc32_accumulate(uint32_t crc32val, const unsigned char* s, int len) {
    if (len <= 0) return crc32val;
    return active_form()(crc32val, s, static_cast<size_t>(len));
}

uint32_t cs_crc32(const unsigned char* s, int len) { return cs_crc32_accumulate(0, s, len); }
