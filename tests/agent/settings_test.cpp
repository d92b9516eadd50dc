#include "agent/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "agent/agent_state.h"
#include "tests/support/sandbox_fixture.h"

namespace {

struct Case {
    const char* conf;  // nullptr: no file
    const char* address;
    const char* log;
};

TEST(ServerEndpoint, FromTheFileOrTheDefault) {
    const std::string dflt = APPLIANCE_DEFAULT_SERVER_IP;
    const Case cases[] = {
        {nullptr, APPLIANCE_DEFAULT_SERVER_IP, "no server_ip in /mnt/apps/appd_qn.conf"},
        {"# server_ip = 10.1.1.1\n", APPLIANCE_DEFAULT_SERVER_IP, "no server_ip in /mnt/apps/appd_qn.conf"},
        {"server_ip = 127.0.1.9\n", "127.0.1.9", "server_ip 127.0.1.9 from /mnt/apps/appd_qn.conf"},
        {"other=1\nserver_ip\t10.20.30.40\n", "10.20.30.40", "server_ip 10.20.30.40 from"},
        {"server_ip=mgmt.example\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"mgmt.example\" in"},
        {"server_ip=10.1.2\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"10.1.2\""},
        {"server_ip=256.1.1.1\n", APPLIANCE_DEFAULT_SERVER_IP, "bad server_ip \"256.1.1.1\""},
        {"server_ip=\n", APPLIANCE_DEFAULT_SERVER_IP, "using the default"},
    };
    for (const Case& c : cases) {
        testing_support::Sandbox box;
        if (c.conf) box.write("/mnt/apps/appd_qn.conf", c.conf);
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
        EXPECT_EQ(ntohs(ep.sin_port), 1126);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.back(), '\n');
    }
}

}  // namespace
