// How the simulators read a file they are given (a model, a list, a script, a profile): through the
// daemons' own file helper, so that a FIFO never holds them, a device or a directory is refused
// and a file larger than the bound is not read on. Shared by the console and the fleet.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/files.h"

namespace sim {

// A device model: a full chassis, 8192 ONUs on one line each, is about 1 MiB.
constexpr size_t kModelFileBytes = size_t{8} << 20;

// Reads the regular file `path` whole, at most `limit` bytes. False with `why` saying what was
// found instead ("not a regular file", "larger than N bytes", or the system's reason).
inline bool read_input(const std::string& path, std::string& out, size_t limit, std::string& why) {
    if (appliance::read_regular(path, out, limit)) return true;
    const int err = errno;
    struct stat st{};
    if (err == EFBIG) why = "larger than " + std::to_string(limit) + " bytes";
    else if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) why = "not a regular file";
    else why = std::strerror(err);
    out.clear();
    return false;
}

}  // namespace sim
