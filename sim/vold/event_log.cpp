/*
 * Applies events to devices and records the ones they accept. apply_line parses a text once and
 * calls apply for each endpoint in its range; the generator and the script call apply directly
 * with a ready event. start must come before the first event, because it sets both the numbering
 * and the zero point of the elapsed times.
 */
#include "sim/vold/event_log.h"

#include <time.h>

namespace vold {

namespace {

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

event_log::~event_log() {
    if (file_) std::fclose(file_);
}

bool event_log::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) return false;
    // Line by line: a reader follows the log while the network changes.
    std::setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
}

void event_log::start(uint64_t start_ms, uint64_t first, uint64_t step) {
    start_ms_ = start_ms;
    // One step is taken off because apply adds it before use. With first 1 and step 4 the unsigned
    // value wraps below zero, and the first addition brings it back to 1.
    seq_ = first - step;
    step_ = step;
}

void event_log::apply(endpoint& ep, const event& e, const char* source) {
    std::string why;
    const std::string text = event_text(e);
    if (!ep.device->apply(e, why)) {
        std::printf("%sevent refused: %s: %s\n", ep.prefix.c_str(), printable(text).c_str(), printable(why).c_str());
        return;
    }
    // The number is taken after the device has accepted the event, so refusals leave no gaps.
    const uint64_t seq = seq_ += step_;
    const std::string mac = mac_text(ep.device->state().mac);
    if (file_)
        std::fprintf(file_, "%llu %.6f +%.3f %s %s %s\n", static_cast<unsigned long long>(seq), wall_seconds(),
                     static_cast<double>(now_ms() - start_ms_) / 1000.0, mac.c_str(), source, text.c_str());
    // Quiet silences accepted events on standard output only; refusals are still shown there and
    // the file is still written.
    if (!quiet_)
        std::printf("%sevent %llu %s %s\n", ep.prefix.c_str(), static_cast<unsigned long long>(seq), mac.c_str(),
                    printable(text).c_str());
}

void event_log::apply_line(const std::string& text, std::vector<endpoint>& eps, size_t first, size_t last,
                           const char* source) {
    event e;
    std::string error;
    // A text that does not parse is refused once for the whole range, before any device is
    // touched.
    if (!parse_event(text, e, error)) {
        std::printf("event refused: %s: %s\n", printable(text).c_str(), printable(error).c_str());
        return;
    }
    for (size_t i = first; i < last; ++i) apply(eps[i], e, source);
}

}  // namespace vold
