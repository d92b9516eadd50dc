// The command seam: the watchdog and the key monitor act on the system by running fixed shell
// command lines. Every line goes through sandbox_command() and the real /bin/sh; tests may bind
// a fake runner that records lines instead.
#pragma once

#include <cstdio>
#include <string_view>

namespace appliance {

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs the line and waits for it; returns its wait status, or -1 when it could not start.
    virtual int run(std::string_view line) = 0;
    // Starts the line with its standard output on the returned stream (nullptr on failure).
    virtual FILE* open_read(std::string_view line) = 0;
    // Closes a stream of open_read and waits for the command; returns its wait status.
    virtual int close_read(FILE* stream) = 0;
};

CommandRunner& commands();
// Binds the seam; nullptr restores the real runner.
void set_commands(CommandRunner* r);

inline int run_command(std::string_view line) { return commands().run(line); }

}  // namespace appliance
