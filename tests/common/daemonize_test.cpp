#include "common/daemonize.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Case {
    std::vector<const char*> args;  // after the program name
    bool foreground;
};

TEST(CommandLineRule, OnlyOneArgumentStartingWithDashF) {
    const Case cases[] = {
        {{"-f"}, true},   {{"-fx"}, true},  {{"-foreground"}, true}, {{}, false},
        {{"-f", "x"}, false}, {{"f"}, false}, {{"-x"}, false},      {{"-"}, false},
        {{""}, false},    {{"x", "-f"}, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        EXPECT_EQ(appliance::foreground_requested(static_cast<int>(argv.size() - 1), argv.data()),
                  c.foreground)
            << "args: " << c.args.size() << (c.args.empty() ? "" : c.args[0]);
    }
}

}  // namespace
