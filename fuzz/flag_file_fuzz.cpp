// Any text as the key monitor's flag file: read, its flag taken, and the file removed once read.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/kvconf.h"
#include "common/sandbox.h"
#include "fuzz/fuzz_support.h"
#include "keymon/monitor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr char kFlagFile[] = "/tmp/ry6200.conf";
    fuzz::put_file(kFlagFile, {reinterpret_cast<const char*>(data), size});
    const std::string path = appliance::sandbox_path(kFlagFile);
    char value[128];
    const bool has_flag = ovrin_read_config_param(path.c_str(), "rebootoltonly", value, sizeof value) == 0;
    int flag = 0;
    if (getOltRebootFlag(&flag) != 0) std::abort();
    struct stat st{};
    if ((::stat(path.c_str(), &st) == 0) == has_flag) std::abort();  // removed once its flag is read
    fuzz::remove_file(kFlagFile);
    return 0;
}
