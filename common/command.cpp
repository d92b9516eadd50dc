/*
 * Runs shell lines, once mapped through the sandbox, either to completion with fork and waitpid or
 * as a stream with popen and pclose; an atomic pointer selects the runner in use.
 */
#include "common/command.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/sandbox.h"

namespace appliance {

namespace {

class ShellRunner final : public CommandRunner {
public:
    int run(std::string_view line) override {
        // Built before the fork, so that the child has nothing to allocate and goes straight to
        // exec.
        std::string cmd = sandbox_command(line);
        pid_t pid = fork();
        if (pid == -1) return -1;
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            // _exit keeps the child from flushing stdio buffers copied from the parent.
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) == -1) {
            if (errno != EINTR) return -1;
        }
        return status;
    }
    FILE* open_read(std::string_view line) override {
        return popen(sandbox_command(line).c_str(), "r");
    }
    int close_read(FILE* stream) override { return stream ? pclose(stream) : -1; }
};

ShellRunner g_shell;
std::atomic<CommandRunner*> g_runner{&g_shell};

}  // namespace

CommandRunner& commands() { return *g_runner.load(std::memory_order_acquire); }

void set_commands(CommandRunner* r) { g_runner.store(r ? r : &g_shell, std::memory_order_release); }

}  // namespace appliance
