// Any process listing through the watchdog's three probes: the column header is skipped, every
// other line is searched, and a listing cut anywhere (long lines, no final newline, zero bytes)
// still gives found or not found.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "watchdog/supervisor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    fuzz::fake_commands();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::listing().assign(reinterpret_cast<const char*>(data), size);
    for (int (*probe)() : {get_ps_snmpd, get_ps_httpd, get_ps_appd}) {
        const int rc = probe();
        if (rc != 0 && rc != -1) std::abort();
    }
    return 0;
}
