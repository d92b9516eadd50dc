/*
 * Holds the process-wide clock pointer, which starts at a real clock built on nanosleep and
 * CLOCK_MONOTONIC and can be swapped atomically.
 */
#include "common/clock.h"

#include <atomic>
#include <ctime>

namespace appliance {

namespace {

class RealClock final : public Clock {
public:
    void sleep_us(uint64_t us) override {
        // Whole seconds are split off because tv_nsec must stay below 1000000000: 1500000 us
        // becomes 1 s and 500000000 ns.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
    uint64_t now_us() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    }
};

RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};

}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_real_clock, std::memory_order_release); }

}  // namespace appliance
