#include "watchdog/crc32.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Crc32Table, HoldsTheReflectedPolynomialTable) {
    const struct {
        int index;
        uint32_t entry;
    } cases[] = {{0, 0x00000000}, {1, 0x77073096}, {2, 0xEE0E612C}, {8, 0x0EDB8832},
                 {16, 0x1DB71064}, {128, 0xEDB88320}, {254, 0x5A05DF1B}, {255, 0x2D02EF8D}};
    for (const auto& c : cases) EXPECT_EQ(crc32_tab[c.index], c.entry) << c.index;
}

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
    EXPECT_EQ(cs_crc32_accumulate(0x12345678, b, -5), 0x12345678u);
    EXPECT_EQ(cs_crc32(b, -1), 0u);
}

TEST(Crc32, PiecesLaidEndToEndContinueTheRegister) {
    const std::string whole = "123456789";
    for (int cut = 0; cut <= 9; ++cut) {
        uint32_t first = cs_crc32(bytes(whole), cut);
        EXPECT_EQ(cs_crc32_accumulate(first, bytes(whole) + cut, 9 - cut), 0x2dfd2d88u) << cut;
    }
}

// Every formulation in this build, against the byte step.
std::vector<std::pair<const char*, crc32_fn>> forms() {
    std::vector<std::pair<const char*, crc32_fn>> f;
    for (const crc32_form_t& form : crc32_forms())
        if (form.usable) f.emplace_back(form.name, form.fn);
    return f;
}

TEST(Crc32Forms, EqualTheByteStepAtEveryLengthAndAlignment) {
    std::mt19937 rng(20240611);
    std::vector<unsigned char> buf(4096 + 16);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    for (auto [name, fn] : forms()) {
        for (size_t align = 0; align < 16; ++align) {
            for (size_t len = 0; len <= 4096; ++len) {
                const unsigned char* p = buf.data() + align;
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
    for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 7, buf.size() - 5}) {
        uint32_t want = crc32_bytewise(0, buf.data() + 5, len);
        for (auto [name, fn] : forms()) EXPECT_EQ(fn(0, buf.data() + 5, len), want) << name << len;
        EXPECT_EQ(cs_crc32(buf.data() + 5, static_cast<int>(len)), want) << len;
    }
}

TEST(Crc32Forms, FirstUsableFormIsChosen) {
    std::vector<crc32_form_t> list(crc32_forms().begin(), crc32_forms().end());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().fn, crc32_slice8);
    EXPECT_TRUE(list.back().usable);
    for (auto& f : list) {
        std::printf("%s: %s\n", f.name, f.usable ? "usable" : "not on this processor");
        f.usable = false;
    }
    EXPECT_EQ(crc32_select(list), crc32_slice8);
    for (size_t i = list.size(); i-- > 0;) {
        list[i].usable = true;
        EXPECT_EQ(crc32_select(list), list[i].fn) << list[i].name;
    }
}

}  // namespace
