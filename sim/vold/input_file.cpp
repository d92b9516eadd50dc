/*
 * Reads a whole file through the bounded regular-file helper and, on failure, turns errno into one
 * readable line on standard error.
 */
#include "sim/vold/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files.h"

namespace vold {

bool read_input_file(const std::string& path, std::string& out) {
    if (appliance::read_regular(path, out, kInputFileLimit)) return true;
    // Saved at once, since the calls below may overwrite errno.
    const int err = errno;
    struct stat st{};
    std::string why;
    if (err == EFBIG)
        why = "larger than " + std::to_string(kInputFileLimit >> 20) + " MiB";
    else if (err == ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        why = "not a regular file";  // refused as if missing: say which
    else
        why = std::strerror(err);
    std::fprintf(stderr, "virtual_olt: cannot read %s: %s\n", path.c_str(), why.c_str());
    out.clear();
    return false;
}

}  // namespace vold
