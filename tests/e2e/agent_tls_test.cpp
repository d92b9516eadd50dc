// The real appd_qn -f with its link over TLS, against real TLS peers: stunnel in front of a plain
// mgmt_console, openssl s_server with certificates the agent must refuse, the console's own TLS
// with client certificates, and servers that stall. Certificates are made for each test by
// tests/support/make_test_certs.sh; every peer listens on a free loopback address.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;

const std::string kName = "mgmt.olt.test";
const std::string kModels = std::string(APPLIANCE_SOURCE_DIR) + "/sim/vold/models/";

// The path of a tool on the machine's PATH, "" when it is not installed.
std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// One sandboxed agent with its virtual OLT and the test's certificates in D/certs.
class AgentTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!APPLIANCE_TLS) GTEST_SKIP() << "built without TLS (APPLIANCE_TLS=OFF)";
        if (tool("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
        box.mkdir("/certs");
        certs = box.path("/certs");
        const std::string make = std::string(APPLIANCE_SOURCE_DIR) + "/tests/support/make_test_certs.sh " + certs + " " + kName;
        ASSERT_EQ(std::system(make.c_str()), 0);
        address = testing_support::free_loopback_address("127.0.1");
    }
    // appd_qn.conf for TLS to `address` (port 1126 unless given) with `extra` lines.
    void configure(const std::string& extra = "") {
        box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\ntls=on\ntls_ca_file=/certs/ca.pem\n" +
                                                "tls_server_name=" + kName + "\n" + extra);
    }
    void start_olt(const std::string& model = "ry6200.model") {
        olt = std::make_unique<Process>(std::vector<std::string>{bin_path("virtual_olt"), "--model", kModels + model});
        ASSERT_TRUE(olt->wait_for("listening on", 5s)) << olt->output();
    }
    void start_agent() { agent = std::make_unique<Process>(std::vector<std::string>{bin_path("appd_qn"), "-f"}); }
    std::string maps() const { return testing_support::read_proc_file("/proc/" + std::to_string(agent->pid()) + "/maps"); }
    // Time from SIGTERM to the agent's end, and its status.
    std::pair<std::chrono::milliseconds, int> terminate() {
        const auto t0 = std::chrono::steady_clock::now();
        agent->signal(SIGTERM);
        const int status = agent->wait_exit(10s);
        return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), status};
    }

    testing_support::Sandbox box;
    std::string certs, address;
    std::unique_ptr<Process> olt, agent;
};

// stunnel terminates TLS in front of a plain console, as a server team would run it. The frames
// come through byte for byte (the console's oracle checks each against the model), a control
// frame comes back unchanged, a stopped terminator is noticed at the next send and the agent
// reconnects, and SIGTERM while it cannot connect ends it within a second.
TEST_F(AgentTls, ThroughStunnelBeforeAPlainConsole) {
    if (tool("stunnel4").empty()) GTEST_SKIP() << "stunnel4 is not installed";
    const std::string backend = testing_support::free_loopback_address("127.0.2");
    start_olt();
    Process console({bin_path("mgmt_console"), "--listen", backend, "--plain", "--verify", kModels + "ry6200.model"});
    ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
    box.write("/stunnel.conf", "foreground = yes\npid =\n[agents]\naccept = " + address + ":1126\nconnect = " + backend +
                                   ":1126\ncert = " + certs + "/server.pem\nkey = " + certs + "/server.key\n");
    auto stunnel = std::make_unique<Process>(std::vector<std::string>{tool("stunnel4"), box.path("/stunnel.conf")});
    ASSERT_TRUE(stunnel->wait_for("Configuration successful", 10s)) << stunnel->output();
    configure();
    start_agent();
    ASSERT_TRUE(agent->wait_for("certificate of " + kName + " verified\n", 15s)) << agent->output();
    EXPECT_TRUE(agent->wait_for("connect server success\n", 5s));
    EXPECT_NE(maps().find("libmbedtls"), std::string::npos);
    ASSERT_TRUE(console.wait_for(" rx A003 olt_base_info ", 60s)) << console.output();

    console.write_stdin("set name Over TLS\n");
    EXPECT_TRUE(console.wait_for("returned=unchanged", 10s)) << console.output();
    EXPECT_TRUE(agent->wait_for("set OLT name\n", 10s)) << agent->output();
    EXPECT_TRUE(console.wait_for("name=\"Over TLS\"", 60s)) << console.output();
    EXPECT_EQ(console.output().find(" wrong "), std::string::npos) << console.output();
    EXPECT_EQ(console.output().find("crc=bad"), std::string::npos);

    // The terminator goes: the agent's next frames raise SIGPIPE, then it retries every 6 s.
    size_t mark = agent->output().size();
    stunnel.reset();
    EXPECT_TRUE(agent->wait_for("signal SIGPIPE 13\n", 30s, mark)) << agent->output().substr(mark);
    EXPECT_TRUE(agent->wait_for("connect fail\r\n", 10s, mark)) << agent->output().substr(mark);
    EXPECT_EQ(agent->output().find("connect server success", mark), std::string::npos);
    const auto [took, status] = terminate();
    EXPECT_EQ(status, 255) << agent->output();
    EXPECT_LT(took, 1500ms);
}

// Servers whose certificate or protocol the agent must refuse: each refusal is logged with its
// own reason and paced as a failed connection; none is ever followed by a frame.
TEST_F(AgentTls, RefusedServersEachWithItsOwnLine) {
    const struct {
        const char* cert;
        std::vector<std::string> switches;
        const char* line;
    } cases[] = {
        {"wrong-name", {}, "tls: server certificate refused: The certificate Common Name (CN) does not match with the expected CN\n"},
        {"expired", {}, "tls: server certificate refused: The certificate validity has expired\n"},
        {"stranger", {}, "tls: server certificate refused: The certificate is not correctly signed by the trusted CA\n"},
        {"server", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "tls: handshake failed: SSL - Handshake protocol not within min/max boundaries"},
    };
    configure();
    bool paced = false;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {tool("openssl"), "s_server", "-accept", address + ":1126", "-cert",
                                         certs + "/" + c.cert + ".pem", "-key", certs + "/" + c.cert + ".key"};
        argv.insert(argv.end(), c.switches.begin(), c.switches.end());
        Process server(argv);
        ASSERT_TRUE(server.wait_for("ACCEPT", 10s)) << server.output();
        start_agent();
        EXPECT_TRUE(agent->wait_for(c.line, 15s)) << c.cert << ": " << agent->output();
        ASSERT_TRUE(agent->wait_for("connect fail\r\n", 5s)) << agent->output();
        if (!paced) {
            // The next attempt comes after the pause of a failed connect, and is refused again.
            paced = true;
            const auto first = std::chrono::steady_clock::now();
            EXPECT_TRUE(agent->wait_for(c.line, 10s, agent->output().find("connect fail") + 1));
            EXPECT_GT(std::chrono::steady_clock::now() - first, 5s);
        }
        EXPECT_EQ(agent->output().find("connect server success"), std::string::npos) << agent->output();
        const auto [took, status] = terminate();
        EXPECT_EQ(status, 255);
        EXPECT_LT(took, 1500ms) << c.cert;
        // What the server printed is what it received in the clear: nothing.
        EXPECT_EQ(server.output().find("\xa0\x01"), std::string::npos);
    }
}

// A server that speaks plain TCP sees a TLS ClientHello and nothing else, whatever it answers:
// no fallback to a plain link. And one that accepts and then says nothing at all holds the
// handshake, which SIGTERM still ends within a second.
TEST_F(AgentTls, NeverPlainAndSilentServersDoNotHoldTheEnd) {
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1126);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    start_olt();
    configure();
    start_agent();
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    uint8_t hello[512];
    pollfd q{c, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 10000), 1);
    const ssize_t n = recv(c, hello, sizeof hello, 0);
    ASSERT_GE(n, 6);
    EXPECT_EQ(hello[0], 0x16) << "a TLS handshake record";
    EXPECT_EQ(hello[5], 0x01) << "holding a ClientHello";
    // Silent now: the handshake waits; the server never gets a frame.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(agent->output().find("connect server success"), std::string::npos) << agent->output();
    EXPECT_EQ(agent->output().find("connect fail"), std::string::npos) << agent->output();
    const auto [took, status] = terminate();
    EXPECT_EQ(status, 255) << agent->output();
    EXPECT_LT(took, 1000ms);
    // And a plain answer in place of a ServerHello is a failed handshake.
    start_agent();
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const int c2 = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    q = {c2, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 10000), 1);
    EXPECT_GT(recv(c2, hello, sizeof hello, 0), 0);
    const uint8_t frame[16] = {0x55, 0x02, 0, 0x1c, 0x3d, 0x62, 0, 7, 1, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(c2, frame, sizeof frame, MSG_NOSIGNAL), 16);
    EXPECT_TRUE(agent->wait_for("tls: handshake failed: ", 10s)) << agent->output();
    EXPECT_TRUE(agent->wait_for("connect fail\r\n", 5s));
    EXPECT_EQ(agent->output().find("set OLT"), std::string::npos);
    close(c);
    close(c2);
    close(lfd);
}

// The console's own TLS with client certificates: an agent with its certificate is let in and
// named, one without is refused by the server (and says so). A plain agent beside it maps no TLS
// library at all.
TEST_F(AgentTls, ConsoleWithClientCertificatesAndAPlainAgentPaysNothing) {
    start_olt();
    Process console({bin_path("mgmt_console"), "--listen", address, "--plain", "--tls-cert", certs + "/server.pem",
                     "--tls-key", certs + "/server.key", "--tls-ca", certs + "/ca.pem", "--tls-port", "8443",
                     "--also-plain"});
    ASSERT_TRUE(console.wait_for("listen address=" + address + " port=1126\n", 5s)) << console.output();
    configure("tls_port=8443\ntls_cert_file=/certs/client.pem\ntls_key_file=/certs/client.key\n");
    start_agent();
    EXPECT_TRUE(console.wait_for("client=\"CN=agent\"", 15s)) << console.output();
    EXPECT_TRUE(agent->wait_for("connect server success\n", 15s)) << agent->output();
    EXPECT_TRUE(console.wait_for(" rx A00", 60s)) << console.output();
    terminate();

    configure("tls_port=8443\n");
    start_agent();
    EXPECT_TRUE(console.wait_for("error tls: ", 15s)) << console.output();
    EXPECT_TRUE(agent->wait_for("tls: handshake failed: ", 15s)) << agent->output();
    terminate();

    box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
    start_agent();
    EXPECT_TRUE(agent->wait_for("connect server success\n", 15s)) << agent->output();
    const std::string plain_maps = maps();
    EXPECT_EQ(plain_maps.find("mbed"), std::string::npos) << plain_maps;
    EXPECT_EQ(agent->output().find("tls"), std::string::npos) << agent->output();
}

// A TLS server that completes the handshake and then stops reading: SIGTERM during the stalled
// write ends the agent within a second, and left alone the kernel's time-out on unacknowledged
// data ends the link and the agent connects again, as over plain TCP. Runs about two minutes.
TEST_F(AgentTls, StalledServerEndsTheLinkAndSigtermDoesNotWait) {
    start_olt("ry9000.model");
    Process console({bin_path("mgmt_console"), "--listen", address, "--quiet", "--no-read", "--rcvbuf", "4096",
                     "--tls-cert", certs + "/server.pem", "--tls-key", certs + "/server.key"});
    ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
    configure();
    start_agent();
    ASSERT_TRUE(agent->wait_for("connect server success\n", 15s)) << agent->output();
    // The chassis' ONU reports fill both windows in a few seconds.
    std::this_thread::sleep_for(40s);
    const auto [took, status] = terminate();
    EXPECT_EQ(status, 0) << agent->output();
    EXPECT_LT(took, 1500ms);

    start_agent();
    ASSERT_TRUE(agent->wait_for("connect server success\n", 15s)) << agent->output();
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent->wait_for("send fail\r\n", 170s)) << agent->output();
    const size_t first = agent->output().find("connect server success\n");
    EXPECT_TRUE(agent->wait_for("connect server success\n", 40s, first + 1)) << agent->output();
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 200s);
}

}  // namespace
