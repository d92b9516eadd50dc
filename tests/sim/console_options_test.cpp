// The console's command line: loopback addresses only, and numbers that are finite and in range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/console/options.h"

namespace {

// Builds the argc and argv that a real start would give. The arguments come by value because the
// program name is inserted in front and parse_options takes writable char pointers. The pointers
// are collected after that insert, since it moves the strings and would leave earlier pointers
// dangling. argv has no closing null pointer, so argc alone marks its end.
bool parse(std::vector<std::string> args, console::Options& o, std::string& error) {
    args.insert(args.begin(), "mgmt_console");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return console::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(ConsoleOptions, RefusesWhatItCannotHonour) {
    struct bad_case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--listen", "0.0.0.0"}, "--listen takes a loopback address (127.0.0.0/8) only: 0.0.0.0"},
        {{"--listen", "192.168.1.10"}, "--listen takes a loopback address (127.0.0.0/8) only: 192.168.1.10"},
        {{"--listen", "128.0.0.1"}, "--listen takes a loopback address (127.0.0.0/8) only: 128.0.0.1"},
        {{"--listen", "localhost"}, "not an IPv4 address: localhost"},
        {{"--run-for", "nan"}, "--run-for: not a number: nan"},
        {{"--run-for", "inf"}, "--run-for: not a number: inf"},
        {{"--run-for", "1e400"}, "--run-for: not a number: 1e400"},
        {{"--run-for", "-1"}, "--run-for: -1 is out of range (0 to 1e+07)"},
        {{"--run-for", ""}, "--run-for: not a number: "},
        {{"--run-for", "5s"}, "--run-for: not a number: 5s"},
        {{"--view-every", "0.05"}, "--view-every: 0.05 is out of range (0.1 to 1e+07)"},
        {{"--return-ms", "-nan"}, "--return-ms: not a whole number: -nan"},
        {{"--return-ms", "1e12"}, "--return-ms: 1e12 is out of range (0 to 1e+07)"},
        {{"--gap-ms", "2.5"}, "--gap-ms: not a whole number: 2.5"},
        {{"--rcvbuf", "3e9"}, "--rcvbuf: 3e9 is out of range (0 to 1e+09)"},
        {{"--gap-ms"}, "--gap-ms needs milliseconds"},
    };
    // Fresh options and error text for each case, so that nothing left by one refusal can satisfy
    // the next.
    for (const auto& c : cases) {
        console::Options o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error)) << c.args[0];
        EXPECT_EQ(error, c.error);
    }
}

// The limits themselves are accepted: 0.1, 10000000, 0 and 1e9 each sit exactly on one. A
// whole-number option may also be written with an exponent.
TEST(ConsoleOptions, TakesLoopbackAddressesAndNumbersAtTheirLimits) {
    console::Options o;
    std::string error;
    ASSERT_TRUE(parse({"--listen", "127.200.3.4", "--run-for", "2.5", "--view-every", "0.1", "--return-ms", "10000000",
                       "--gap-ms", "0", "--rcvbuf", "1e9"},
                      o, error))
        << error;
    EXPECT_EQ(o.address, "127.200.3.4");
    EXPECT_EQ(o.run_for, 2.5);
    EXPECT_EQ(o.view_every, 0.1);
    EXPECT_EQ(o.return_ms, 10000000u);
    EXPECT_EQ(o.gap_ms, 0u);
    EXPECT_EQ(o.rcvbuf, 1000000000);
}

}  // namespace
