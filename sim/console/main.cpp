// mgmt_console: a management server for the cloud agent to talk to (see README.md).
#include <cstdio>

#include "sim/console/options.h"
#include "sim/console/server.h"

int main(int argc, char** argv) {
    console::Options options;
    std::string error;
    if (!console::parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "mgmt_console: %s\n%s", error.c_str(), console::usage());
        return 2;
    }
    return console::run_console(options);
}
