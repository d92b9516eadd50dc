// Preloaded into the agent by the capture tests: every sleep lasts a tenth of what was asked, so
// that a real agent runs a dozen report cycles (the first ge statistics come in the 12th) in
// seconds. Nothing else about the program changes; the frames and their order are its own.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

namespace {

constexpr long kFactor = 10;

timespec shorter(const timespec* t) {
    const long long ns = (static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec) / kFactor;
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

}  // namespace

extern "C" int nanosleep(const timespec* req, timespec* rem) {
    using fn = int (*)(const timespec*, timespec*);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "nanosleep"));
    const timespec t = shorter(req);
    return real(&t, rem);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
    using fn = int (*)(clockid_t, int, const timespec*, timespec*);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    if (flags & TIMER_ABSTIME) return real(clock, flags, req, rem);
    const timespec t = shorter(req);
    return real(clock, flags, &t, rem);
}

// The agent's pauses wait on its exit pipe with a time limit.
extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    using fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "ppoll"));
    if (!timeout) return real(fds, n, timeout, mask);
    const timespec t = shorter(timeout);
    return real(fds, n, &t, mask);
}
