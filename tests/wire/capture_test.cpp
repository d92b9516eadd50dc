// A capture of a real link: the agent (its sleeps shortened tenfold, so that a dozen report cycles
// pass in seconds), the virtual OLT and the console with --pcap, control frames of all three
// classes and one with a bad CRC. Decoded by tshark with the dissector, every frame of the capture
// must say what the console's own decoded line says, in the same order, none missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/wire/tshark_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::bin_path;
using testing_support::Process;
using namespace wire_test;

const char kModel[] = R"(product_code   RY9000
model_string   RY9000 lab chassis
app_version    V3.2.14
hw_version     HW-B2.1
serial_number  RY90A2611020017
date_text      2026-11-02 09:41:17
name           lab-olt
description    Lab chassis
location       Rack 7
mac            00:1a:2b:3c:4d:5e
ip             10.0.0.2
gw             10.0.0.1
nm             255.255.255.0
vlan           10
extra_value    20260314
pon            3
ge             2
card 1 status=1 code=9a04 mac=00:1a:2b:3c:01:00 pons=2 flag=1 label=EP4-1
card 3 status=1 code=9a04 mac=00:1a:2b:3c:03:00 pons=1 flag=1 label=EP4-3
onu 1/1 mac=a0:b1:c2:d3:e4:01 no=1 code=6401 name=first
onu 1/2 mac=a0:b1:c2:d3:e4:02 no=2 code=6401 name=second
onu 3/1 mac=a0:b1:c2:d3:e4:03 no=1 code=6401
)";

// Every opcode of the three classes, 300 ms apart so that the agent reads each on its own.
const char kScript[] = R"(wait 30
set name Lab OLT
sleep 300
set description Central office, rack 3
sleep 300
set location Building A
sleep 300
olt reboot
sleep 300
olt factory
sleep 300
olt save
sleep 300
card 1 enable
sleep 300
card 3 disable
sleep 300
card 3 reboot
sleep 300
card 1 factory
sleep 300
card 1 remove
sleep 300
onu 1/1 a0:b1:c2:d3:e4:01 reboot
sleep 300
onu 1/1 a0:b1:c2:d3:e4:01 factory
sleep 300
onu 1/2 a0:b1:c2:d3:e4:02 remove
sleep 300
onu 1/2 a0:b1:c2:d3:e4:02 reject
sleep 300
onu 3/1 a0:b1:c2:d3:e4:03 rename Flat 3
sleep 300
badcrc card 1 disable
)";

using Frame = std::map<std::string, std::string>;

std::string text_of(const Frame& f) {
    std::string out;
    for (const auto& [k, v] : f) out += (out.empty() ? "" : " ") + k + "=" + v;
    return out;
}

// "k=v k=\"quoted \\\"text\\\"\"" -> pairs, quotes and escapes removed.
std::vector<std::pair<std::string, std::string>> tokens(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t eq = line.find('=', i), sp = line.find(' ', i);
        std::string key, value;
        if (eq == std::string::npos || (sp != std::string::npos && sp < eq)) {
            key = line.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
            i = sp == std::string::npos ? line.size() : sp;
            out.push_back({key, ""});
            continue;
        }
        key = line.substr(i, eq - i);
        i = eq + 1;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value += line[i];
            }
            ++i;
        } else {
            size_t end = line.find(' ', i);
            value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        out.push_back({key, value});
    }
    return out;
}

// The frames of the console's plain lines (rx and tx), in the console's order.
std::vector<Frame> console_frames(const std::string& log) {
    static const std::vector<std::string> dropped = {"product", "cmd", "rtt_ms", "late", "note", "bytes", "pad"};
    std::vector<Frame> out;
    std::stringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t rx = line.find(" rx "), tx = line.find(" tx ");
        const size_t at = std::min(rx, tx);
        if (at == std::string::npos || line.find(" mac=") == std::string::npos) continue;
        auto t = tokens(line.substr(at + 4));
        if (t.size() < 2) continue;
        Frame f;
        f["dir"] = tx < rx ? "1" : "0";
        f["head"] = t[0].first;
        for (size_t i = 2; i < t.size(); ++i) {
            const auto& [k, v] = t[i];
            if (std::find(dropped.begin(), dropped.end(), k) != dropped.end()) continue;
            if (k == "returned") f["echo"] = v == "unchanged" ? "1" : v;
            else f[k] = v;
        }
        out.push_back(f);
    }
    return out;
}

std::string hex4(const std::string& show) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04lx", std::strtoul(show.c_str(), nullptr, 0));
    return buf;
}

// A dissected frame in the console's terms.
Frame dissector_frame(const Pdu& pdu) {
    static const std::map<std::string, std::string> renamed = {
        {"ocl.direction", "dir"}, {"ocl.onu.mac", "onu_mac"}, {"ocl.onu.no", "onu_no"}, {"ocl.onu.code", "code"},
        {"ocl.onu.state", "state"}, {"ocl.onu.name", "onu_name"}, {"ocl.opcode.olt", "opcode"},
        {"ocl.opcode.card", "opcode"}, {"ocl.opcode.onu", "opcode"}};
    static const std::vector<std::string> same = {"mac", "len", "device_type", "model", "app_version", "hw_version",
                                                  "serial", "date", "name", "description", "location", "ip", "gw",
                                                  "nm", "vlan", "extra", "slot", "pon", "marker", "card", "text"};
    Frame f;
    const bool slot_table = has(pdu, "ocl.slot_block");
    std::string block, counters, header;
    bool crc_good = true;
    for (const Field& x : pdu) {
        if (x.name == "ocl.type") f["head"] = [&] { std::string h = hex4(x.show); for (char& c : h) c = static_cast<char>(std::toupper(c)); return h; }();
        else if (x.name == "ocl.header") header = hex4(x.show).substr(2);
        else if (x.name == "ocl.ctrl") f["head"] = header + hex4(x.show).substr(2);
        else if (x.name == "ocl.crc.status") crc_good = x.show == "1";
        else if (x.name == "ocl.crc") f["crc_stored"] = hex4(x.show);
        else if (x.name == "ocl.crc.calc") f["crc_calc"] = hex4(x.show);
        else if (x.name == "ocl.echo_of") f["echo"] = "1";
        else if (x.name == "ocl.counter") counters += (counters.empty() ? "" : ",") + x.show;
        else if (slot_table && x.name == "ocl.slot") block = "slot" + x.show + ".";
        else if (x.name.rfind("ocl.card.", 0) == 0) f[block + (x.name == "ocl.card.pons_again" ? "pons_again" : x.name.substr(9))] = x.show;
        else if (auto r = renamed.find(x.name); r != renamed.end()) f[r->second] = x.show;
        else if (x.name.rfind("ocl.", 0) == 0 && std::find(same.begin(), same.end(), x.name.substr(4)) != same.end())
            f[x.name.substr(4)] = x.show;
    }
    f["crc"] = crc_good ? "ok" : "bad";
    if (crc_good) f.erase("crc_stored"), f.erase("crc_calc");
    if (!counters.empty()) f["counters"] = counters;
    return f;
}

TEST(LinkCapture, EveryFrameOfARealRunDecodesAsTheConsoleDecodesIt) {
    REQUIRE_TSHARK();
    testing_support::Sandbox box;
    const std::string address = testing_support::free_loopback_address("127.0.14");
    box.write("/mnt/apps/appd_qn.conf", "server_ip=" + address + "\n");
    box.write("/model", kModel);
    box.write("/script", kScript);
    Process olt({bin_path("virtual_olt"), "--model", box.path("/model")});
    Process console({bin_path("mgmt_console"), "--listen", address, "--plain", "--pcap", box.path("/link.pcap"),
                     "--script", box.path("/script")});
    ASSERT_TRUE(olt.wait_for("listening on", 5s)) << olt.output();
    ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
    {
        // Under ASan the preloaded library comes before the sanitizer runtime; that is intended.
        // Set in this process's environment, which the agent inherits, so that it is the only
        // ASAN_OPTIONS the agent sees. Other builds ignore the variable.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        Process agent({bin_path("appd_qn"), "-f"}, {"LD_PRELOAD=" + std::string(APPLIANCE_LIB_DIR) + "/libfast_sleep.so"});
        // The first ge statistics come in the 12th cycle, after every command has been sent.
        ASSERT_TRUE(console.wait_for(" rx A005 olt_ge_statistic", 90s))
            << console.output() << "\nagent:\n" << agent.output() << "\nolt:\n" << olt.output();
        ASSERT_TRUE(console.wait_for("> badcrc card 1 disable", 30s)) << console.output();
        ASSERT_TRUE(console.wait_for(" rx A009 olt_pon_report", 30s, console.output().rfind(" rx A005")));
        console.write_stdin("quit\n");
        EXPECT_EQ(console.wait_exit(10s), 0);
        // With the console gone the agent may be between connect attempts: 0 or 255, but it ends.
        agent.signal(SIGTERM);
        EXPECT_NE(agent.wait_exit(20s), -1) << agent.output();
    }
    const std::vector<Frame> expected = console_frames(console.output());
    std::string raw;
    std::vector<Frame> got;
    size_t malformed = 0;
    for (const Packet& p : dissect(box.path("/link.pcap"), raw)) {
        malformed += p.malformed;
        for (const Pdu& pdu : p.pdus) got.push_back(dissector_frame(pdu));
    }
    EXPECT_EQ(raw.find("Lua Error"), std::string::npos);
    EXPECT_EQ(malformed, 0u);

    // Everything the run was to show is there.
    std::map<std::string, int> heads;
    for (const Frame& f : expected) heads[f.at("head") + (f.count("echo") ? " echo" : "") + (f.at("crc") == "bad" ? " bad" : "")]++;
    for (const char* h : {"A001", "A002", "A003", "A004", "A005", "A006", "A009", "5501", "5501 echo", "5502",
                          "5502 echo", "5503", "5503 echo", "5502 bad"})
        EXPECT_GT(heads[h], 0) << h;
    EXPECT_EQ(heads["5502 bad echo"], 0);

    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(text_of(got[i]), text_of(expected[i])) << "frame " << i;
}

}  // namespace
