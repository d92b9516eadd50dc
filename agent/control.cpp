/*
 * Checks the CRC of a received frame, writes a good one back and turns its command into a request
 * to the local daemon. The write-back precedes the MAC check and the command, so it tells the
 * server nothing about the outcome. Byte 1 then picks a handler, which checks its fields and fills
 * a property or action record for a request builder. The builders share one static request record,
 * so each request must be sent before the next is built.
 */
#include "agent/control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "agent/agent_state.h"
#include "agent/frame.h"
#include "agent/identity.h"
#include "agent/plain_text.h"

namespace {

// Only the receive thread builds requests; a whole record is 100 KiB, too much for its stack.
cmdlinerw_t g_ctrl_req;

constexpr uint16_t kSysPropertyLen = 2 + sizeof(sys_property_t);  // 162
constexpr uint16_t kSetOltLen = 2 + sizeof(set_action_t);          // 37
// Byte 2 holds the PON, 3 to 8 the MAC and 9 to 43 the action, 44 in all; cmd_setOnuByMac writes
// at these offsets, so both must change together.
constexpr uint16_t kSetOnuLen = 2 + 1 + 6 + sizeof(set_action_t);  // 44

int send_request(cmd_reply_t* rb) {
    return send_message(&g_ctrl_req, static_cast<int>(sizeof g_ctrl_req), CMD_WAIT_S, rb);
}

// The reply is not looked into: freed at once, and a failure is only send_message's own lines.
void run_and_free(int rc, cmd_reply_t& reply) {
    if (rc == 0) reply.reset();
}

// Opcodes 4 to 6 leave the switch for the shared set below; the others end at their log line.
void olt_command(const uint8_t* f) {
    const uint8_t opcode = f[8];
    switch (opcode) {
    case 1: agent_log("reboot OLT\n"); return;
    case 2: agent_log("factory OLT\n"); return;
    case 3: agent_log("save OLT configuration\n"); return;
    case 4: agent_log("set OLT name\n"); break;
    case 5: agent_log("set OLT description\n"); break;
    case 6: agent_log("set OLT location\n"); break;
    default: agent_log("set OLT opcode unknown %d\n", opcode); return;
    }
    sys_property_t property;
    // The request carries all three texts, so the two that the frame does not name need their
    // current values, or the set would overwrite them.
    identity_property_base(&property);
    char* const field = opcode == 4 ? property.name : opcode == 5 ? property.description : property.location;
    const size_t width = opcode == 4 ? sizeof property.name : sizeof property.description;
    // The full width is copied, so the zeros behind a short new text also wipe the tail of the old
    // one. A name takes bytes 9 to 40, the other two texts 9 to 72.
    std::memcpy(field, f + 9, width);
    cmd_reply_t reply;
    // A failed set must not become the base of the next one, so it returns before the record is
    // made.
    if (cmd_setSysProperty(0, property, &reply) != 0) return;
    identity_property_sent(property);
    reply.reset();
}

void card_command(const uint8_t* f) {
    const uint8_t card = f[8], opcode = f[9];
    if (card == 0 || card > 8) {
        agent_log("set OLT,opcode=%d,but cardId invalid: %d\n", opcode, card);
        return;
    }
    set_action_t action;
    // Zero is action_rename, so each opcode that goes on to the send must set its own action.
    std::memset(&action, 0, sizeof action);
    switch (opcode) {
    case 1: agent_log("set OLT card enable,id=%d\n", card); action.action = action_enable; break;
    case 2: agent_log("set OLT card disable,id=%d\n", card); action.action = action_disable; break;
    case 3: agent_log("reoot OLT card,id=%d\n", card); action.action = action_reboot; break;
    case 4: agent_log("factory OLT card and reboot it,id=%d\n", card); return;
    case 5: agent_log("remove OLT card,id=%d\n", card); return;
    default: agent_log("set OLT card opcode unknown %d\n", opcode); return;
    }
    cmd_reply_t reply;
    // Frames count cards from 1, requests from 0: card 8 becomes slot 7. The request is sent while
    // the arguments are evaluated, before run_and_free looks at the result.
    run_and_free(cmd_setOlt(static_cast<uint8_t>(card - 1), action, &reply), reply);
}

void onu_command(const uint8_t* f) {
    const uint8_t card = f[8], pon = f[9], opcode = f[16];
    const uint8_t* m = f + 10;
    if (card == 0 || card > 8 || pon == 0 || pon > 4) {
        agent_log("set ONU,opcode=%d,but cardId or ponId invalid: %d/%d\n", opcode, card, pon);
        return;
    }
    set_action_t action;
    std::memset(&action, 0, sizeof action);
    const char* verb = nullptr;
    switch (opcode) {
    case 1: verb = "reboot"; action.action = action_reboot; break;
    case 2: verb = "factory"; action.action = action_factory; break;
    case 3: verb = "remove"; break;
    case 4: verb = "reject"; break;
    case 5:
        std::memcpy(action.name, f + 17, sizeof action.name);
        action.action = action_rename;
        // The name may fill all 33 bytes without a terminator, so the precision bounds the print.
        agent_log("rename ONU %d/%d %02x:%02x:%02x:%02x:%02x:%02x %.33s\n", card, pon, m[0], m[1], m[2],
                  m[3], m[4], m[5], action.name);
        break;
    default: agent_log("set ONU opcode unknown %d\n", opcode); return;
    }
    if (verb) {
        agent_log("%s ONU %d/%d %02x:%02x:%02x:%02x:%02x:%02x\n", verb, card, pon, m[0], m[1], m[2], m[3],
                  m[4], m[5]);
    }
    // Both opcodes leave the action zeroed, which a request would carry as action_rename with an
    // empty name, so they must return before the send.
    if (opcode == 3 || opcode == 4) return;
    cmd_reply_t reply;
    run_and_free(cmd_setOnuByMac(static_cast<uint8_t>(card - 1), static_cast<uint8_t>(pon - 1), m, action, &reply),
                 reply);
}

}  // namespace

int cmd_setSysProperty(uint8_t slot, const sys_property_t& property, cmd_reply_t* rb) {
    uint8_t* payload = cmd_request_init(&g_ctrl_req, slot, CmdSetSysProperty, kSysPropertyLen);
    std::memcpy(payload + 2, &property, sizeof property);
    return send_request(rb);
}

int cmd_setOlt(uint8_t slot, const set_action_t& action, cmd_reply_t* rb) {
    uint8_t* payload = cmd_request_init(&g_ctrl_req, slot, CmdSetOlt, kSetOltLen);
    // set_action_t has only byte-sized members, so its 35 bytes hold no padding and are the
    // payload layout as they stand.
    std::memcpy(payload + 2, &action, sizeof action);
    return send_request(rb);
}

int cmd_setOnuByMac(uint8_t slot, uint8_t pon, const uint8_t onu_mac[6], const set_action_t& action,
                    cmd_reply_t* rb) {
    uint8_t* payload = cmd_request_init(&g_ctrl_req, slot, CmdSetOnuByMac, kSetOnuLen);
    payload[2] = pon;
    std::memcpy(payload + 3, onu_mac, 6);
    std::memcpy(payload + 9, &action, sizeof action);
    return send_request(rb);
}

void control_handle_frame(int fd, const uint8_t* data, size_t n) {
    if (n < kControlMinFrame || n > kControlMaxFrame) return;
    // The widest field ends at byte 72 (ONU name at 49): a frame shorter than that reads zero there.
    // Only the bytes past the frame that a field can reach are cleared, not the whole buffer.
    constexpr size_t kPastFrame = 80;
    uint8_t f[kControlMaxFrame + kPastFrame];
    std::memcpy(f, data, n);
    // With n = 16 this clears bytes 16 to 95, so an ONU command that short reads opcode 0 and
    // sends no request.
    std::memset(f + n, 0, kPastFrame);

    const uint16_t computed = cs_crc16(f, static_cast<uint16_t>(n - 2));
    const uint16_t received = get_le16(f + n - 2);
    if (debug_run.load(std::memory_order_relaxed)) {
        // The receive line and the dump in one write, formatted by hand: they come before the
        // frame is returned, so each system call and printf's cold code are paid in the server's
        // round trip.
        static char text[64 + hex_dump_size("recv", kControlMaxFrame)];
        const size_t cap = sizeof text;
        size_t len = text_append(text, 0, cap, "recv : count=");
        len = text_append_number(text, len, cap, static_cast<long>(n));
        len = text_append(text, len, cap, ",crcdat=0x");
        len = text_append_hex(text, len, cap, computed, 4, false);
        len = text_append(text, len, cap, ",readcrcdat=0x");
        len = text_append_hex(text, len, cap, received, 4, false);
        len = text_append(text, len, cap, "\r\n");
        len = hex_dump_format(text, len, cap, "recv", f, static_cast<int>(n));
        // Straight to the descriptor, as the signal handler writes: stdio's buffer is empty
        // between lines (standard output is line-buffered under -f), so the order holds.
        for (size_t done = 0; done < len;) {
            const ssize_t w = write(STDOUT_FILENO, text + done, len - done);
            // A failed write drops only the rest of the dump; the frame is still handled.
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    if (computed != received) return;

    // A failed return is logged but does not stop the command.
    if (const int rc = frame_write(fd, f, n); rc != 0) {
        agent_log("return msg to server fail, %d, %s\r\n", rc, std::strerror(errno));
    }

    // A copy, so that the identity mutex is free again when olt_command reaches
    // identity_property_base, which locks it on this same thread.
    const device_identity_t id = identity_snapshot();
    if (std::memcmp(f + 2, id.mac, 6) != 0) {
        agent_log("unknown ctrl header or mac not match,header=%02X,mac=%02x:%02x:%02x:%02x:%02x:%02x\n", f[0],
                  f[2], f[3], f[4], f[5], f[6], f[7]);
        return;
    }
    switch (f[1]) {
    case 1: olt_command(f); break;
    case 2: card_command(f); break;
    case 3: onu_command(f); break;
    default: agent_log("unknown ctrl code %02X%02X\n", f[0], f[1]); break;
    }
}
