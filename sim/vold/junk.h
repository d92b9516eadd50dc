// What the daemon's contract leaves to the daemon, varied with a seed: the reply bytes the agent
// never reads filled with junk, datagrams longer than what is read, the ONUs of a table in any
// order. A stand-in that fills them as we would (zero, the PON echoed) shares our assumptions;
// one that fills them at random shows every place where the agent reads what it must not.
// Which bytes are free comes from the daemon's written contract, never from the agent's code.
// Single-threaded: each endpoint has its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/vold/events.h"

namespace vold {

// The free fields, by name on the command line and the control input.
enum junk_field : unsigned {
    junk_onu_pon = 1u << 0,    // "onu-pon": ONU table reply byte 9 (the PON index)
    junk_onu_entry = 1u << 1,  // "onu-entry": entry bytes 0-1, 10, 12-14, 50-59 and the high half
                               // of byte 8; also the name (17-49) unless the product is RY9000
    junk_onu_tail = 1u << 2,   // "onu-tail": the table's two bytes after the last entry
    junk_onu_order = 1u << 3,  // "onu-order": the PON's ONUs in a new random order in each table
    junk_sys = 1u << 4,        // "sys": system information bytes 326-331, 394-455, 458-489,
                               // 494-497, 546-561
    junk_slot = 1u << 5,       // "slot": slot record payload bytes 0, 2-3, 6-13, 15-48 (all but
                               // the status, the card code and the PON count)
    junk_ret = 1u << 6,        // "ret": the return code of every reply
    junk_len = 1u << 7,        // "len": the length field of every reply but the ONU table's
    junk_tail = 1u << 8,       // "tail": bytes after all that is read, up to 102400 in all
    junk_all = (1u << 9) - 1,
};

// "all", "none", or names joined by commas ("onu-pon,sys"); false for an unknown name.
bool parse_junk_fields(const std::string& text, unsigned& out);
// "all", "none", or the names joined by commas.
std::string junk_fields_text(unsigned fields);

class reply_junk {
public:
    explicit reply_junk(uint64_t seed) : rng_(seed) {}

    // Fills the `fields` of a reply as olt::answer built it (header, then the payload from
    // byte 9); `onu_names_read` says whether the product's ONU names are read (RY9000). All
    // but the tail, which lengthen adds.
    void fill(std::vector<uint8_t>& reply, unsigned fields, bool onu_names_read);
    // With junk_tail in `fields`, junk after all that is read.
    void lengthen(std::vector<uint8_t>& reply, unsigned fields);
    // A delay of 0 to `max_ms` milliseconds, uniform.
    int delay_ms(int max_ms) { return max_ms > 0 ? static_cast<int>(rng_.below(static_cast<size_t>(max_ms) + 1)) : 0; }

private:
    void bytes(uint8_t* p, size_t n);

    seeded_stream rng_;
};

}  // namespace vold
