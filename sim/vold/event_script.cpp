/*
 * Loads a timed list of events, checks it against the fleet and plays it as time passes.
 * check_targets belongs before fire, which indexes the endpoints by target without a check of its
 * own. fire moves next_ forward through lines_ and does not go back, so each entry is played once.
 */
#include "sim/vold/event_script.h"

#include <cstdio>
#include <map>

#include "sim/vold/input_file.h"

namespace vold {

int event_script::load(const std::string& path) {
    std::string text, error;
    if (!read_input_file(path, text)) return 1;
    if (!parse_script(text, lines_, error)) {
        std::fprintf(stderr, "virtual_olt: %s: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    return 0;
}

int event_script::check_targets(const std::string& path, size_t appliances) const {
    // Targets count from 1, and 0 stands for all appliances, so it passes for a fleet of any size.
    for (const auto& ev : lines_)
        if (ev.target > static_cast<int>(appliances)) {
            std::fprintf(stderr, "virtual_olt: %s: @%d: there are %zu appliances\n", path.c_str(), ev.target,
                         appliances);
            return 2;
        }
    return 0;
}

int event_script::check_models(const std::string& path, const std::vector<endpoint>& eps, int dying_polls) const {
    struct refusal {
        size_t count = 0;
        std::string first;
    };
    // Refusals are gathered by script line, so a line refused on 3 of 4 appliances gives one
    // message with the count and the first reason, and messages come out in line order.
    std::map<int, refusal> by_line;
    for (size_t i = 0; i < eps.size(); ++i)
        for (const auto& [k, why] : play_script(eps[i].device->state(), lines_, static_cast<int>(i) + 1, dying_polls)) {
            refusal& r = by_line[lines_[k].line];
            if (r.count++ == 0) r.first = (eps.size() > 1 ? "@" + std::to_string(i + 1) + ": " : "") + why;
        }
    for (const auto& [line, r] : by_line) {
        int named = 0;
        // A line aimed at one appliance counts as 1, which drops the "refused on" part from the
        // message.
        for (const auto& ev : lines_)
            if (ev.line == line) named = ev.target ? 1 : static_cast<int>(eps.size());
        std::fprintf(stderr, "virtual_olt: %s: line %d: %s%s\n", path.c_str(), line,
                     named > 1 ? ("refused on " + std::to_string(r.count) + " of the " + std::to_string(named) +
                                  " appliances, first ").c_str()
                               : "",
                     r.first.c_str());
    }
    return by_line.empty() ? 0 : 2;
}

uint64_t event_script::due_ms(const event_log& log) const {
    // With a start of 10000 ms, an entry at 1.5 seconds is due at 11500. The value after the last
    // entry also ends the loop in fire.
    return next_ < lines_.size() ? log.start_ms() + static_cast<uint64_t>(lines_[next_].at * 1000) : UINT64_MAX;
}

void event_script::fire(uint64_t now, std::vector<endpoint>& eps, event_log& log) {
    // Entries go strictly in list order: one with an earlier time still waits for those before it.
    while (due_ms(log) <= now) {
        const scripted_event& ev = lines_[next_++];
        const size_t first = ev.target ? static_cast<size_t>(ev.target) - 1 : 0;
        const size_t last = ev.target ? first + 1 : eps.size();
        for (size_t i = first; i < last; ++i) log.apply(eps[i], ev.e, "script");
    }
}

}  // namespace vold
