// A whole agent in one sandbox for the end-to-end tests: the virtual OLT with a model, the
// management console listening on `address`:1126 (plain lines), and appd_qn -f pointed at it.
// The destructor ends the agent with SIGTERM; the Process objects end what is left.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace e2e {

struct AgentRig {
    // `model` is the model's path, or its text when it does not end in ".model".
    AgentRig(const std::string& address, const std::string& model,
             const std::vector<std::string>& olt_switches = {},
             const std::vector<std::string>& console_switches = {}) {
        using namespace std::chrono_literals;
        using testing_support::bin_path;
        using testing_support::Process;
        box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
        std::string model_path = model;
        if (!model.ends_with(".model")) {
            box.write("/model", model);
            model_path = box.path("/model");
        }
        std::vector<std::string> olt_argv = {bin_path("virtual_olt"), "--model", model_path};
        olt_argv.insert(olt_argv.end(), olt_switches.begin(), olt_switches.end());
        olt = std::make_unique<Process>(olt_argv);
        std::vector<std::string> console_argv = {bin_path("mgmt_console"), "--listen", address, "--plain"};
        console_argv.insert(console_argv.end(), console_switches.begin(), console_switches.end());
        console = std::make_unique<Process>(console_argv);
        EXPECT_TRUE(olt->wait_for("listening on", 5s)) << olt->output();
        EXPECT_TRUE(console->wait_for("listen address=", 5s)) << console->output();
        agent = std::make_unique<Process>(std::vector<std::string>{bin_path("appd_qn"), "-f"});
    }
    ~AgentRig() {
        olt->signal(SIGCONT);  // a test may have left it stopped
        agent->signal(SIGTERM);
        agent->wait_exit(std::chrono::seconds(60));
    }

    testing_support::Sandbox box;
    std::unique_ptr<testing_support::Process> olt, console, agent;
};

// Waits until the output of `proc` (from byte `from` on) holds `line`, in which "tag=*" stands for
// a request's tag, whatever number the agent gave it: the virtual OLT's request lines, such as
// "req type=28 slot=2 len=37 tag=* action=3 (disable)".
inline bool wait_for_request(const testing_support::Process& proc, const std::string& line,
                             std::chrono::milliseconds timeout, size_t from = 0) {
    const size_t star = line.find("tag=*") + 4;
    const std::string head = line.substr(0, star), rest = line.substr(star + 1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string out = proc.output();
        for (size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + 1)) {
            const size_t digits = out.find_first_not_of("0123456789", at + head.size());
            if (digits != std::string::npos && digits > at + head.size() && out.compare(digits, rest.size(), rest) == 0)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2e
