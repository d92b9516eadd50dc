// mgmt_console: a management server for the cloud agent to talk to (see README.md).
#include <cstdio>

#include "sim/console/options.h"
#include "sim/console/server.h"
#include "sim/sandbox_guard.h"

int main(int argc, char** argv) {
    // Reading the command line touches nothing, so a question about it needs no sandbox.
    console::Options options;
    std::string error;
    if (!console::parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "mgmt_console: %s\n%s", error.c_str(), console::usage());
        return 2;
    }
    if (options.help || options.version) {
        std::fputs(options.help ? console::usage() : console::version_line(), stdout);
        return 0;
    }
    // The console maps no appliance path, but it is one of a sandbox's peers: the same rule
    // keeps the whole set inside one, and nothing of it running loose on the host.
    if (!sim::sandbox_or_board("mgmt_console")) return 1;
    return console::run_console(options);
}
