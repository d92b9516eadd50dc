#include "sim/console/schedule.h"

#include <algorithm>

namespace console {

Product product_of(const std::string& code) {
    Product p;
    if (code == "RY9000") {
        p = {1, 8, true, true, true, true, true};
    } else if (code == "RY6200") {
        p = {2, 1, true, true, true, false, false};
    } else {
        static const char* const single[] = {"RY6400", "RY6400K", "RY6800K", "RY5400"};
        for (size_t i = 0; i < std::size(single); ++i)
            if (code == single[i]) p = {static_cast<uint8_t>(3 + i), 1, false, false, false, false, false};
    }
    return p;
}

Timing timing_of(const vold::model& m) {
    const Product p = product_of(m.product_code);
    unsigned walked = 0, fetched = 0;
    size_t onus = 0, largest = 0;
    for (unsigned s = 0; s < pon_slots(p); ++s) {
        const vold::card& c = m.cards[s];
        const unsigned own = std::min<unsigned>(c.pons, kWalkedPons);
        walked += own;
        if (!p.onus) continue;
        for (unsigned k = 0; k < std::min(own, kFetchedPons); ++k) {
            ++fetched;
            onus += c.onus[k].size();
            largest = std::max(largest, c.onus[k].size());
        }
    }
    Timing t;
    // The agent's pacing: 200 ms after a slot request, 400 ms after an ONU table, six 1 s sleeps
    // between passes; 20 ms after an ONU frame, 200 ms after a PON, 11 s of pauses per cycle.
    const double per_pon_step = 0.2 * walked;
    if (p.onus) t.onu_step = 0.2 * walked + 0.02 * static_cast<double>(onus);
    t.cycle = 11 + 2 * t.onu_step + 3 * per_pon_step;
    // A slot request waits for the report step that holds the device lock, once: the longest
    // ONU step, or the two statistics steps that follow 0xA003 without a pause. Each ONU table
    // it stores waits for the walk of a PON in progress, which holds the ONU lock over its
    // frames: at most the largest PON's.
    const double walk = 0.02 * static_cast<double>(largest);
    t.poll = 6 + 8 * 0.2 + fetched * (0.4 + walk) + std::max(t.onu_step, 2 * per_pon_step);
    return t;
}

double stale_window_s(const vold::model& m) { return 1.1 * timing_of(m).poll + 2; }

}  // namespace console
