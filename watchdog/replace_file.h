// Replacing a small file in one step, so that a full or failing file system leaves the old
// contents rather than an empty or cut file. Used by the check-file writer and the restart
// counter files. Single-threaded callers; no state.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes `text` to a new file of a unique name beside `path` (`path` followed by six random
// characters), flushes it to storage, gives it `mode`, renames it over `path` and flushes the
// folder. 0 once the new file is in place; -1 on any failure, with `path` untouched and the
// temporary file removed.
int replace_file(const std::string& path, std::string_view text, mode_t mode);
