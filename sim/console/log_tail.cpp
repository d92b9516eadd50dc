#include "sim/console/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

namespace console {

LogTail::~LogTail() {
    if (fd_ >= 0) close(fd_);
}

bool LogTail::open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

std::vector<std::string> LogTail::poll() {
    std::vector<std::string> lines;
    if (fd_ < 0) return lines;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        partial_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
        lines.push_back(partial_.substr(start, nl - start));
        start = nl + 1;
    }
    partial_.erase(0, start);
    return lines;
}

}  // namespace console
