// Control frames from the management server: the check, return and dispatch of one received frame,
// and the three set requests it passes to the local command daemon. Called by receive_thread only.
// The device identity is read from the identity record (its own lock), never under info_mutex; a
// system-property set starts from the texts that record keeps (the last answered set until a poll
// requested after it is stored) and, once answered, is recorded there; the
// returned frame goes out through frame_write (the send lock); requests hold pon_sock_mutex inside
// send_message (the order of all of them: locks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/channel.h"

constexpr size_t kControlMinFrame = 16;
constexpr size_t kControlMaxFrame = 2047;

// Payload of CmdSetSysProperty.
struct sys_property_t {
    char name[32];
    char description[64];
    char location[64];
};
static_assert(sizeof(sys_property_t) == 160);
static_assert(offsetof(sys_property_t, description) == 32 && offsetof(sys_property_t, location) == 96);

// Payload of CmdSetOlt and the tail of CmdSetOnuByMac.
struct set_action_t {
    char name[33];  // the new ONU name for action 0, zero otherwise
    uint8_t action;
    uint8_t reserved;
};
static_assert(sizeof(set_action_t) == 35);
static_assert(offsetof(set_action_t, action) == 33 && offsetof(set_action_t, reserved) == 34);

enum set_action_code : uint8_t {
    action_rename = 0,
    action_reboot = 1,
    action_enable = 2,
    action_disable = 3,
    action_factory = 4,
};

// Each builds one whole request (two zero bytes lead the payload) and returns send_message's
// result: 0 with the reply in *rb, or -1. `slot` and `pon` are 0-based.
int cmd_setSysProperty(uint8_t slot, const sys_property_t& property, cmd_reply_t* rb);
int cmd_setOlt(uint8_t slot, const set_action_t& action, cmd_reply_t* rb);
int cmd_setOnuByMac(uint8_t slot, uint8_t pon, const uint8_t onu_mac[6], const set_action_t& action,
                    cmd_reply_t* rb);

// Handles one read of n bytes (16..2047) as one control frame: CRC check, return of a good frame
// on `fd`, device MAC check, then the command. Fields beyond the n bytes read as zero.
void control_handle_frame(int fd, const uint8_t* data, size_t n);
