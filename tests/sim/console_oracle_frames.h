// What the report oracle's tests feed it: a model read from its text, and decoded frames of one
// device, each with a good CRC and its type's length, whose bodies a test fills in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/console/decode.h"
#include "sim/vold/model.h"

namespace console_test {

inline vold::model parsed(const std::string& text) {
    vold::model m;
    std::string error;
    EXPECT_TRUE(vold::parse_model(text, m, error)) << error;
    return m;
}

inline console::Decoded envelope(const console::Mac& device, uint16_t head, size_t length) {
    console::Decoded d;
    d.head = head;
    d.mac = device;
    d.length = length;
    d.crc_ok = true;
    return d;
}

}  // namespace console_test
