// The uplink frames as records laid out exactly as on the wire, for the report builders: the
// head (message type, big-endian) and the device MAC, the body, the CRC (low byte first), which
// frame_send fills. Every member is a byte or a byte array, so a record has no padding and is
// copied into g_tx_buf whole; the asserts hold each record to the offsets of the wire tables.
// Fields the tables leave zero are named zero_N after their first byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/frame.h"

struct __attribute__((packed)) uplink_head_t {
    uint8_t type[2];
    uint8_t mac[6];
};
static_assert(sizeof(uplink_head_t) == kFrameHeadSize);

// One slot block of 0xA001.
struct __attribute__((packed)) slot_block_t {
    uint8_t card_status;
    char card_code[4];  // "%04x", no terminator
    uint8_t pon_count;  // as cached, not capped
    uint8_t zero_6[2];
    uint8_t pon_count_again;
    uint8_t zero_9[2];
};
static_assert(sizeof(slot_block_t) == 11);
static_assert(offsetof(slot_block_t, card_code) == 1 && offsetof(slot_block_t, pon_count) == 5);
static_assert(offsetof(slot_block_t, pon_count_again) == 8);

struct __attribute__((packed)) olt_slot_info_t {
    uplink_head_t head;
    uint8_t device_type;
    slot_block_t slots[8];
    uint8_t crc[2];
};
static_assert(sizeof(olt_slot_info_t) == uplink_length(olt_slot_info));
static_assert(offsetof(olt_slot_info_t, device_type) == 8 && offsetof(olt_slot_info_t, slots) == 9);
static_assert(offsetof(olt_slot_info_t, crc) == 97);

struct __attribute__((packed)) olt_base_info_t {
    uplink_head_t head;
    char model_string[32];
    char app_version[16];
    char hw_version[16];
    char serial_number[32];
    char date[16];  // the first 16 bytes of the date text, terminated or not
    char name[64];
    char description[64];
    char location[64];
    char ip[20];
    char gw[20];
    char nm[20];
    uint8_t vlan[2];          // as cached, low byte first
    uint8_t zero_374[62];     // a second address set that is never filled
    uint8_t extra_value[4];   // big-endian
    uint8_t crc[2];
};
static_assert(sizeof(olt_base_info_t) == uplink_length(olt_base_info));
static_assert(offsetof(olt_base_info_t, model_string) == 8);
static_assert(offsetof(olt_base_info_t, app_version) == 40);
static_assert(offsetof(olt_base_info_t, hw_version) == 56);
static_assert(offsetof(olt_base_info_t, serial_number) == 72);
static_assert(offsetof(olt_base_info_t, date) == 104);
static_assert(offsetof(olt_base_info_t, name) == 120);
static_assert(offsetof(olt_base_info_t, description) == 184);
static_assert(offsetof(olt_base_info_t, location) == 248);
static_assert(offsetof(olt_base_info_t, ip) == 312);
static_assert(offsetof(olt_base_info_t, gw) == 332);
static_assert(offsetof(olt_base_info_t, nm) == 352);
static_assert(offsetof(olt_base_info_t, vlan) == 372);
static_assert(offsetof(olt_base_info_t, extra_value) == 436);
static_assert(offsetof(olt_base_info_t, crc) == 440);

// 0xA004 and 0xA005: the six 64-bit counters are always sent as zero.
struct __attribute__((packed)) olt_pon_statistic_t {
    uplink_head_t head;
    uint8_t slot;  // 1 to 8
    uint8_t pon;   // 1 to 8
    uint8_t counters[48];
    uint8_t crc[2];
};
static_assert(sizeof(olt_pon_statistic_t) == uplink_length(olt_pon_statistic));
static_assert(sizeof(olt_pon_statistic_t) == uplink_length(olt_ge_statistic));
static_assert(offsetof(olt_pon_statistic_t, slot) == 8 && offsetof(olt_pon_statistic_t, pon) == 9);
static_assert(offsetof(olt_pon_statistic_t, crc) == 58);

struct __attribute__((packed)) olt_pon_report_t {
    uplink_head_t head;
    uint8_t slot;
    uint8_t pon;
    uint8_t zero_10[40];
    uint8_t crc[2];
};
static_assert(sizeof(olt_pon_report_t) == uplink_length(olt_pon_report));
static_assert(offsetof(olt_pon_report_t, slot) == 8 && offsetof(olt_pon_report_t, pon) == 9);

constexpr size_t kOnuNameLen = 33;

struct __attribute__((packed)) olt_onu_info_t {
    uplink_head_t head;
    uint8_t mac[6];
    uint8_t zero_14;
    uint8_t slot;
    uint8_t pon;
    uint8_t onu_no;
    uint8_t zero_18[24];
    char hex_code[4];
    uint8_t state;
    char name[kOnuNameLen];
    uint8_t crc[2];
};
static_assert(sizeof(olt_onu_info_t) == uplink_length(olt_onu_info));
static_assert(offsetof(olt_onu_info_t, mac) == 8 && offsetof(olt_onu_info_t, slot) == 15);
static_assert(offsetof(olt_onu_info_t, pon) == 16 && offsetof(olt_onu_info_t, onu_no) == 17);
static_assert(offsetof(olt_onu_info_t, hex_code) == 42 && offsetof(olt_onu_info_t, state) == 46);
static_assert(offsetof(olt_onu_info_t, name) == 47 && offsetof(olt_onu_info_t, crc) == 80);

struct __attribute__((packed)) olt_onu_status_t {
    uplink_head_t head;
    uint8_t slot;
    uint8_t pon;
    uint8_t mac[6];
    uint8_t state;
    uint8_t marker;  // always 1
    uint8_t zero_18[2];
    uint8_t onu_no;
    uint8_t zero_21[3];
    char name[kOnuNameLen];
    uint8_t zero_57[44];
    uint8_t crc[2];
};
static_assert(sizeof(olt_onu_status_t) == uplink_length(olt_onu_status));
static_assert(offsetof(olt_onu_status_t, slot) == 8 && offsetof(olt_onu_status_t, mac) == 10);
static_assert(offsetof(olt_onu_status_t, state) == 16 && offsetof(olt_onu_status_t, marker) == 17);
static_assert(offsetof(olt_onu_status_t, onu_no) == 20 && offsetof(olt_onu_status_t, name) == 24);
static_assert(offsetof(olt_onu_status_t, crc) == 101);
