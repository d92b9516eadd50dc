// The checksum of the program check files: a reflected CRC over the CRC-32 polynomial with the
// register starting at 0 and no final inversion. Called by the integrity check and its tests and
// benchmarks. Pure functions over constant tables: safe on any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
// Every fast formulation of this build, preferred first: on aarch64 the CRC32 instructions
// (HWCAP_CRC32), on x86-64 carry-less multiply folding over 512-bit and 128-bit registers
// (VPCLMULQDQ with AVX-512, PCLMULQDQ); last, eight-way table slicing, which runs anywhere.
std::span<const crc32_form_t> crc32_forms();
// The first usable form of the list: what cs_crc32_accumulate uses with crc32_forms().
crc32_fn crc32_select(std::span<const crc32_form_t> forms);
