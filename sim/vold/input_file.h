// The files the program reads at start: the model (--model, and each of a --serve list), the
// event script (--events) and the fleet's list (--serve). Regular files only, read through the
// daemons' own helper with a bound: a FIFO, a device or a directory would otherwise block the
// start for ever, read without end, or read as an empty file.
#pragma once

#include <cstddef>
#include <string>

namespace vold {

// Larger than any of them needs: a full chassis written ONU by ONU is under 1 MiB.
constexpr size_t kInputFileLimit = 16u << 20;

// The whole file in `out`; false after "virtual_olt: cannot read PATH: REASON" on standard error.
bool read_input_file(const std::string& path, std::string& out);

}  // namespace vold
