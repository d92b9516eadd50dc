#include "watchdog/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int replace_file(const std::string& path, std::string_view text, mode_t mode) {
    std::vector<char> tmp(path.begin(), path.end());
    for (char c : std::string_view("XXXXXX")) tmp.push_back(c);
    tmp.push_back('\0');
    appliance::unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return -1;
    // The new contents must be on storage before they replace the old: a power cut after the
    // rename must not leave an empty file behind.
    bool ok = write_all(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || std::rename(tmp.data(), path.c_str()) != 0) {
        ::unlink(tmp.data());
        return -1;
    }
    // Makes the rename itself durable.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    appliance::unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return 0;
}
