/*
 * Finds the table entry for the cached product code, or one that fills and walks nothing.
 */
#include "agent/products.h"

#include <cstring>

namespace {

constexpr product_kind_t k_products[] = {
    {"RY9000", 1, 8, true, 8, true},    {"RY6200", 2, 1, true, 1, false},
    {"RY6400", 3, 1, false, 0, false},  {"RY6400K", 4, 1, false, 0, false},
    {"RY6800K", 5, 1, false, 0, false}, {"RY5400", 6, 1, false, 0, false},
};
constexpr product_kind_t k_unknown_product = {"", 0, 0, false, 0, false};

}  // namespace

const product_kind_t& product_kind(const sys_info_t& info) {
    const size_t len = strnlen(info.product_code, sizeof info.product_code);
    for (const auto& p : k_products) {
        // The lengths must match first: RY6400 is a prefix of RY6400K, so comparing six bytes
        // alone could confuse the two.
        if (len == std::strlen(p.code) && std::memcmp(info.product_code, p.code, len) == 0) return p;
    }
    return k_unknown_product;
}
