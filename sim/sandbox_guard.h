// The rule every simulator follows before it does anything: it binds, unlinks and writes the
// appliance's own fixed paths, so it runs only under a sandbox root, or on the emulated board,
// whose init alone sets APPLIANCE_BOARD=1 (there the appliance's paths are the board's own).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/sandbox.h"

namespace sim {

// True when `program` may run here; otherwise says why on standard error.
inline bool sandbox_or_board(const char* program) {
    if (!appliance::sandbox_root().empty()) return true;
    const char* board = std::getenv("APPLIANCE_BOARD");
    if (board && std::strcmp(board, "1") == 0) return true;
    std::fprintf(stderr,
                 "%s: set APPLIANCE_ROOT to the sandbox (an absolute directory): a simulator never "
                 "runs on this machine's own paths\n",
                 program);
    return false;
}

}  // namespace sim
