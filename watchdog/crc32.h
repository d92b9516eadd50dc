// The checksum of the program check files: a reflected CRC over the CRC-32 polynomial with the
// register starting at 0 and no final inversion. Called by the integrity check and its tests and
// benchmarks. Pure functions over constant tables: safe on any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The standard table of the reflected polynomial 0xEDB88320; entry n is n after eight
// reflected shift-and-reduce steps.
extern const uint32_t crc32_tab[256];

// Continues the register over `len` bytes of s; len <= 0 returns crc32val unchanged. Uses the
// processor's CRC or carry-less multiply instructions where it has them, eight-way table
// slicing otherwise; the choice is made once, at the first call.
uint32_t cs_crc32_accumulate(uint32_t crc32val, const unsigned char* s, int len);
// cs_crc32_accumulate from a register of 0.
uint32_t cs_crc32(const unsigned char* s, int len);

// The individual formulations behind cs_crc32_accumulate, exposed so that tests can hold each
// against the byte step and benchmarks can compare them.
using crc32_fn = uint32_t (*)(uint32_t crc, const unsigned char* s, size_t len);
// One table look-up per byte: the defining step.
uint32_t crc32_bytewise(uint32_t crc, const unsigned char* s, size_t len);
// Eight bytes per step from eight tables derived from crc32_tab.
uint32_t crc32_slice8(uint32_t crc, const unsigned char* s, size_t len);
struct crc32_form_t {
    const char* name;
    crc32_fn fn;
    bool usable;  // this processor has the instructions the form needs
};
// What the processor offers the fast forms: on aarch64 what the kernel reports (HWCAP_CRC32), on
// x86-64 what the processor identification reports, AVX-512 only where the system enables it.
struct crc32_cpu_t {
    bool crc32 = false;       // aarch64 CRC32 instructions
    bool pclmul = false;      // x86-64 PCLMULQDQ
    bool avx512f = false;     // x86-64 AVX-512 foundation
    bool vpclmulqdq = false;  // x86-64 VPCLMULQDQ
};
crc32_cpu_t crc32_cpu();
// Every formulation of this build, preferred first, each marked usable when `cpu` has all the
// instructions it runs: on aarch64 the CRC32 instructions; on x86-64 carry-less multiply folding
// over 512-bit registers (VPCLMULQDQ with AVX-512, and PCLMULQDQ for what is left), then over
// 128-bit ones (PCLMULQDQ); last, eight-way table slicing, which runs anywhere.
std::vector<crc32_form_t> crc32_forms(const crc32_cpu_t& cpu);
// crc32_forms of this processor, worked out once.
std::span<const crc32_form_t> crc32_forms();
// The first usable form of the list: what cs_crc32_accumulate uses with crc32_forms().
crc32_fn crc32_select(std::span<const crc32_form_t> forms);
