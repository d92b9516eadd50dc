// The time seam: every pause and every reading of "now" in the three programs goes through
// clock(), which main() leaves bound to the real clock and tests bind to a fake, so that long
// waits (20 s settle, 11 s cycle, 21 s channel time-outs) are tested in microseconds.
#pragma once

#include <cstdint>

namespace appliance {

class Clock {
public:
    virtual ~Clock() = default;
    // Sleeps about `us` microseconds. A signal cuts the real sleep short (no restart), as the
    // programs' pauses are meant to end early when a signal arrives.
    virtual void sleep_us(uint64_t us) = 0;
    // Monotonic time in microseconds.
    virtual uint64_t now_us() = 0;
};

Clock& clock();
// Binds the seam; nullptr restores the real clock. Set before any thread that uses it starts.
void set_clock(Clock* c);

inline void sleep_us(uint64_t us) { clock().sleep_us(us); }
inline void sleep_ms(uint64_t ms) { clock().sleep_us(ms * 1000); }
inline void sleep_s(uint64_t s) { clock().sleep_us(s * 1000000); }
inline uint64_t now_us() { return clock().now_us(); }

}  // namespace appliance
