// The TLS session on its own: settings that cannot make a verified link never connect, the
// handshake's time limit (through its seam), and files that cannot be read.
#include "agent/tls.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/agent_state.h"
#include "tests/support/sandbox_fixture.h"

namespace {

tls_settings_t settings(const char* ca, bool usable = true) {
    tls_settings_t s{};
    s.enabled = true;
    s.usable = usable;
    s.port = 1126;
    std::snprintf(s.ca_file, sizeof s.ca_file, "%s", ca);
    std::snprintf(s.server_name, sizeof s.server_name, "%s", "mgmt.olt.test");
    return s;
}

// The log lines of one call.
template <typename F>
std::string logged(F f) {
    debug_run = 1;
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    debug_run = 0;
    return ::testing::internal::GetCapturedStdout();
}

TEST(TlsSession, NoLinkWithoutWhatVerificationNeeds) {
    EXPECT_EQ(tls_setup(tls_settings_t{}), 0);
    EXPECT_TRUE(tls_ready());
    EXPECT_FALSE(tls_wanted());
    // Settings that asked for TLS and were refused: nothing is tried.
    EXPECT_EQ(tls_setup(settings("/mnt/apps/ca.pem", false)), -1);
    EXPECT_TRUE(tls_wanted());
    EXPECT_FALSE(tls_ready());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(tls_link_start(sv[0]), -1);
    EXPECT_FALSE(tls_link_active());
    char b;
    EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1) << "nothing was sent";
    close(sv[0]);
    close(sv[1]);
    tls_setup(tls_settings_t{});
}

TEST(TlsSession, ASilentServerOrAMissingCaFailsTheAttemptWithItsReason) {
    if (!APPLIANCE_TLS) GTEST_SKIP() << "built without TLS";
    testing_support::Sandbox box;
    box.mkdir("/certs");
    const std::string make = std::string(APPLIANCE_SOURCE_DIR) + "/tests/support/make_test_certs.sh " +
                             box.path("/certs") + " mgmt.olt.test";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const struct {
        const char* ca;
        const char* line;
    } cases[] = {
        {"/certs/ca.pem", "tls: handshake failed: no answer within 1 s\n"},
        {"/certs/none.pem", "tls: cannot read the CA file /certs/none.pem: "},
        {"/certs/server.key", "tls: cannot read the CA file /certs/server.key: "},
    };
    g_link_running = 1;
    tls_set_handshake_timeout_ms(300);
    for (const auto& c : cases) {
        ASSERT_EQ(tls_setup(settings(c.ca)), 0) << c.ca;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int rc = 0;
        const std::string log = logged([&] { rc = tls_link_start(sv[0]); });
        EXPECT_EQ(rc, -1) << c.ca;
        EXPECT_EQ(log.rfind(c.line, 0), 0u) << log;
        EXPECT_FALSE(tls_link_active());
        close(sv[0]);
        close(sv[1]);
    }
    tls_set_handshake_timeout_ms(0);
    g_link_running = 0;
    tls_setup(tls_settings_t{});
}

}  // namespace
