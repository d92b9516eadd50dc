/*
 * Checks the CRC-32 routines against fixed values and against each other. The byte-at-a-time
 * routine is the reference: it is pinned to known results, and the usable forms from crc32_forms()
 * must then match it over many lengths, alignments and large buffers. Other tests hand
 * crc32_forms() made-up processor descriptions to see which form crc32_select() picks, and compare
 * the detected features with the kernel's list. The random data comes from fixed seeds, so a
 * failure can be repeated.
 */
#include "watchdog/crc32.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Crc32Table, HoldsTheReflectedPolynomialTable) {
    // Entry 128 is the reflected polynomial itself: its single set bit reaches the bottom only at
    // the last of eight shifts, so the polynomial is XORed in once and not shifted further.
    const struct {
        int index;
        uint32_t entry;
    } cases[] = {{0, 0x00000000}, {1, 0x77073096}, {2, 0xEE0E612C}, {8, 0x0EDB8832},
                 {16, 0x1DB71064}, {128, 0xEDB88320}, {254, 0x5A05DF1B}, {255, 0x2D02EF8D}};
    for (const auto& c : cases) EXPECT_EQ(crc32_tab[c.index], c.entry) << c.index;
}

// The register starts at 0 and is not inverted at the end, so "123456789" gives 0x2dfd2d88 and not
// the common check value 0xcbf43926, and zero bytes leave it at 0 however many there are.
TEST(Crc32, KnownValuesWithoutPresetOrInversion) {
    std::string ramp;
    for (int i = 0; i < 256; ++i) ramp += static_cast<char>(i);
    const struct {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0x2dfd2d88},
        {"", 0x00000000},
        {"a", 0x3ab551ce},
        {"abc", 0xca6598d0},
        {"The quick brown fox jumps over the lazy dog", 0xb9c60808},
        {ramp, 0x2493092b},
        {std::string(4, '\xff'), 0xdebb20e3},
        {std::string(100, '\0'), 0x00000000},
        {std::string(1 << 20, '\0'), 0x00000000},
    };
    for (const auto& c : cases) {
        int len = static_cast<int>(c.data.size());
        EXPECT_EQ(cs_crc32(bytes(c.data), len), c.crc) << c.data.size() << " bytes";
        EXPECT_EQ(crc32_bytewise(0, bytes(c.data), c.data.size()), c.crc);
        EXPECT_EQ(crc32_slice8(0, bytes(c.data), c.data.size()), c.crc);
    }
}

TEST(Crc32, NonPositiveLengthLeavesTheRegister) {
    const unsigned char b[] = {1, 2, 3};
    EXPECT_EQ(cs_crc32_accumulate(0x12345678, b, 0), 0x12345678u);
    // A negative length must be caught before it is used as an unsigned count, where -5 would
    // become a huge number.
    EXPECT_EQ(cs_crc32_accumulate(0x12345678, b, -5), 0x12345678u);
    EXPECT_EQ(cs_crc32(b, -1), 0u);
}

TEST(Crc32, PiecesLaidEndToEndContinueTheRegister) {
    const std::string whole = "123456789";
    // Cuts 0 and 9 make one piece empty. At cut 4, the register left by "1234" is where "56789"
    // starts.
    for (int cut = 0; cut <= 9; ++cut) {
        uint32_t first = cs_crc32(bytes(whole), cut);
        EXPECT_EQ(cs_crc32_accumulate(first, bytes(whole) + cut, 9 - cut), 0x2dfd2d88u) << cut;
    }
}

// Every formulation in this build, against the byte step.
std::vector<std::pair<const char*, crc32_fn>> forms() {
    std::vector<std::pair<const char*, crc32_fn>> f;
    // Forms not marked usable are left out, since running instructions the processor lacks would
    // end the whole test program.
    for (const crc32_form_t& form : crc32_forms())
        if (form.usable) f.emplace_back(form.name, form.fn);
    return f;
}

TEST(Crc32Forms, EqualTheByteStepAtEveryLengthAndAlignment) {
    std::mt19937 rng(20240611);
    // The 16 spare bytes let the longest input, 4096 bytes, start at offset 15 and still end
    // inside the buffer.
    std::vector<unsigned char> buf(4096 + 16);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    for (auto [name, fn] : forms()) {
        for (size_t align = 0; align < 16; ++align) {
            for (size_t len = 0; len <= 4096; ++len) {
                const unsigned char* p = buf.data() + align;
                // The seed changes with the length, so a form that ignores its starting register
                // fails: length 0 gives 0, length 1 gives 0x9E3779B1.
                uint32_t seed = static_cast<uint32_t>(len * 0x9E3779B1u);
                uint32_t want = crc32_bytewise(seed, p, len);
                ASSERT_EQ(fn(seed, p, len), want) << name << " align " << align << " len " << len;
            }
        }
    }
}

TEST(Crc32Forms, EqualTheByteStepOnLargeBuffers) {
    std::mt19937 rng(77);
    std::vector<unsigned char> buf((8u << 20) + 13);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    // The lengths are 1048576, 1048583 and 8388616 bytes; from offset 5 the last one ends exactly
    // at the buffer's end.
    for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 7, buf.size() - 5}) {
        uint32_t want = crc32_bytewise(0, buf.data() + 5, len);
        for (auto [name, fn] : forms()) EXPECT_EQ(fn(0, buf.data() + 5, len), want) << name << len;
        EXPECT_EQ(cs_crc32(buf.data() + 5, static_cast<int>(len)), want) << len;
    }
}

// The name of the form chosen on a processor that offers `cpu`.
std::string chosen_on(const crc32_cpu_t& cpu) {
    std::vector<crc32_form_t> list = crc32_forms(cpu);
    crc32_fn fn = crc32_select(list);
    // crc32_select() hands back a bare function pointer, so the name is found by comparing it with
    // the entries of the list it chose from.
    for (const crc32_form_t& f : list)
        if (f.fn == fn) return f.name;
    return "none of the list";
}

TEST(Crc32Forms, ChosenFromWhatTheProcessorOffers) {
    // The chosen functions are compared and not called, so a row may offer instructions that this
    // machine lacks.
    const struct {
        crc32_cpu_t cpu;
        const char* form;
    } cases[] = {
        {{}, "slicing-by-8"},
#if defined(__aarch64__)
        {{.crc32 = true}, "crc32 instructions"},
#elif defined(__x86_64__)
        {{.pclmul = true}, "pclmulqdq folding"},
        {{.pclmul = true, .avx512f = true}, "pclmulqdq folding"},
        // Some processors have VPCLMULQDQ without AVX-512; the wide form needs both.
        {{.pclmul = true, .vpclmulqdq = true}, "pclmulqdq folding"},
        {{.pclmul = true, .avx512f = true, .vpclmulqdq = true}, "vpclmulqdq folding"},
        // The wide form leaves short inputs and the tail to the 128-bit one.
        {{.avx512f = true, .vpclmulqdq = true}, "slicing-by-8"},
#else
        {{true, true, true, true}, "slicing-by-8"},  // no fast form for this architecture
#endif
    };
    for (const auto& c : cases) {
        const crc32_cpu_t& k = c.cpu;
        // Four digits in the order crc32, pclmul, avx512f, vpclmulqdq: "0100" in a failure message
        // means pclmul alone.
        std::string cpu = std::to_string(k.crc32) + std::to_string(k.pclmul) +
                          std::to_string(k.avx512f) + std::to_string(k.vpclmulqdq);
        EXPECT_EQ(chosen_on(k), c.form) << cpu;
        // Whatever the processor lacks, the list ends in a form that runs anywhere.
        std::vector<crc32_form_t> list = crc32_forms(k);
        // This one is fatal because back() on an empty list is undefined.
        ASSERT_FALSE(list.empty());
        EXPECT_TRUE(list.back().fn == crc32_slice8 && list.back().usable) << cpu;
    }
}

// The tokens of /proc/cpuinfo's line `key`: the kernel's own account of the processor, apart
// from the instructions the code under test asks. Empty when no such line is there, as when an
// emulator shows the host's file.
[[maybe_unused]] std::set<std::string> cpuinfo_features(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::string> features;
    for (std::string line; std::getline(in, line);) {
        // The key is matched as a prefix: "flags : fpu sse" read with key "flags" gives {fpu,
        // sse}. The first matching line ends the search, so the set describes the first processor
        // listed.
        if (line.compare(0, key.size(), key) != 0 || line.find(':') == std::string::npos) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) features.insert(w);
        break;
    }
    return features;
}

TEST(Crc32Forms, DetectionAgreesWithTheKernel) {
    crc32_cpu_t cpu = crc32_cpu();
    std::printf("chosen here: %s\n", chosen_on(cpu).c_str());
#if defined(__x86_64__)
    std::set<std::string> flags = cpuinfo_features("flags");
    // Without this skip an empty set would read as a processor with no features, and correct
    // detection would fail.
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    // Comparing for equality catches both a feature that was missed and one that was wrongly
    // claimed.
    EXPECT_EQ(cpu.pclmul, flags.count("pclmulqdq") == 1);
    EXPECT_EQ(cpu.avx512f, flags.count("avx512f") == 1);
    EXPECT_EQ(cpu.vpclmulqdq, flags.count("vpclmulqdq") == 1);
#elif defined(__aarch64__)
    std::set<std::string> features = cpuinfo_features("Features");
    if (features.empty())
        GTEST_SKIP() << "/proc/cpuinfo does not describe this processor (under emulation?)";
    EXPECT_EQ(cpu.crc32, features.count("crc32") == 1);
#else
    GTEST_SKIP() << "no fast form for this architecture";
#endif
}

}  // namespace
