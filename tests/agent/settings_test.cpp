/*
 * Checks which server address load_server_endpoint takes from the configuration file and what it
 * prints about the choice. Each case gets a fresh sandbox, with or without the file, and a zeroed
 * sockaddr_in, so nothing carries over from the case before. Only a complete dotted IPv4 address
 * is accepted; every other case ends at the default address.
 */
#include "agent/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "agent/agent_state.h"
#include "tests/support/sandbox_fixture.h"

namespace {

TEST(ServerEndpoint, FromTheFileOrTheDefault) {
    const std::string dflt = APPLIANCE_DEFAULT_SERVER_IP;
    const std::string file = "/mnt/apps/appd_qn.conf";
    const std::string fallback = ", using the default " + dflt + "\n";
    const std::string none = "no server_ip in " + file + fallback;
    // Eighty digits, far beyond the 15 characters of the longest dotted address. This case has a
    // message of its own that does not quote the value.
    const std::string long_conf = "server_ip=" + std::string(80, '1') + "\n";
    // Each case names the whole line, so that a branch printing another one's text fails.
    const struct {
        const char* conf;  // nullptr: no file
        const char* address;
        std::string log;
    } cases[] = {
        {nullptr, APPLIANCE_DEFAULT_SERVER_IP, none},
        {"# server_ip = 10.1.1.1\n", APPLIANCE_DEFAULT_SERVER_IP, none},
        {"server_ip = 127.0.1.9\n", "127.0.1.9", "server_ip 127.0.1.9 from " + file + "\n"},
        {"other=1\nserver_ip\t10.20.30.40\n", "10.20.30.40", "server_ip 10.20.30.40 from " + file + "\n"},
        {"server_ip=mgmt.example\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"mgmt.example\" in " + file + fallback},
        {"server_ip=10.1.2\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"10.1.2\" in " + file + fallback},
        {"server_ip=256.1.1.1\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"256.1.1.1\" in " + file + fallback},
        {"server_ip=\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"\" in " + file + fallback},
        {long_conf.c_str(), APPLIANCE_DEFAULT_SERVER_IP,
         "server_ip in " + file + " too long" + fallback},
    };
    for (const auto& c : cases) {
        testing_support::Sandbox box;
        if (c.conf) box.write("/mnt/apps/appd_qn.conf", c.conf);
        // A global of the whole program, set just for this call and put back to 0 below so that
        // later tests do not inherit it.
        debug_run = 1;
        sockaddr_in ep{};
        ::testing::internal::CaptureStdout();
        load_server_endpoint(ep);
        std::fflush(stdout);
        const std::string log = ::testing::internal::GetCapturedStdout();
        debug_run = 0;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &ep.sin_addr, text, sizeof text);
        EXPECT_EQ(std::string(text), c.address) << (c.conf ? c.conf : "(no file)");
        EXPECT_EQ(ep.sin_family, AF_INET);
        // The port is fixed at 1126 and stored in network byte order, whichever address was
        // chosen.
        EXPECT_EQ(ntohs(ep.sin_port), 1126);
        EXPECT_EQ(log, c.log) << (c.conf ? c.conf : "(no file)");
    }
}

}  // namespace
