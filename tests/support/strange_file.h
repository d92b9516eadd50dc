// Files that are not regular files, placed where a program expects a settings or flag file, and
// a way to call a reader that might block on one without blocking the test.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

enum class StrangeKind { fifo_without_writer, link_to_dev_zero, directory };

struct StrangeFile {
    const char* name;
    StrangeKind kind;
};

inline constexpr StrangeFile kStrangeFiles[] = {
    {"fifo_without_writer", StrangeKind::fifo_without_writer},
    {"link_to_dev_zero", StrangeKind::link_to_dev_zero},
    {"directory", StrangeKind::directory},
};

// Makes `path` (its folder must exist) the strange file, replacing a regular file there.
void make_strange_file(const std::string& path, StrangeKind kind);

// Runs `fn` in a child process and returns its result (0-255), or -1 when it was still running
// after `limit` (a blocked open or an endless read) and had to be ended.
int run_with_limit(const std::function<int()>& fn, std::chrono::seconds limit);

}  // namespace testing_support
