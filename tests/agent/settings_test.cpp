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

TEST(TlsSettings, OnlyACompleteSettingMakesALinkAndAnythingButOffAsksForTls) {
    const std::string file = " in /mnt/apps/appd_qn.conf";
    const std::string none = ": no connection is made\n";
    const std::string base = "tls=on\ntls_ca_file=/mnt/apps/ca.pem\ntls_server_name=mgmt.example.net\n";
    const std::string used = "tls on: server name mgmt.example.net, port ";
    const std::string long_name = "tls=on\ntls_ca_file=ca.pem\ntls_server_name=" + std::string(300, 'n') + "\n";
    const struct {
        std::string conf;
        bool enabled, usable;
        unsigned port;
        const char* ca;
        const char* cert;
        std::string log;
    } cases[] = {
        {"server_ip=127.0.0.1\n", false, false, 1126, "", "", ""},
        {"tls=off\ntls_ca_file=/x\n", false, false, 1126, "", "", ""},
        {"tls 0\n", false, false, 1126, "", "", ""},
        {base, true, true, 1126, "/mnt/apps/ca.pem", "", used + "1126, CA /mnt/apps/ca.pem\n"},
        {"tls = yes\ntls_ca_file = certs/ca.pem\ntls_server_name = mgmt.example.net\ntls_port = 8443\n", true,
         true, 8443, "/mnt/apps/certs/ca.pem", "", used + "8443, CA /mnt/apps/certs/ca.pem\n"},
        {base + "tls_cert_file=/mnt/apps/agent.pem\ntls_key_file=agent.key\n", true, true, 1126,
         "/mnt/apps/ca.pem", "/mnt/apps/agent.pem",
         used + "1126, CA /mnt/apps/ca.pem, client certificate /mnt/apps/agent.pem\n"},
        {base + "tls_port=0\n", true, true, 1126, "/mnt/apps/ca.pem", "",
         "bad tls_port \"0\"" + file + ", using 1126\n" + used + "1126, CA /mnt/apps/ca.pem\n"},
        {base + "tls_port=65536\n", true, true, 1126, "/mnt/apps/ca.pem", "",
         "bad tls_port \"65536\"" + file + ", using 1126\n" + used + "1126, CA /mnt/apps/ca.pem\n"},
        {base + "tls_port=+443\n", true, true, 1126, "/mnt/apps/ca.pem", "",
         "bad tls_port \"+443\"" + file + ", using 1126\n" + used + "1126, CA /mnt/apps/ca.pem\n"},
        {"tls=true\ntls_ca_file=ca.pem\ntls_server_name=x\n", true, false, 1126, "", "",
         "bad tls \"true\"" + file + " (on or off)" + none},
        {"tls=\n", true, false, 1126, "", "", "bad tls \"\"" + file + " (on or off)" + none},
        {"tls=on\ntls_ca_file=ca.pem\n", true, false, 1126, "/mnt/apps/ca.pem", "",
         "tls on without tls_server_name" + file + none},
        {"tls=on\ntls_server_name=mgmt.example.net\n", true, false, 1126, "", "",
         "tls on without tls_ca_file" + file + none},
        {base + "tls_cert_file=agent.pem\n", true, false, 1126, "/mnt/apps/ca.pem", "/mnt/apps/agent.pem",
         "tls on with tls_cert_file but no tls_key_file" + file + none},
        {base + "tls_key_file=agent.key\n", true, false, 1126, "/mnt/apps/ca.pem", "",
         "tls on with tls_key_file but no tls_cert_file" + file + none},
        {long_name, true, false, 1126, "/mnt/apps/ca.pem", "", "tls_server_name" + file + " too long" + none},
    };
    for (const auto& c : cases) {
        testing_support::Sandbox box;
        box.write("/mnt/apps/appd_qn.conf", c.conf);
        debug_run = 1;
        tls_settings_t tls;
        ::testing::internal::CaptureStdout();
        load_tls_settings(tls);
        std::fflush(stdout);
        const std::string log = ::testing::internal::GetCapturedStdout();
        debug_run = 0;
        EXPECT_EQ(tls.enabled, c.enabled) << c.conf;
        EXPECT_EQ(tls.usable, c.usable) << c.conf;
        EXPECT_EQ(tls.port, c.port) << c.conf;
        EXPECT_STREQ(tls.ca_file, c.ca) << c.conf;
        EXPECT_STREQ(tls.cert_file, c.cert) << c.conf;
        EXPECT_EQ(log, c.log) << c.conf;
    }
}

}  // namespace
