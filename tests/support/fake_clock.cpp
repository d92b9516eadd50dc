/*
 * Keeps a virtual time under one mutex: a sleep adds to it, is logged and is then reported to the
 * hook, while an advance just adds to it.
 */
#include "tests/support/fake_clock.h"

namespace testing_support {

void FakeClock::sleep_us(uint64_t us) {
    std::function<void(size_t, uint64_t)> hook;
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += us;
        index = sleeps_.size();
        sleeps_.push_back(us);
        hook = hook_;
    }
    // The hook runs from a copy with mu_ released, so it may call back into this clock, even
    // on_sleep(), without deadlock.
    if (hook) hook(index, us);
}

void FakeClock::advance_us(uint64_t us) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += us;
}

uint64_t FakeClock::now_us() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
}

std::vector<uint64_t> FakeClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
}

void FakeClock::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
}

void FakeClock::on_sleep(std::function<void(size_t, uint64_t)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

}  // namespace testing_support
