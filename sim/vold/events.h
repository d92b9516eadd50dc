// Network events of the virtual OLT: an ONU that goes offline, sends a dying gasp, is rejected,
// joins, leaves or is renamed; a PON whose fibre is cut and restored; a card that fails, comes up,
// is pulled or put back. Owns the event text (control line, script line, log line), the rules an
// event must keep (checked in full before anything changes) and the seeded generator of a churning
// network. Plain functions over a model; single-threaded like the olt that owns the model.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/vold/model.h"

namespace vold {

enum class event_kind {
    onu_offline, onu_online, onu_dying, onu_rejected, onu_join, onu_leave, onu_rename,
    pon_cut, pon_restore,
    card_fail, card_up, card_remove, card_insert,
};
constexpr int kEventKinds = 13;

struct event {
    event_kind kind = event_kind::onu_offline;
    int slot = 0;  // 0-based
    int pon = 0;   // 0-based; ONU and PON events
    std::array<uint8_t, 6> mac{};  // ONU events
    std::string name;              // rename; join (optional)
    uint16_t code = 0;             // join
    uint8_t no = 0;                // join: 0 takes the lowest number free on the PON

    bool operator==(const event&) const = default;
};

// "onu offline", "pon cut", "card fail", ...: the words the event's text starts with.
const char* kind_name(event_kind k);
// The event as one line that parse_event reads back: "onu offline 1/2 5c:1c:3d:62:02:03",
// "onu join 1/2 06:00:00:00:00:01 code=6401 no=19 name=new one", "pon cut 1/3", "card fail 2".
std::string event_text(const event& e);
// Reads the text of one event; false with the reason in `error`.
bool parse_event(const std::string& text, event& e, std::string& error);

// Whether `e` keeps the model's rules (the ONU exists, a PON holds at most 128 ONUs, MACs are
// unique, a card can only fail while it is in its slot, ...): false with the reason otherwise.
bool check_event(const model& m, const event& e, std::string& why);
// Checks `e` and, only when it passes, applies all of it. A dying gasp (also each ONU of a cut
// PON) shows state 3 in the next `dying_polls` ONU tables of its PON, then offline.
bool apply_event(model& m, const event& e, int dying_polls, std::string& why);

// One line of an event script: "at SECONDS [@N] EVENT"; `target` 0 for every appliance.
struct scripted_event {
    double at = 0;
    int target = 0;
    event e;
    int line = 0;  // in the script's text
};
// Reads a script ('#' comments and blank lines skipped), ordered by time (stable for equal times).
bool parse_script(const std::string& text, std::vector<scripted_event>& out, std::string& error);
// The head of one script line, trimmed: "at SECONDS REST", SECONDS from 0 to 10000000; false when
// the line does not start so.
bool parse_at(const std::string& line, double& at, std::string& rest);
// `script`'s events for appliance `target` (1-based; the lines without @N are every appliance's)
// played against `m` in order, as the virtual OLT applies them when nothing else changes the
// model: the ones it would refuse, each as its position in `script` and the reason.
std::vector<std::pair<size_t, std::string>> play_script(model m, const std::vector<scripted_event>& script, int target,
                                                        int dying_polls);

// Event categories a generator may draw from.
enum churn_kinds : unsigned { churn_onu = 1, churn_pon = 2, churn_card = 4, churn_all = 7 };
// "onu,pon" -> churn_onu | churn_pon; false for an unknown word or an empty list.
bool parse_churn_kinds(const std::string& text, unsigned& out);

// A seeded stream of numbers (splitmix64, its own arithmetic): the same seed gives the same
// numbers on every platform.
class seeded_stream {
public:
    explicit seeded_stream(uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
    uint64_t next();
    // A uniform choice among n (n > 0).
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t state_;
};

// A seeded source of valid events: the same seed, model and sequence of calls give the same
// events on every platform (its own generator and arithmetic, no library distribution).
class churn {
public:
    churn(uint64_t seed, unsigned kinds) : rng_(seed), kinds_(kinds) {}

    // Seconds to the next event of a Poisson stream of `rate` per second.
    double gap(double rate);
    // A uniform choice among n (n > 0).
    size_t below(size_t n) { return rng_.below(n); }
    // An event that check_event accepts for `m`, drawn from the enabled categories; false when the
    // model offers none (no card, say). ONU events go to ONUs that the server can see (card up,
    // fibre whole); a joining ONU's MAC carries the device MAC's last three bytes, so that it is
    // unique across a fleet. Without `names_shown` (a product whose reports carry no ONU name)
    // it draws no rename.
    bool pick(const model& m, event& e, bool names_shown = true);

private:
    bool pick_onu(const model& m, event& e, bool names_shown);
    bool pick_pon(const model& m, event& e);
    bool pick_card(const model& m, event& e);

    seeded_stream rng_;
    unsigned kinds_;
    uint32_t joined_ = 0;
};

}  // namespace vold
