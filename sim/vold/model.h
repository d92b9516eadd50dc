// The device model of the virtual OLT: system fields, eight card slots and the ONUs of each PON,
// read from the text format described in sim/vold/README.md. Plain data, owned by one olt
// object and used by its single thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vold {

constexpr int kSlots = 8;
constexpr int kPons = 8;
// ONUs one PON can hold: the agent keeps 128 positions per PON, and more would no longer fit the
// reply's 16-bit length (1092) or its 102400 bytes (1705).
constexpr size_t kOnusPerPon = 128;

// How an ONU shows in the table entry (bytes 8 and 9) and so in the agent's cache.
enum class onu_state { online, offline, dying, rejected };

struct onu {
    std::array<uint8_t, 6> mac{};
    uint8_t no = 1;  // ONU number, 1-based
    onu_state state = onu_state::online;
    uint16_t code = 0;
    std::string name;
    std::string factory_name;  // what a factory restore puts back
    int offline_polls = 0;     // after a reboot: table polls left before it is online again
    int dying_polls = 0;       // after a dying gasp: table polls left before it shows offline
    onu_state before_cut = onu_state::online;  // what a restored fibre brings back

    bool operator==(const onu&) const = default;
};

// Card status values the daemon reports in payload byte 1.
enum card_status : uint8_t { card_empty = 0, card_up = 1, card_disabled = 2, card_rebooting = 3 };

struct card {
    uint8_t status = card_empty;
    uint16_t code = 0;
    uint16_t aux = 0;
    std::array<uint8_t, 6> mac{};
    uint8_t pons = 0;
    uint8_t flag = 0;
    std::string label;
    int reboot_polls = 0;  // after a reboot: card polls left before it is up again
    uint8_t fail_status = 4;  // what a failed card reports; the model's `fail=`
    bool removed = false;     // pulled from its slot: shows as empty, comes back on insert
    std::array<bool, kPons> cut{};  // fibre of the PON cut: its ONUs are down until restored
    std::array<std::vector<onu>, kPons> onus;

    bool operator==(const card&) const = default;
};

struct model {
    std::string product_code, model_string, app_version, date_text, name, description, location;
    std::string ip, gw, nm, hw_version, serial_number;
    std::array<uint8_t, 6> mac{};
    uint16_t vlan = 1;
    uint8_t pon = 0, ge = 0;
    uint32_t extra_value = 0;
    std::array<card, kSlots> cards;

    bool operator==(const model&) const = default;
};

// Parses a model text. On error returns false with "line N: what" in `error`.
bool parse_model(const std::string& text, model& out, std::string& error);

bool parse_mac(const std::string& s, std::array<uint8_t, 6>& mac);
bool parse_state(const std::string& s, onu_state& st);
std::string mac_text(const std::array<uint8_t, 6>& mac);
// A text from outside (a control line, a requested name) as the log shows it: printable ASCII
// as it is, a backslash doubled, any other byte as \xHH, so that a line stays one line and no
// byte reaches a terminal raw.
std::string printable(const std::string& text);

// Pieces of the model reader that the event reader shares.
std::string trim(const std::string& s);
bool parse_uint(const std::string& s, unsigned long max, unsigned long& out, int base = 10);
// "3/2" -> slot 2, PON 1 (both 0-based); false unless both are 1 to 8.
bool parse_slot_pon(const std::string& s, int& slot, int& pon);
// Splits "k=v k=v name=rest of line" into pairs; `tail_key` takes the rest of the line.
bool parse_pairs(std::istringstream& in, const std::string& tail_key, std::map<std::string, std::string>& out,
                 std::string& error);
}  // namespace vold
