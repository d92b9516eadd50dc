// A whole agent in one sandbox for the end-to-end tests: the virtual OLT with a model, the
// management console listening on `address`:1126 (plain lines), and appd_qn -f pointed at it.
// The destructor ends the agent with SIGTERM; the Process objects end what is left.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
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

}  // namespace e2e
