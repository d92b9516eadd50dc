// Any settings file text through the key/value reader, with the keys the programs ask for and
// keys taken from the input, at value buffer sizes from 0 up. Checks the reader's promises on
// the value it hands back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kvconf.h"
#include "common/sandbox.h"
#include "fuzz/fuzz_support.h"

namespace {
const char* const kKeys[] = {"server_ip", "rebootoltonly", "access_password", "enable_password",
                             "mngshell_password"};
constexpr char kFile[] = "/tmp/settings.conf";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t pick = in.byte();
    const int value_size = in.byte() % 160;
    std::string key = pick < 200 ? kKeys[pick % std::size(kKeys)] : std::string(in.chunk(40));
    key = key.c_str();  // the programs' keys are C strings
    fuzz::put_file(kFile, in.rest());

    char value[160];
    std::memset(value, 0x5a, sizeof value);
    const std::string path = appliance::sandbox_path(kFile);
    const int rc = ovrin_read_config_param(path.c_str(), key.c_str(), value, value_size);
    if (value_size == 0) {
        if (rc != -EINVAL) std::abort();
        return 0;
    }
    if (rc == 0 && std::strlen(value) >= static_cast<size_t>(value_size)) std::abort();
    if (rc == -ENOSPC && value[0] != '\0') std::abort();
    if (rc != 0 && rc != -ENOSPC && rc != -ENODATA) std::abort();
    if (rc != 0 && rc != -ENOSPC && static_cast<uint8_t>(value[0]) != 0x5a) std::abort();
    return 0;
}
