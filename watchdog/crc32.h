// The checksum of the program check files: a reflected CRC over the CRC-32 polynomial with the
// register starting at 0 and no final inversion. Called by the integrity check and its tests and
// benchmarks. Pure functions over constant tables: safe on any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// The standard table of the reflected polynomial 0xEDB88320; entry n is n after eight
// reflected shift-and-reduce steps.
extern const uint32_t crc32_tab[256];

// Continues the register over `len` bytes of s; len <= 0 returns crc32val unchanged. Uses the
// CPU's CRC32 instructions where the processor has them, eight-way table slicing otherwise.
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
// The formulation cs_crc32_accumulate uses on a processor with these auxiliary-vector
// capabilities (AT_HWCAP); on aarch64 the CRC32 instructions when HWCAP_CRC32 is set.
crc32_fn crc32_select(unsigned long hwcap);
// The CRC32-instruction form, or nullptr when this build has none.
crc32_fn crc32_hw_form();
