#include "sim/vold/event_script.h"

#include <cstdio>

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
    for (const auto& ev : lines_)
        if (ev.target > static_cast<int>(appliances)) {
            std::fprintf(stderr, "virtual_olt: %s: @%d: there are %zu appliances\n", path.c_str(), ev.target,
                         appliances);
            return 2;
        }
    return 0;
}

uint64_t event_script::due_ms(const event_log& log) const {
    return next_ < lines_.size() ? log.start_ms() + static_cast<uint64_t>(lines_[next_].at * 1000) : UINT64_MAX;
}

void event_script::fire(uint64_t now, std::vector<endpoint>& eps, event_log& log) {
    while (due_ms(log) <= now) {
        const scripted_event& ev = lines_[next_++];
        const size_t first = ev.target ? static_cast<size_t>(ev.target) - 1 : 0;
        const size_t last = ev.target ? first + 1 : eps.size();
        for (size_t i = first; i < last; ++i) log.apply(eps[i], ev.e, "script");
    }
}

}  // namespace vold
