#include "agent/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "tests/agent/fake_daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"

using agent_test::bytes;
using agent_test::fake_daemon;
using agent_test::scripted_wait;
using agent_test::send_item;
using agent_test::sender;
using agent_test::tag_of;

namespace {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { debug_run = 1; }
    void TearDown() override {
        agent_test::reset_channel();
        debug_run = 0;
    }

    // A request with slot 5, type CmdSetOlt (28) and a 3-byte payload.
    static cmdlinerw_t& request() {
        static cmdlinerw_t req;
        uint8_t* p = cmd_request_init(&req, 5, CmdSetOlt, 3);
        p[0] = 0xaa;
        p[1] = 0xbb;
        p[2] = 0xcc;
        return req;
    }
    int send(cmd_reply_t* reply) { return send_message(&request(), sizeof(cmdlinerw_t), 4, reply); }
    static std::string pid8() {
        char pid[16];
        std::snprintf(pid, sizeof pid, "%08u", static_cast<unsigned>(getpid()));
        return pid;
    }
    std::string client_path() const { return sandbox_.path("/tmp/appdk" + pid8()); }
    static std::string created() {
        return "send_message: create socket success. " + std::to_string(g_skt.sockfd) + "\n";
    }
    // The mismatch line of a request whose slot, type and tag `req` holds, for a datagram `got`.
    static std::string mismatch_line(const bytes& req, const bytes& got) {
        return "send_message: do slot " + std::to_string(req[0]) + ", type " + std::to_string(req[1] | req[2] << 8) +
               ", tag " + std::to_string(tag_of(req)) + ", return error.(slot " + std::to_string(got[0]) +
               ", type " + std::to_string(got[1] | got[2] << 8) + ", tag " + std::to_string(tag_of(got)) + ")\n";
    }

    testing_support::Sandbox sandbox_;
    testing_support::FakeClock clock_;
    scripted_wait wait_;
};

const std::vector<uint64_t> kFourPauses = {200000, 200000, 200000, 200000};

TEST_F(ChannelTest, RequestGoesOutWholeAndTheMatchingReplyIsHandedOver) {
    const bytes payload = {0x10, 0x20, 0x30};
    fake_daemon daemon([&](const bytes& req) {
        return std::vector<send_item>{{fake_daemon::reply_to(req, payload, CmdRetNotSupported)}};
    });
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    cmdlinerw_t& record = request();
    ASSERT_EQ(send_message(&record, sizeof record, 4, &reply), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, created());
    struct stat st;
    EXPECT_EQ(stat(client_path().c_str(), &st), 0) << "client bound at D/tmp/appdk%08u";

    ASSERT_EQ(daemon.request_count(), 1u);
    const bytes req = daemon.requests()[0];
    ASSERT_EQ(req.size(), 102401u);
    const uint8_t tag_lo = req[3], tag_hi = req[4];
    EXPECT_NE(tag_of(req), 0) << "each request carries a tag of its own";
    EXPECT_EQ(bytes(req.begin(), req.begin() + 10),
              (bytes{0x05, 0x1c, 0x00, tag_lo, tag_hi, 0x03, 0x00, 0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(std::count(req.begin() + 10, req.end(), 0), 102391) << "zero after the payload";
    EXPECT_EQ(bytes(record.data + 2, record.data + 4), bytes(2, 0)) << "the caller's record keeps its tag 0";

    // A not-supported return code is handed over like any other matching reply.
    const bytes expected = {0x05, 0x1c, 0x00, tag_lo, tag_hi, 0x03, 0x00, 0x01, 0x00, 0x10, 0x20, 0x30};
    ASSERT_EQ(reply.size(), expected.size());
    EXPECT_EQ(bytes(reply.data(), reply.data() + reply.size()), expected);
    EXPECT_EQ(bytes(reply.data() + 12, reply.data() + 28), bytes(16, 0)) << "spare bytes zeroed";
    EXPECT_EQ(reply.at(12), 0) << "beyond the received length reads as zero";
    EXPECT_EQ(reply.le16(5), 3);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ChannelTest, NoDaemonBoundFailsSilentlyAndKeepsTheSocket) {
    debug_run = 0;
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    EXPECT_FALSE(reply);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_skt_init, 1);
    const int fd = g_skt.sockfd;

    fake_daemon daemon;
    EXPECT_EQ(send(&reply), 0);
    EXPECT_EQ(g_skt.sockfd, fd) << "the same socket serves the next request";
}

TEST_F(ChannelTest, SilentChannelWithoutDebugPrintsNothing) {
    debug_run = 0;
    fake_daemon daemon([](const bytes&) { return std::vector<send_item>{}; });
    wait_.script("TTTTT");
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct wait_case {
    const char* name;
    const char* script;     // what each wait yields
    int result;
    size_t waits;           // waits made
    size_t pauses;          // 200 ms pauses between them
    const char* last_line;  // the closing line ('*' for the error text), "" when the reply is taken
};

void PrintTo(const wait_case& c, std::ostream* os) { *os << c.name; }

// `out` is `head`, then `line` with its '*' standing for any text without a line break.
void expect_output(const std::string& out, const std::string& head, const std::string& line) {
    size_t star = line.find('*');
    if (star == std::string::npos) {
        EXPECT_EQ(out, head + line);
        return;
    }
    const std::string before = head + line.substr(0, star), after = line.substr(star + 1);
    ASSERT_GE(out.size(), before.size() + after.size()) << out;
    EXPECT_EQ(out.substr(0, before.size()), before) << out;
    EXPECT_EQ(out.substr(out.size() - after.size()), after) << out;
    std::string middle = out.substr(before.size(), out.size() - before.size() - after.size());
    EXPECT_EQ(middle.find('\n'), std::string::npos) << out;
}

class ChannelWaitTest : public ChannelTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(ChannelWaitTest, CountsFailedWaitsAndTimeLimitsOnOneCounter) {
    const wait_case& c = GetParam();
    fake_daemon daemon;  // answers at once; the script decides what the waits see
    wait_.script(c.script);
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), c.result);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wait_.limits(), std::vector<long>(c.waits, 4));
    EXPECT_EQ(clock_.sleeps(), std::vector<uint64_t>(c.pauses, 200000));
    expect_output(out, created(), c.last_line);
    EXPECT_EQ(static_cast<bool>(reply), c.result == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Script, ChannelWaitTest,
    ::testing::Values(
        wait_case{"FiveTimeLimits", "TTTTT", -1, 5, 4,
                  "send_message: err3-2. *,(ret=0)\n"},
        wait_case{"FourTimeLimitsThenReply", "TTTT", 0, 5, 4, ""},
        wait_case{"TenFailedWaits", "FFFFFFFFFF", -1, 10, 9,
                  "send_message: err3-1. Interrupted system call,(ret=-1)\n"},
        wait_case{"NineFailedWaitsThenReply", "FFFFFFFFF", 0, 10, 9, ""},
        wait_case{"ThreeFailedWaitsAndTwoLimits", "FFFTT", -1, 5, 4,
                  "send_message: err3-2. Interrupted system call,(ret=0)\n"},
        wait_case{"OtherDescriptorReadable", "O", -1, 1, 0, "send_message: err4. *\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stray datagram: the right reply with the i-th stray's change made to it.
using alter_fn = void (*)(bytes& reply, int i);

struct mismatch_case {
    const char* name;
    bool onu_table;   // an ONU-table request (slot 0, PON 2) instead of set OLT (slot 5)
    int wrong;        // stray datagrams before the right reply
    sender wrong_from;
    alter_fn alter;   // how they differ from it
    int result;
};

void PrintTo(const mismatch_case& c, std::ostream* os) { *os << c.name; }

void same_header(bytes&, int) {}
void slot_or_type(bytes& r, int i) {
    if (i % 2) r[0] += 1;  // the next slot
    else r[1] += 1;        // the next type
}
void tag_only(bytes& r, int i) {  // another tag, never 0
    uint16_t tag = static_cast<uint16_t>((r[3] | r[4] << 8) + (i % 2 ? 0x100 : 1));
    if (tag == 0) tag = 0x8000;
    r[3] = static_cast<uint8_t>(tag);
    r[4] = static_cast<uint8_t>(tag >> 8);
}

class ChannelMismatchTest : public ChannelTest, public ::testing::WithParamInterface<mismatch_case> {
protected:
    // The ONU-table request for PON 2 of slot 0.
    static cmdlinerw_t& onu_request() {
        static cmdlinerw_t req;
        cmd_request_init(&req, 0, CmdOnuTab, 1)[0] = 2;
        return req;
    }
};

TEST_P(ChannelMismatchTest, DropsStrayDatagramsUpToTheFifth) {
    const mismatch_case& c = GetParam();
    fake_daemon daemon([&](const bytes& req) {
        // The right reply's payload starts with the PON byte of an ONU table, then a mark.
        const bytes right = fake_daemon::reply_to(req, c.onu_table ? bytes{2, 0x42} : bytes{0x42});
        std::vector<send_item> out;
        for (int i = 0; i < c.wrong; ++i) {
            bytes r = right;
            c.alter(r, i);
            out.push_back({r, c.wrong_from});
        }
        out.push_back({right});
        return out;
    });
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    cmdlinerw_t& req = c.onu_table ? onu_request() : request();
    EXPECT_EQ(send_message(&req, sizeof req, 4, &reply), c.result);
    std::string out = testing::internal::GetCapturedStdout();

    const bytes sent = daemon.requests()[0];
    const std::string want = std::string(c.onu_table ? "do slot 0, type 1" : "do slot 5, type 28") + ", tag " +
                             std::to_string(tag_of(sent)) + ", ";
    std::string expected = created();
    for (int i = 0; i < std::min(c.wrong, 5); ++i) {
        bytes r = fake_daemon::reply_to(sent);
        c.alter(r, i);
        expected += mismatch_line(sent, r);
    }
    if (c.result != 0) expected += "send_message: " + want + "return error after try 5 times\n";
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(clock_.sleeps().empty()) << "no pause between stray datagrams";
    if (c.result == 0) {
        EXPECT_EQ(reply.at(reply.size() - 1), 0x42) << "the right reply is handed over";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelMismatchTest,
    ::testing::Values(mismatch_case{"FourWrongHeaders", false, 4, sender::daemon, slot_or_type, 0},
                      mismatch_case{"FiveWrongHeaders", false, 5, sender::daemon, slot_or_type, -1},
                      mismatch_case{"FourWrongTags", false, 4, sender::daemon, tag_only, 0},
                      mismatch_case{"FiveWrongTags", false, 5, sender::daemon, tag_only, -1},
                      mismatch_case{"OneWrongTagOnAnOnuTable", true, 1, sender::daemon, tag_only, 0},
                      mismatch_case{"OneFromForeignSocket", false, 1, sender::foreign, same_header, 0},
                      mismatch_case{"FiveFromForeignSocket", false, 5, sender::foreign, same_header, -1},
                      mismatch_case{"FiveFromUnboundSocket", false, 5, sender::unbound, same_header, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A run of requests against a daemon that echoes each request's tag, or one that answers tag 0
// to all (as the agent's requests used to carry). Per request, what the daemon sends right after
// it: 'c' its reply, 'p' the previous request's reply, come late, '0' its reply with tag 0
// whatever the daemon does otherwise; nothing for a request that goes unanswered.
struct tag_case {
    const char* name;
    bool echoes;
    bool onu_tables;                   // ONU tables of PONs 0, 1, 2 ... of slot 0, else set OLT of slot 5
    std::vector<std::string> answers;  // per request
    std::vector<int> taken;            // per request: which of its datagrams is taken, -1 none
};

void PrintTo(const tag_case& c, std::ostream* os) { *os << c.name; }

class ChannelTagTest : public ChannelTest, public ::testing::WithParamInterface<tag_case> {};

TEST_P(ChannelTagTest, RepliesMatchOnSlotTypeAndTheRequestsOwnTag) {
    const tag_case& c = GetParam();
    std::mutex mu;
    std::vector<bytes> answered;  // per request, the reply the daemon would give it
    // Each datagram names its request and place in byte 10; byte 9, the first payload byte (the
    // PON of an ONU table), is 0 in all: nobody reads it.
    auto reply = [&](const bytes& req, size_t request, size_t place) {
        bytes r = fake_daemon::reply_to(req, {0x00, static_cast<uint8_t>(request << 4 | place)});
        if (!c.echoes) r[3] = r[4] = 0;
        return r;
    };
    fake_daemon daemon([&](const bytes& req) {
        std::lock_guard<std::mutex> lock(mu);
        const size_t i = answered.size();
        answered.push_back(req);
        std::vector<send_item> out;
        for (size_t k = 0; k < c.answers[i].size(); ++k) {
            bytes r = reply(c.answers[i][k] == 'p' ? answered[i - 1] : req, i, k);
            if (c.answers[i][k] == '0') r[3] = r[4] = 0;
            out.push_back({r});
        }
        return out;
    });
    std::string script;
    for (size_t i = 0; i < c.answers.size(); ++i)
        script += c.taken[i] < 0 ? std::string(5, 'T') : std::string(static_cast<size_t>(c.taken[i]) + 1, 'R');
    wait_.script(script);

    for (size_t i = 0; i < c.answers.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        static cmdlinerw_t req;
        uint8_t* payload = c.onu_tables ? cmd_request_init(&req, 0, CmdOnuTab, 1) : cmd_request_init(&req, 5, CmdSetOlt, 0);
        if (c.onu_tables) payload[0] = static_cast<uint8_t>(i);
        testing::internal::CaptureStdout();
        cmd_reply_t got;
        const int result = send_message(&req, sizeof req, 4, &got);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(daemon.wait_requests(i + 1));
        const bytes sent = daemon.requests()[i];
        EXPECT_NE(tag_of(sent), 0);
        if (i > 0) {
            EXPECT_NE(tag_of(sent), tag_of(daemon.requests()[i - 1])) << "a tag of its own";
        }

        EXPECT_EQ(result, c.taken[i] < 0 ? -1 : 0);
        if (c.taken[i] < 0) continue;
        EXPECT_EQ(got.at(10), i << 4 | static_cast<size_t>(c.taken[i])) << "the request's own reply is taken";
        std::string dropped = i == 0 ? created() : "";
        for (int k = 0; k < c.taken[i]; ++k) {
            bytes r = reply(c.answers[i][k] == 'p' ? daemon.requests()[i - 1] : sent, i, k);
            if (c.answers[i][k] == '0') r[3] = r[4] = 0;
            dropped += mismatch_line(sent, r);
        }
        EXPECT_EQ(out, dropped);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, ChannelTagTest,
    ::testing::Values(
        tag_case{"EchoingDaemon", true, false, {"c", "c", "c"}, {0, 0, 0}},
        tag_case{"TagZeroDaemon", false, false, {"c", "c", "c"}, {0, 0, 0}},
        // An ONU table is the slot's previous PON's table as far as slot and type go.
        tag_case{"OnuTablesFromAnEchoingDaemon", true, true, {"c", "c", "c"}, {0, 0, 0}},
        tag_case{"OnuTablesFromATagZeroDaemon", false, true, {"c", "c", "c"}, {0, 0, 0}},
        tag_case{"LateOnuTableWhenTagsAreEchoed", true, true, {"c", "", "pc"}, {0, -1, 1}},
        tag_case{"LateReplyBeforeAnyEcho", true, false, {"", "pc"}, {-1, 1}},
        // With nothing to tell them apart, a tag-0 daemon's late reply is taken, as it always was.
        tag_case{"LateReplyOfATagZeroDaemon", false, false, {"", "pc"}, {-1, 0}},
        tag_case{"TagZeroOnceTagsWereEchoed", true, false, {"c", "0c", "0c"}, {0, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, ForeignReplyIsNeverTakenEvenAlone) {
    fake_daemon daemon([](const bytes& req) {
        return std::vector<send_item>{{fake_daemon::reply_to(req), sender::foreign}};
    });
    wait_.script("RT");
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(reply);
    const bytes sent = daemon.requests()[0];
    EXPECT_NE(out.find(mismatch_line(sent, fake_daemon::reply_to(sent))), std::string::npos) << out;
}

// A stray datagram does not end the request: it goes on waiting for the rest of the attempt in
// which the stray came, then through the attempts left, so a reply that is merely slow is still
// taken and the whole wait is the same budget as without the stray.
TEST_F(ChannelTest, StrayDatagramLeavesTheRequestItsWholeBudget) {
    fake_daemon daemon([](const bytes&) { return std::vector<send_item>{}; });
    // The stray comes 1.5 s into the third attempt.
    wait_.on_wait([&](size_t i) {
        if (i != 2 || !daemon.wait_requests(1)) return;
        bytes wrong = fake_daemon::reply_to(daemon.requests()[0]);
        wrong[0] = 7;
        clock_.advance_us(1500000);
        daemon.send({wrong});
    });
    wait_.script("TTRTTT");
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(wait_.limits_us(), (std::vector<long long>{4000000, 4000000, 4000000, 2500000, 4000000, 4000000}));
    EXPECT_EQ(clock_.sleeps(), kFourPauses);
    bytes wrong = fake_daemon::reply_to(daemon.requests()[0]);
    wrong[0] = 7;
    EXPECT_NE(out.find(mismatch_line(daemon.requests()[0], wrong) + "send_message: err3-2. "), std::string::npos)
        << out;
}

TEST_F(ChannelTest, SlowReplyAfterAStrayDatagramIsTaken) {
    fake_daemon daemon([](const bytes& req) {
        bytes wrong = fake_daemon::reply_to(req);
        wrong[1] = 0x1d;
        return std::vector<send_item>{{wrong}};
    });
    // The reply comes in the fourth attempt, after three time limits.
    clock_.on_sleep([&](size_t i, uint64_t) {
        if (i == 2) daemon.send({fake_daemon::reply_to(daemon.requests()[0], {0x42})});
    });
    wait_.script("RTTT");
    cmd_reply_t reply;
    ASSERT_EQ(send(&reply), 0);
    EXPECT_EQ(reply.at(9), 0x42);
    EXPECT_EQ(clock_.sleeps(), (std::vector<uint64_t>{200000, 200000, 200000}));
}

// A daemon that stays bound but stops reading (hung, or stopped): its unread requests fill the
// agent's send buffer. The requests that still went out fail after their five waits; once the
// buffer is full each fails at once like any failed send (no line, no wait, no pause), and none
// ever blocks, so the lock is free after each.
TEST_F(ChannelTest, DaemonThatStopsReadingNeverBlocksARequest) {
    auto daemon = std::make_unique<fake_daemon>();
    daemon->set_reading(false);
    constexpr int kRequests = 6;
    wait_.script(std::string(5 * kRequests, 'T'));
    std::vector<int> results;
    bool free_after_each = true;
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread requester([&] {
        for (int i = 0; i < kRequests; ++i) {
            cmd_reply_t reply;
            results.push_back(send(&reply));
            free_after_each = free_after_each && agent_test::locks_free();
        }
        done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool blocked = !done;
    if (blocked) daemon.reset();  // closing the daemon's socket frees the blocked send
    requester.join();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(blocked) << "a request blocked on the full send buffer";

    EXPECT_EQ(results, std::vector<int>(kRequests, -1));
    EXPECT_TRUE(free_after_each);
    // Each request that went out made its five waits; the others none.
    const size_t sent = wait_.limits().size() / 5;
    EXPECT_EQ(wait_.limits().size(), 5 * sent);
    EXPECT_GE(sent, 1u);
    EXPECT_LT(sent, static_cast<size_t>(kRequests)) << "the send buffer never filled";
    EXPECT_EQ(clock_.sleeps(), std::vector<uint64_t>(4 * sent, 200000));
    // Only the created line and one time-limit line per request that went out.
    size_t lines = 0;
    for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1 + sent) << out;
    EXPECT_EQ(out.rfind(created(), 0), 0u) << out;
    size_t limit_lines = 0;
    for (size_t at = 0; (at = out.find("send_message: err3-2. ", at)) != std::string::npos; ++at) ++limit_lines;
    EXPECT_EQ(limit_lines, sent) << out;

    // Reading again, the daemon finds exactly the requests that went out, and the channel works.
    daemon->set_reading(true);
    EXPECT_TRUE(daemon->wait_requests(sent));
    cmd_reply_t reply;
    wait_.script("");
    EXPECT_EQ(send(&reply), 0);
    EXPECT_TRUE(daemon->wait_requests(sent + 1));
}

// Whatever is queued when a request goes out answers an earlier one: the reply that came after
// its request gave up (same slot, type and tag), copies, other senders. All are dropped with a
// line each before the send, and none counts against the new request's five strays.
TEST_F(ChannelTest, DatagramsQueuedBeforeTheSendAreDropped) {
    std::atomic<int> n{0};
    fake_daemon daemon([&](const bytes& req) {
        std::vector<send_item> out;
        if (n++ == 0) return out;  // the first request is never answered in time
        bytes wrong = fake_daemon::reply_to(req);
        wrong[0] = 6;
        out.assign(4, send_item{wrong});
        out.push_back({fake_daemon::reply_to(req, {0x42})});
        return out;
    });
    wait_.script("TTTTT");
    cmd_reply_t reply;
    ASSERT_EQ(send(&reply), -1);
    ASSERT_TRUE(daemon.wait_requests(1));

    // The answer to the first request arrives after it gave up, with four other strays.
    daemon.send({{0x05, 0x1c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x99}});
    daemon.send({{0x05, 0x1c, 0x00, 0x01, 0x00}});
    daemon.send({bytes{}});
    daemon.send({fake_daemon::reply_to(daemon.requests()[0]), sender::foreign});
    daemon.send({{0x06}});
    testing::internal::CaptureStdout();
    ASSERT_EQ(send(&reply), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.at(9), 0x42);
    const bytes second = daemon.requests()[1];
    const std::string line = "send_message: do slot 5, type 28, tag " + std::to_string(tag_of(second)) +
                             ", return error.";
    std::string expected = line + "(slot 5, type 28, tag 0)\n" + line + "(slot 5, type 28, tag 1)\n" + line +
                           "(slot 0, type 0, tag 0)\n" + line + "(slot 5, type 28, tag " +
                           std::to_string(tag_of(daemon.requests()[0])) + ")\n" + line + "(slot 6, type 0, tag 0)\n";
    bytes wrong = fake_daemon::reply_to(second);
    wrong[0] = 6;
    for (int i = 0; i < 4; ++i) expected += mismatch_line(second, wrong);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(daemon.request_count(), 2u);
}

// A queue that holds more stale datagrams than the drain before a send takes, as a sender that
// keeps it full makes it: the drain stops at its bound, with a line for each, and the request goes
// out; what is left counts as its strays, the fifth of which ends it. A drain that ran until the
// queue was empty would hold the channel for as long as such a sender went on. The queue is made
// that deep in a network namespace of the test's own (its unix datagram queue length is 10 here).
TEST_F(ChannelTest, TheDrainBeforeASendIsBounded) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        FILE* qlen = nullptr;
        if (unshare(CLONE_NEWNET) != 0 || !(qlen = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "w"))) _exit(77);
        std::fputs("1000\n", qlen);
        std::fclose(qlen);
        fake_daemon daemon([](const bytes&) { return std::vector<send_item>{}; });
        wait_.script("TTTTT");
        cmd_reply_t reply;
        testing::internal::CaptureStdout();
        if (send(&reply) != -1 || !daemon.wait_requests(1)) _exit(3);  // the daemon learns the address
        testing::internal::GetCapturedStdout();
        for (int i = 0; i < 200; ++i) daemon.send({{0x07, 0x1c, 0x00, 0x00, 0x00}});
        testing::internal::CaptureStdout();
        const int result = send(&reply);
        const std::string out = testing::internal::GetCapturedStdout();
        size_t strays = 0;
        for (size_t at = 0; (at = out.find("return error.(slot 7, type 28, tag 0)\n", at)) != std::string::npos; ++at)
            ++strays;
        const int gave_up = out.find("return error after try 5 times\n") != std::string::npos;
        const int numbers[3] = {result, static_cast<int>(strays), gave_up};
        ssize_t ignored = write(report[1], numbers, sizeof numbers);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    int numbers[3] = {0, 0, 0};
    const ssize_t got = read(report[0], numbers, sizeof numbers);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof numbers)) << "status " << status;
    EXPECT_EQ(numbers[0], -1);
    EXPECT_EQ(numbers[2], 1) << "datagrams were left for the request to find, and five of them ended it";
    EXPECT_LT(numbers[1], 200) << "mismatch lines: the drain's, then the request's five strays";
}

TEST_F(ChannelTest, ZeroLengthReplyEndsTheRequest) {
    fake_daemon daemon([](const bytes&) { return std::vector<send_item>{{bytes{}}}; });
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, created());
    EXPECT_FALSE(reply);
}

TEST_F(ChannelTest, OversizedReplyIsRefused) {
    fake_daemon daemon([](const bytes& req) {
        bytes big = fake_daemon::reply_to(req);
        big.resize(102401);
        return std::vector<send_item>{{big}};
    });
    testing::internal::CaptureStdout();
    cmd_reply_t reply;
    EXPECT_EQ(send(&reply), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("send_message: ret=102401 too larger than MAX_RECV_SOCK_SIZE\n"), std::string::npos);
}

TEST_F(ChannelTest, ShortReplyReadsZeroBeyondWhatArrived) {
    fake_daemon daemon([](const bytes&) {
        return std::vector<send_item>{{bytes{0x05, 0x1c, 0x00, 0x00, 0x00}}};
    });
    cmd_reply_t reply;
    ASSERT_EQ(send(&reply), 0);
    EXPECT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply.le16(5), 0);
    uint8_t tail[8];
    reply.copy(3, tail, sizeof tail);
    EXPECT_EQ(bytes(tail, tail + 8), (bytes{0x00, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ChannelTest, StaleFileAtTheClientPathFailsEveryTry) {
    sandbox_.write("/tmp/appdk" + pid8(), "stale");
    fake_daemon daemon;
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStdout();
        cmd_reply_t reply;
        EXPECT_EQ(send(&reply), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "send_message: err1\n");
        EXPECT_EQ(g_skt_init, 0);
    }
    EXPECT_EQ(daemon.request_count(), 0u);
}

TEST_F(ChannelTest, ClearSockRemovesThePathOnlyWhenThereIsASocket) {
    testing::internal::CaptureStdout();
    clear_sock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    fake_daemon daemon;
    cmd_reply_t reply;
    ASSERT_EQ(send(&reply), 0);
    testing::internal::CaptureStdout();
    clear_sock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "clear sock: /tmp/appdk" + pid8() + "\r\n");
    EXPECT_EQ(g_skt.sockfd, -1);
    EXPECT_EQ(access(client_path().c_str(), F_OK), -1);
}

}  // namespace
