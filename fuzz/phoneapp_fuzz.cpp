// Any text as the watchdog's phone-app setting file, read through its own reader and through
// the start-up step that uses it, which leaves the supervised flag at 0 or 1.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "watchdog/supervisor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put_file("/mnt/apps/phoneapp.conf", {reinterpret_cast<const char*>(data), size});
    uint8_t val = 0;
    if (getconfig(69, &val) != 0) std::abort();  // the file is there: it must be read
    phone_app.run_enable = 0x5a;
    qk_phone_app_init();
    if (phone_app.run_enable > 1) std::abort();
    return 0;
}
