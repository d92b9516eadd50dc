// A virtual clock for tests: sleeps return at once, advance "now" and are recorded in order.
// An optional hook runs at each sleep, so a test can change the world at a given step.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace testing_support {

class FakeClock final : public appliance::Clock {
public:
    FakeClock() { appliance::set_clock(this); }
    ~FakeClock() override { appliance::set_clock(nullptr); }

    void sleep_us(uint64_t us) override;
    uint64_t now_us() override;

    // Moves "now" on without a sleep, as time spent blocked elsewhere (in a wait on a socket).
    void advance_us(uint64_t us);
    std::vector<uint64_t> sleeps() const;  // every sleep so far, in microseconds
    void clear();
    // Called after each sleep with its index (0-based) and length.
    void on_sleep(std::function<void(size_t, uint64_t)> hook);

private:
    mutable std::mutex mu_;
    uint64_t now_ = 1000000;
    std::vector<uint64_t> sleeps_;
    std::function<void(size_t, uint64_t)> hook_;
};

}  // namespace testing_support
