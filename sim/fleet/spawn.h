// Process and address helpers of the fleet: starting a child tied to the fleet's life, and finding
// a free loopback address for the fleet's own console.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fleet {

// Starts a program with `extra` added to the environment. The child dies with the fleet (a fleet
// killed outright leaves nothing running), has the fleet's signal dispositions reset, and reads
// from a pipe the fleet keeps (when `stdin_fd` is given) or /dev/null. Output goes to `out_path`.
// Returns -1 with errno set when the fork fails or the child cannot open its output or run the
// program (a missing or non-executable file is known at once, not as an exit status later).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& out_path, int* stdin_fd);

// A loopback address whose port 1126 is free, so that two fleets or suites never collide.
std::string free_loopback_address();

}  // namespace fleet
