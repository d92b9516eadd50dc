/*
 * Turns one typed console line into a Command, and a Command into the bytes of a frame.
 * parse_command takes leading modifiers first, then picks the parser for the command word; all of
 * them read through one shared Cursor, and words left unread make the line an error. A failure
 * returns false with a message in error, and the caller's Command is written only once the whole
 * line is accepted. needs_device_mac tells whether a frame depends on the device's own MAC, which
 * build_frame then takes as an argument.
 */
#include "sim/console/command.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sim/console/crc16.h"

namespace console {

namespace {

// Limits both a single repeat count and the running total in parse_hex, which checks a repeated
// token before expanding it.
constexpr size_t kMaxRaw = 65536;

// Reads words off the front of a line without copying: each word is a view into the caller's text,
// which must outlive it. An empty word means the end of the line.
struct Cursor {
    std::string_view rest;

    void blanks() {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    }
    std::string_view word() {
        blanks();
        size_t n = 0;
        while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
        std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
    }
    std::string_view peek() {
        // Works on a copy, so the word is still there for the next word() call.
        Cursor c = *this;
        return c.word();
    }
    bool done() {
        blanks();
        return rest.empty();
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes decimal, or hexadecimal after 0x; a leading zero does not mean octal, so 010 is 10. out is
// written only on success. A number too big for strtoul comes back as ULONG_MAX and fails the max
// test.
bool parse_number(std::string_view w, unsigned long max, unsigned long& out) {
    if (w.empty() || w.size() > 20) return false;
    std::string s(w);
    char* end = nullptr;
    int base = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    // strtoul would skip blanks and take a sign, so the first digit is tested beforehand and -1 is
    // refused instead of wrapping to a huge value. A letter in a decimal number passes here but
    // fails the end check below.
    if (!std::isxdigit(static_cast<unsigned char>(s[base == 16 ? 2 : 0]))) return false;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    if (*end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool parse_byte(std::string_view w, uint8_t& out) {
    unsigned long v;
    if (!parse_number(w, 255, v)) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

// Hex byte tokens: "a0", "a001", "a0:01", "0xa0", "00*20" (a byte repeated), "$mac".
bool parse_hex(Cursor& c, std::vector<RawPart>& parts, std::string& error) {
    // Counts the bytes of all tokens, $mac as 6, so that a list yielding nothing, such as 00*0,
    // can be refused.
    size_t total = 0;
    for (std::string_view w = c.word(); !w.empty(); w = c.word()) {
        if (w == "$mac") {
            // The parser has no device address, so the place is only marked; build_frame fills it
            // in.
            parts.push_back({{}, true});
            total += 6;
            continue;
        }
        RawPart part;
        unsigned long repeat = 1;
        // The count is split off first: 0xa001*3 leaves 0xa001 for the steps below and yields a0
        // 01 three times, 6 bytes.
        if (size_t star = w.find('*'); star != std::string_view::npos) {
            if (!parse_number(w.substr(star + 1), kMaxRaw, repeat)) {
                error = "bad repeat count in \"" + std::string(w) + "\"";
                return false;
            }
            w = w.substr(0, star);
        }
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w.remove_prefix(2);
        std::string digits;
        for (char ch : w)
            if (ch != ':') digits += ch;
        if (digits.empty() || digits.size() % 2) {
            error = "bad hex bytes \"" + std::string(w) + "\"";
            return false;
        }
        Bytes one;
        for (size_t i = 0; i < digits.size(); i += 2) {
            int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                error = "bad hex bytes \"" + std::string(w) + "\"";
                return false;
            }
            one.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        total += one.size() * repeat;
        if (total > kMaxRaw) {
            error = "more than " + std::to_string(kMaxRaw) + " bytes";
            return false;
        }
        for (unsigned long r = 0; r < repeat; ++r) part.literal.insert(part.literal.end(), one.begin(), one.end());
        parts.push_back(std::move(part));
    }
    if (total == 0) {
        error = "no bytes given";
        return false;
    }
    return true;
}

// The rest of the line as text: a "double-quoted" form keeps blanks and takes \" \\ \xHH;
// otherwise the words as typed, trailing blanks dropped.
bool parse_text(Cursor& c, std::string& out, std::string& error) {
    // Both forms use up the rest of the line, so no argument can follow a text. An empty rest is
    // accepted as an empty text.
    c.blanks();
    std::string_view r = c.rest;
    while (!r.empty() && std::isspace(static_cast<unsigned char>(r.back()))) r.remove_suffix(1);
    if (r.empty() || r.front() != '"') {
        out = std::string(r);
        c.rest = {};
        return true;
    }
    out.clear();
    size_t i = 1;
    // Leaves i on the closing quote, or at the end when there is none. An escaped quote is stepped
    // over inside the loop and cannot end it.
    for (; i < r.size() && r[i] != '"'; ++i) {
        if (r[i] != '\\') {
            out += r[i];
            continue;
        }
        if (++i >= r.size()) break;
        // \x41 gives A. Without two hex digits only the backslash is dropped, so \xg1 gives xg1.
        if (r[i] == 'x' && i + 2 < r.size() && hex_digit(r[i + 1]) >= 0 && hex_digit(r[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(r[i + 1]) << 4 | hex_digit(r[i + 2]));
            i += 2;
        } else {
            out += r[i];
        }
    }
    if (i >= r.size() || i + 1 != r.size()) {
        error = "unterminated text or text after the closing quote";
        return false;
    }
    c.rest = {};
    return true;
}

// Cuts a long text instead of refusing it, and leaves a note. build_frame copies the text with no
// length test of its own, so this width is what keeps it inside its field.
void set_text(Command& cmd, std::string text, size_t width) {
    cmd.has_text = true;
    if (text.size() > width) {
        cmd.note = "text cut to " + std::to_string(width) + " bytes";
        text.resize(width);
    }
    cmd.text = std::move(text);
}

bool parse_olt(Cursor& c, Command& cmd, std::string& error) {
    cmd.ctrl = kCtrlOlt;
    std::string_view w = c.word();
    if (w == "reboot") cmd.opcode = 1;
    else if (w == "factory") cmd.opcode = 2;
    else if (w == "save") cmd.opcode = 3;
    else if (w == "op") {
        if (!parse_byte(c.word(), cmd.opcode)) {
            error = "olt op needs an opcode 0-255";
            return false;
        }
        // An omitted text leaves has_text alone, while an empty quoted one sets it; both build the
        // same frame, with a text field of zeros.
        if (!c.done()) {
            std::string text;
            if (!parse_text(c, text, error)) return false;
            set_text(cmd, std::move(text), kOltTextWidth);
        }
        return true;
    } else {
        error = "olt: reboot, factory, save or op N [TEXT]";
        return false;
    }
    return true;
}

bool parse_set(Cursor& c, Command& cmd, std::string& error) {
    cmd.ctrl = kCtrlOlt;
    std::string_view w = c.word();
    size_t width = kOltTextWidth;
    if (w == "name") {
        cmd.opcode = 4;
        width = kOltNameWidth;
    } else if (w == "description") {
        cmd.opcode = 5;
    } else if (w == "location") {
        cmd.opcode = 6;
    } else {
        error = "set: name, description or location, then the text";
        return false;
    }
    std::string text;
    if (!parse_text(c, text, error)) return false;
    set_text(cmd, std::move(text), width);
    return true;
}

bool parse_card(Cursor& c, Command& cmd, std::string& error) {
    cmd.ctrl = kCtrlCard;
    if (!parse_byte(c.word(), cmd.card)) {
        error = "card: a card id 0-255, then enable, disable, reboot, factory, remove or op N";
        return false;
    }
    std::string_view w = c.word();
    static const char* const ops[] = {"enable", "disable", "reboot", "factory", "remove"};
    // The opcode is the position in the table plus one, so the order of the names matters: reboot
    // is third and gives 3.
    for (uint8_t i = 0; i < 5; ++i)
        if (w == ops[i]) cmd.opcode = static_cast<uint8_t>(i + 1);
    // The names give 1 to 5, so zero means that none matched. op 0 is still accepted, because the
    // next line goes by whether the number parsed, not by its value.
    if (cmd.opcode) return true;
    if (w == "op" && parse_byte(c.word(), cmd.opcode)) return true;
    error = "card: a card id 0-255, then enable, disable, reboot, factory, remove or op N";
    return false;
}

bool parse_onu(Cursor& c, Command& cmd, std::string& error) {
    cmd.ctrl = kCtrlOnu;
    const char* usage = "onu: CARD/PON MAC, then reboot, factory, remove, reject, rename NAME or op N";
    std::string_view where = c.word();
    size_t slash = where.find('/');
    // The substr calls are reached only when there is a slash: 3/2 gives card 3 and PON 2.
    if (slash == std::string_view::npos || !parse_byte(where.substr(0, slash), cmd.card) ||
        !parse_byte(where.substr(slash + 1), cmd.pon) || !parse_mac(c.word(), cmd.onu_mac)) {
        error = usage;
        return false;
    }
    std::string_view w = c.word();
    static const char* const ops[] = {"reboot", "factory", "remove", "reject", "rename"};
    for (uint8_t i = 0; i < 5; ++i)
        if (w == ops[i]) cmd.opcode = static_cast<uint8_t>(i + 1);
    // Only rename can have set 5 by now, as op N is read further down, where the text is optional.
    if (cmd.opcode == 5) {
        std::string text;
        if (!parse_text(c, text, error)) return false;
        set_text(cmd, std::move(text), kOnuNameWidth);
        return true;
    }
    if (cmd.opcode) return true;
    if (w == "op" && parse_byte(c.word(), cmd.opcode)) {
        if (!c.done()) {
            std::string text;
            if (!parse_text(c, text, error)) return false;
            set_text(cmd, std::move(text), kOnuNameWidth);
        }
        return true;
    }
    error = usage;
    return false;
}

// Has three outcomes: false for a malformed modifier, true with taken set for one that was stored,
// and true with taken cleared for any other word, which the caller then treats as the command. A
// repeated modifier replaces the earlier one; badcrc and swapcrc share one setting.
bool parse_modifier(std::string_view w, Command& cmd, std::string& error, bool& taken) {
    taken = true;
    if (w == "badcrc") {
        cmd.crc = Command::kBadCrc;
    } else if (w == "swapcrc") {
        cmd.crc = Command::kSwappedCrc;
    } else if (w == "@all") {
        cmd.target.kind = Target::kAll;
    } else if (w.size() > 1 && w[0] == '@') {
        unsigned long id;
        if (!parse_number(w.substr(1), 1u << 30, id) || id == 0) {
            error = "bad connection \"" + std::string(w) + "\"";
            return false;
        }
        cmd.target = {Target::kConnection, static_cast<unsigned>(id)};
    } else if (w.substr(0, 4) == "mac=") {
        Mac m;
        if (!parse_mac(w.substr(4), m)) {
            error = "bad MAC in \"" + std::string(w) + "\"";
            return false;
        }
        cmd.mac = m;
    } else if (w.substr(0, 4) == "hdr=") {
        std::string_view v = w.substr(4);
        if (v.size() == 4 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
        if (v.size() != 2 || hex_digit(v[0]) < 0 || hex_digit(v[1]) < 0) {
            error = "bad header byte in \"" + std::string(w) + "\" (two hex digits)";
            return false;
        }
        cmd.header = static_cast<uint8_t>(hex_digit(v[0]) << 4 | hex_digit(v[1]));
    } else {
        taken = false;
    }
    return true;
}

}  // namespace

bool parse_command(std::string_view line, Command& out, std::string& error) {
    Command cmd;
    Cursor c{line};
    // done() has to come first: it makes sure there is a word, so that front() is not called on an
    // empty view.
    if (c.done() || c.peek().front() == '#') {
        out = cmd;
        return true;
    }
    bool modified = false;
    std::string_view w;
    // Modifiers may come in any number and order. At the end of the line the empty word is no
    // modifier, so the loop stops there too and the line is refused as an unknown command.
    for (;;) {
        w = c.word();
        bool taken = false;
        if (!parse_modifier(w, cmd, error, taken)) return false;
        if (!taken) break;
        modified = true;
    }
    bool ok = true;
    cmd.kind = Command::kFrame;
    if (w == "set") ok = parse_set(c, cmd, error);
    else if (w == "olt") ok = parse_olt(c, cmd, error);
    else if (w == "card") ok = parse_card(c, cmd, error);
    else if (w == "onu") ok = parse_onu(c, cmd, error);
    else if (w == "raw" || w == "bytes") {
        cmd.frame = w == "raw" ? Command::kRaw : Command::kBytes;
        ok = parse_hex(c, cmd.raw, error);
        // build_frame adds no CRC to a bytes frame, so badcrc or swapcrc would have nothing to act
        // on.
        if (ok && cmd.frame == Command::kBytes && cmd.crc != Command::kGoodCrc) {
            error = "bytes are sent as they are: use raw for a CRC";
            ok = false;
        }
    } else if (w == "size") {
        // COLSxROWS, the screen the view file is fitted to.
        std::string_view arg = c.word();
        // 80x24 gives 80 columns and 24 rows. The split is at the first x, so the columns must be
        // decimal: 0x50x24 splits into 0 and 50x24 and is refused.
        size_t x = arg.find('x');
        unsigned long cols = 0, rows = 0;
        if (x == std::string_view::npos || !parse_number(arg.substr(0, x), 1000, cols) ||
            !parse_number(arg.substr(x + 1), 1000, rows) || cols < 20 || rows < 5) {
            error = "size needs COLSxROWS (20x5 to 1000x1000)";
            return false;
        }
        cmd.kind = Command::kSize;
        cmd.number = static_cast<unsigned>(cols);
        cmd.rows = static_cast<unsigned>(rows);
        if (modified) {
            error = "size takes no modifier";
            return false;
        }
    } else {
        unsigned long n = 0;
        static const struct {
            const char* word;
            Command::Kind kind;
            bool number;   // takes a number
            bool optional; // ... which may be left out
        } plain[] = {
            {"close", Command::kClose, false, false}, {"reset", Command::kReset, false, false},
            {"sleep", Command::kSleep, true, false},  {"wait", Command::kWait, true, true},
            {"use", Command::kUse, true, false},      {"list", Command::kList, false, false},
            {"view", Command::kView, false, false},   {"quit", Command::kQuit, false, false},
            {"help", Command::kHelp, false, false},
        };
        const auto* found = std::find_if(std::begin(plain), std::end(plain), [&](const auto& p) { return w == p.word; });
        if (found == std::end(plain)) {
            error = "unknown command \"" + std::string(w) + "\" (try help)";
            return false;
        }
        cmd.kind = found->kind;
        if (found->number) {
            std::string_view arg = c.word();
            if (arg.empty() && found->optional) {
                n = 10;
            } else if (!parse_number(arg, 1u << 30, n)) {
                error = std::string(found->word) + " needs a number";
                return false;
            }
            cmd.number = static_cast<unsigned>(n);
        }
        // These plain commands may carry a target such as @2. A mac= or CRC modifier is refused
        // for them as well, since they build no frame.
        bool takes_modifiers = cmd.kind == Command::kClose || cmd.kind == Command::kReset || cmd.kind == Command::kWait;
        if (modified && (!takes_modifiers || cmd.mac || cmd.crc != Command::kGoodCrc)) {
            error = std::string(found->word) + " takes no modifier but @N";
            return false;
        }
    }
    // Catches what the parser did not use: olt reboot now fails on the word now.
    if (ok && !c.done()) {
        error = "unexpected \"" + std::string(c.word()) + "\"";
        ok = false;
    }
    if (!ok) return false;
    out = std::move(cmd);
    return true;
}

// A mac= modifier settles the address in advance. Without one a control frame needs the device's
// own, and raw or bytes only where $mac was typed.
bool needs_device_mac(const Command& cmd) {
    if (cmd.kind != Command::kFrame || cmd.mac) return false;
    if (cmd.frame == Command::kControl) return true;
    for (const auto& part : cmd.raw)
        if (part.device_mac) return true;
    return false;
}

// Expects a frame command accepted by parse_command, which has already cut the text to fit.
// device_mac does not reach the bytes when needs_device_mac is false.
Bytes build_frame(const Command& cmd, const Mac& device_mac) {
    const Mac& mac = cmd.mac ? *cmd.mac : device_mac;
    Bytes f;
    if (cmd.frame != Command::kControl) {
        for (const auto& part : cmd.raw) {
            if (part.device_mac) f.insert(f.end(), mac.begin(), mac.end());
            else f.insert(f.end(), part.literal.begin(), part.literal.end());
        }
        if (cmd.frame == Command::kBytes) return f;
        // Makes room for the CRC behind the typed bytes: raw a0 01 becomes 4 bytes long.
        f.resize(f.size() + 2);
    } else {
        // Starting from zeros pads a short text, so each control frame has the fixed length of its
        // type.
        f.assign(cmd.ctrl == kCtrlOlt ? kOltFrameLength : cmd.ctrl == kCtrlCard ? kCardFrameLength : kOnuFrameLength, 0);
        f[0] = cmd.header;
        f[1] = cmd.ctrl;
        std::memcpy(&f[2], mac.data(), mac.size());
        if (cmd.ctrl == kCtrlOlt) {
            // Bytes 0 to 7, with header, type and MAC, are common to the control frames; what
            // follows differs by type.
            f[8] = cmd.opcode;
            std::memcpy(&f[9], cmd.text.data(), cmd.text.size());
        } else if (cmd.ctrl == kCtrlCard) {
            f[8] = cmd.card;
            f[9] = cmd.opcode;
        } else {
            f[8] = cmd.card;
            f[9] = cmd.pon;
            std::memcpy(&f[10], cmd.onu_mac.data(), cmd.onu_mac.size());
            f[16] = cmd.opcode;
            std::memcpy(&f[17], cmd.text.data(), cmd.text.size());
        }
    }
    // Must follow the last field, as the CRC is computed from the bytes before it, and precede the
    // changes below, which need a correct CRC to spoil.
    put_crc(f.data(), f.size());
    size_t n = f.size();
    if (cmd.crc == Command::kBadCrc) {
        // Inverting every bit makes both bytes certain to be wrong: 12 34 becomes ed cb.
        f[n - 2] ^= 0xFF;
        f[n - 1] ^= 0xFF;
    } else if (cmd.crc == Command::kSwappedCrc) {
        // When the two CRC bytes are equal, the swap leaves the frame as it was.
        std::swap(f[n - 2], f[n - 1]);
    }
    return f;
}

// Returns a string literal, which the caller must not free. The opcodes and forms listed repeat
// what the parsers accept, so a change there belongs here too.
const char* command_help() {
    return "commands (one control frame each, sent in one write):\n"
           "  set name|description|location TEXT    OLT opcodes 4-6 (TEXT as typed, or \"quoted\" with \\\" \\\\ \\xHH)\n"
           "  olt reboot|factory|save               OLT opcodes 1-3;  olt op N [TEXT]  any opcode\n"
           "  card ID enable|disable|reboot|factory|remove   card opcodes 1-5;  card ID op N\n"
           "  onu CARD/PON MAC reboot|factory|remove|reject  ONU opcodes 1-4\n"
           "  onu CARD/PON MAC rename NAME           ONU opcode 5;  onu CARD/PON MAC op N [NAME]\n"
           "  raw HEX...     these bytes and a CRC    bytes HEX...  these bytes only\n"
           "                 (HEX: a0 01, a001, 0xa0, 00*20 repeats, $mac the device MAC)\n"
           "  before a frame command: @N (connection N) @all badcrc swapcrc mac=MAC hdr=HH\n"
           "console: [@N] close | [@N] reset (RST), sleep MS, wait [SECONDS] (until an agent has reported),\n"
           "  use N (default connection), list, view, size COLSxROWS (of the view file), help, quit;\n"
           "  # starts a comment\n";
}

}  // namespace console
