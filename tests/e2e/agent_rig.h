// A whole agent in one sandbox for the end-to-end tests: the virtual OLT with a model, the
// management console listening on `address`:1126 (plain lines), and appd_qn -f pointed at it.
// The destructor ends the agent with SIGTERM; the Process objects end what is left. Every
// virtual OLT of the agent's tests varies what the daemon's contract leaves free
// (olt_variation).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace e2e {

// Whether the virtual OLTs of this test run order each ONU table as they like (the contract leaves
// the order to the daemon): in half the runs, or as VOLD_ORDER (shuffle, keep) or VOLD_JUNK say.
// A console that checks the agent's frames is then told so (console_variation), since the order
// it knows is the model's.
inline bool olt_shuffles_tables() {
    static const bool shuffles = [] {
        if (const char* order = std::getenv("VOLD_ORDER"); order && *order) return std::string(order) == "shuffle";
        if (const char* fields = std::getenv("VOLD_JUNK"); fields && *fields)
            return std::string(fields) == "all" || std::string(fields).find("onu-order") != std::string::npos;
        return (std::random_device{}() & 1) != 0;
    }();
    return shuffles;
}

// The console's switches that go with the virtual OLTs' variation.
inline std::vector<std::string> console_variation() {
    return olt_shuffles_tables() ? std::vector<std::string>{"--verify-any-order"} : std::vector<std::string>{};
}

// The virtual OLT's switches for a daemon that differs from ours wherever the contract lets it
// (sim/vold/README.md): junk in every free field from a fresh seed on every run, the ONU tables
// in an order of their own in half the runs, replies held back a random 0 to `jitter_ms`, and the
// corrTag as VOLD_TAGS says ("echo", the default, or "zero", a daemon that never echoed one;
// ctest runs the agent's tests in both). The seed is printed; VOLD_JUNK_SEED=N runs the same
// junk again, VOLD_JUNK=FIELDS narrows down which fields a failure needs.
inline std::vector<std::string> olt_variation(int jitter_ms = 20) {
    unsigned long long seed = 0;
    if (const char* pinned = std::getenv("VOLD_JUNK_SEED"); pinned && *pinned) {
        seed = std::strtoull(pinned, nullptr, 10);
    } else {
        std::random_device fresh;
        seed = (static_cast<unsigned long long>(fresh()) << 32 | fresh()) % 1000000000000ULL;
    }
    const char* tags = std::getenv("VOLD_TAGS");
    const std::string tag_mode = tags && std::string(tags) == "zero" ? "zero" : "echo";
    const char* fields = std::getenv("VOLD_JUNK");
    const char* order = olt_shuffles_tables() ? "shuffle" : "keep";
    const std::string junk = fields && *fields ? fields
                             : olt_shuffles_tables() ? "all"
                                                     : "onu-pon,onu-entry,onu-tail,sys,slot,ret,len,tail";
    std::printf("[ vold     ] junk %s, seed %llu, tags %s, jitter 0-%d ms "
                "(again: VOLD_JUNK_SEED=%llu VOLD_TAGS=%s VOLD_ORDER=%s)\n",
                junk.c_str(), seed, tag_mode.c_str(), jitter_ms, seed, tag_mode.c_str(), order);
    std::fflush(stdout);
    return {"--junk", junk, "--junk-seed", std::to_string(seed), "--tags", tag_mode, "--jitter-ms",
            std::to_string(jitter_ms)};
}

// The environment of a fleet whose every virtual OLT varies what the daemon's contract leaves
// free, with `env` added; the jitter is small, as some runs cut the agents' sleeps short.
inline std::vector<std::string> olt_env(std::vector<std::string> env = {}) {
    std::string words;
    for (const std::string& w : olt_variation(2)) words.append(words.empty() ? "" : " ").append(w);
    env.push_back("APPLIANCE_FLEET_OLT_SWITCHES=" + words);
    words.clear();
    for (const std::string& w : console_variation()) words.append(words.empty() ? "" : " ").append(w);
    env.push_back("APPLIANCE_FLEET_CONSOLE_SWITCHES=" + words);
    return env;
}

// virtual_olt with `model` (a path), the variation and then `switches`.
inline std::vector<std::string> olt_argv(const std::string& model, const std::vector<std::string>& switches = {},
                                         int jitter_ms = 20) {
    std::vector<std::string> argv = {testing_support::bin_path("virtual_olt"), "--model", model};
    const std::vector<std::string> varied = olt_variation(jitter_ms);
    argv.insert(argv.end(), varied.begin(), varied.end());
    argv.insert(argv.end(), switches.begin(), switches.end());
    return argv;
}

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
        olt = std::make_unique<Process>(olt_argv(model_path, olt_switches));
        std::vector<std::string> console_argv = {bin_path("mgmt_console"), "--listen", address, "--plain"};
        console_argv.insert(console_argv.end(), console_switches.begin(), console_switches.end());
        for (const std::string& s : console_variation()) console_argv.push_back(s);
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
