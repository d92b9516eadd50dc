// The virtual OLTs' event logs as the console follows them (--events), read in whole lines as
// they grow. Owned by the console's one thread.
#pragma once

#include <string>
#include <vector>

namespace console {

// The growing event log, read in whole lines from where the last read stopped.
class LogTail {
public:
    ~LogTail();
    bool open(const std::string& path, std::string& error);
    // The lines appended since the last call (a line still being written waits for its end).
    std::vector<std::string> poll();

private:
    int fd_ = -1;
    std::string partial_;
};

}  // namespace console
