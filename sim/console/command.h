// The console's command language: one readable line per control frame, plus the lines that
// steer the console itself (close, reset, sleep, wait, use, ...). Parsing and frame building are
// pure functions; the event loop (server.cpp) carries the result out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/console/wire.h"

namespace console {

struct Target {
    enum Kind { kCurrent, kConnection, kAll } kind = kCurrent;
    unsigned id = 0;
};

// Bytes of a raw frame; an empty `literal` with `device_mac` set stands for the target's MAC.
struct RawPart {
    Bytes literal;
    bool device_mac = false;
};

struct Command {
    enum Kind { kNone, kFrame, kClose, kReset, kSleep, kWait, kUse, kList, kView, kSize, kQuit, kHelp };
    Kind kind = kNone;
    Target target;

    // kFrame
    enum FrameKind { kControl, kRaw, kBytes } frame = kControl;
    enum CrcMode { kGoodCrc, kBadCrc, kSwappedCrc } crc = kGoodCrc;
    std::optional<Mac> mac;  // in place of the device MAC the agent reported
    uint8_t header = kDefaultHeader;
    uint8_t ctrl = 0, opcode = 0, card = 0, pon = 0;
    Mac onu_mac{};
    bool has_text = false;
    std::string text;          // already cut to its field's width
    std::vector<RawPart> raw;  // kRaw (CRC appended) and kBytes (sent as they are)

    unsigned number = 0;  // kSleep milliseconds, kWait seconds, kUse connection, kSize columns
    unsigned rows = 0;    // kSize
    std::string note;     // something the user should know, e.g. a cut text
};

// False with `error` set when the line is not a command; blank lines and "#" comments give kNone.
bool parse_command(std::string_view line, Command& out, std::string& error);

// Does this frame need the device MAC (no mac= given and a MAC is part of it)?
bool needs_device_mac(const Command& cmd);
// The bytes of a kFrame command, as they go on the wire in one write.
Bytes build_frame(const Command& cmd, const Mac& device_mac);

// The command summary printed by "help".
const char* command_help();

}  // namespace console
