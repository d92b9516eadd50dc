// The event logs as the console follows them: by name as `tail -F` does (truncated, renamed,
// replaced, not there yet), in whole lines of a bounded length, a bounded share at each turn,
// and read only when the watch heard them written to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/console/log_tail.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using console::LogTail;
using console::LogTails;
using namespace std::chrono_literals;
using testing_support::Sandbox;

void append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// One turn of the console's loop: `heard` as its epoll set gives it.
struct Turn {
    std::vector<std::string> lines, notes;
};
Turn turn(LogTails& t) {
    pollfd p{t.watch_fd(), POLLIN, 0};
    const bool heard = ::poll(&p, 1, 0) > 0;
    Turn out;
    t.poll(heard, out.lines, out.notes);
    return out;
}

// Turns until nothing is left behind (at most `most`).
Turn drain(LogTails& t, int most = 100000) {
    Turn all = turn(t);
    for (int i = 0; i < most && t.behind(); ++i) {
        Turn more = turn(t);
        all.lines.insert(all.lines.end(), more.lines.begin(), more.lines.end());
        all.notes.insert(all.notes.end(), more.notes.begin(), more.notes.end());
    }
    return all;
}

using Lines = std::vector<std::string>;

TEST(ConsoleLogTail, WholeLinesAsTheyAreWritten) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    append(log, "1 backlog\n");
    LogTails t;
    std::string error;
    ASSERT_TRUE(t.add(log, error)) << error;
    ASSERT_GE(t.watch_fd(), 0) << "no inotify watch on this machine";
    EXPECT_EQ(drain(t).lines, Lines{"1 backlog"});
    append(log, "2 two\n3 thr");
    EXPECT_EQ(turn(t).lines, Lines{"2 two"});
    EXPECT_EQ(turn(t).lines, Lines{}) << "nothing heard, nothing read";
    append(log, "ee\n");
    EXPECT_EQ(turn(t).lines, Lines{"3 three"});
}

// A fast-growing log was read whole before its lines were split: the console stopped serving
// its agents until it had read it all. Each turn now takes its share and says it is behind.
TEST(ConsoleLogTail, EachTurnReadsABoundedShare) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    std::string backlog;
    const std::string line = std::string(99, 'x') + "\n";
    while (backlog.size() < 20 * LogTails::kTurnBytes) backlog += line;
    append(log, backlog);
    LogTails t;
    std::string error;
    ASSERT_TRUE(t.add(log, error)) << error;
    size_t lines = 0, turns = 0;
    do {
        const Turn one = turn(t);
        size_t bytes = 0;
        for (const auto& l : one.lines) bytes += l.size() + 1;
        EXPECT_LE(bytes, LogTails::kTurnBytes + line.size());
        lines += one.lines.size();
        ++turns;
    } while (t.behind() && turns < 1000);
    EXPECT_EQ(lines, backlog.size() / line.size());
    EXPECT_GE(turns, 20u);
    EXPECT_FALSE(t.behind());
}

// A line without end (here 256 MiB of zero bytes, sparse) was kept whole until the memory ran
// out; a line past the cap is now skipped to its end, said at once, and the next one is read.
TEST(ConsoleLogTail, ALineLongerThanTheCapIsSkipped) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    append(log, "1 before\n" + std::string(LogTail::kLineCap + 1, 'y') + "\n2 after\n");
    LogTails t;
    std::string error;
    ASSERT_TRUE(t.add(log, error)) << error;
    Turn got = drain(t);
    EXPECT_EQ(got.lines, (Lines{"1 before", "2 after"}));
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_EQ(got.notes[0], "events " + log + ": a line longer than 4096 bytes, skipped to its end");

    const std::string endless = box.path("/tmp/endless.log");
    append(endless, "");
    ASSERT_EQ(::truncate(endless.c_str(), off_t{256} << 20), 0);
    LogTail tail(endless);
    std::vector<std::string> lines, notes;
    ASSERT_TRUE(tail.open(error, notes)) << error;
    size_t read = 0;
    while (size_t n = tail.read(LogTails::kTurnBytes, lines, notes)) read += n;
    EXPECT_EQ(read, size_t{256} << 20);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(notes.size(), 1u);
    append(endless, "\n3 at last\n");
    tail.read(LogTails::kTurnBytes, lines, notes);
    EXPECT_EQ(lines, Lines{"3 at last"});
}

// Followed by name: truncated (read again from its start), renamed away with a new log made
// (the old one read to its end first), removed and made anew, renamed over by another file.
TEST(ConsoleLogTail, FollowsTheNameAsTailDashFDoes) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    append(log, "1 one\n2 two\n");
    LogTails t;
    std::string error;
    ASSERT_TRUE(t.add(log, error)) << error;
    EXPECT_EQ(drain(t).lines, (Lines{"1 one", "2 two"}));

    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    append(log, "3 new\n");
    Turn got = drain(t);
    EXPECT_EQ(got.lines, Lines{"3 new"});
    EXPECT_EQ(got.notes, Lines{"events " + log + " was truncated: reading it again from its start"});

    // Rotated: the writer still had the old file open and wrote once more into it.
    const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(::write(writer, "4 late\n", 7), 7);
    ::close(writer);
    append(log, "5 rotated\n");
    got = drain(t);
    EXPECT_EQ(got.lines, (Lines{"4 late", "5 rotated"}));
    EXPECT_EQ(got.notes, Lines{"events " + log + " was replaced: following the new file from its start"});

    ASSERT_EQ(::unlink(log.c_str()), 0);
    EXPECT_EQ(drain(t).lines, Lines{});
    append(log, "6 anew\n");
    EXPECT_EQ(drain(t).lines, Lines{"6 anew"});

    append(box.path("/tmp/other"), "7 moved in\n");
    ASSERT_EQ(::rename(box.path("/tmp/other").c_str(), log.c_str()), 0);
    EXPECT_EQ(drain(t).lines, Lines{"7 moved in"});
    append(log, "8 and on\n");
    EXPECT_EQ(drain(t).lines, Lines{"8 and on"});
}

// A console started before its log exists waits for it; a name taken by something that is no
// regular file is said once, and the log read so far is read on.
TEST(ConsoleLogTail, WaitsForTheLogAndForARegularFile) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    LogTails t;
    std::string error;
    ASSERT_TRUE(t.add(log, error)) << error;
    Turn got = drain(t);
    EXPECT_EQ(got.notes, Lines{"events " + log + " is not there yet: followed once it appears"});
    EXPECT_EQ(got.lines, Lines{});
    append(log, "1 first\n");
    got = drain(t);
    EXPECT_EQ(got.lines, Lines{"1 first"});
    EXPECT_EQ(got.notes, Lines{"events " + log + " appeared: following it from its start"});

    const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
    ASSERT_EQ(::write(writer, "2 still\n", 8), 8);
    ::close(writer);
    got = drain(t);
    EXPECT_EQ(got.lines, Lines{"2 still"});
    EXPECT_EQ(got.notes, Lines{"events " + log + " is not a regular file: waiting for one"});
}

TEST(ConsoleLogTail, WhatCannotBeFollowedIsRefusedAtTheStart) {
    Sandbox box;
    for (const auto& strange : testing_support::kStrangeFiles) {
        const std::string path = box.path("/tmp/") + strange.name;
        testing_support::make_strange_file(path, strange.kind);
        LogTails t;
        std::string error;
        EXPECT_FALSE(t.add(path, error)) << strange.name;
        EXPECT_EQ(error, path + ": not a regular file") << strange.name;
    }
    LogTails t;
    std::string error;
    EXPECT_FALSE(t.add(box.path("/nowhere/events.log"), error));
    EXPECT_EQ(error, box.path("/nowhere/events.log") + ": cannot watch its folder " + box.path("/nowhere") +
                         ": No such file or directory");
}

// The read system calls of this process so far.
long read_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long v = 0;
        io >> v;
        if (key == "syscr:") return v;
    }
    return -1;
}

// A write to one of many logs reads that one: the watch says which. A turn that heard nothing
// reads nothing at all.
TEST(ConsoleLogTail, AWriteToOneOfManyLogsReadsThatOne) {
    Sandbox box;
    constexpr int kLogs = 200;
    LogTails t;
    for (int i = 0; i < kLogs; ++i) {
        const std::string path = box.path("/tmp/events-" + std::to_string(i) + ".log");
        append(path, std::to_string(i) + " backlog\n");
        std::string error;
        ASSERT_TRUE(t.add(path, error)) << error;
    }
    EXPECT_EQ(drain(t).lines.size(), size_t{kLogs});
    append(box.path("/tmp/events-123.log"), "123 now\n");
    append(box.path("/tmp/unrelated"), "a file beside them\n");
    const long before = read_calls();
    EXPECT_EQ(turn(t).lines, Lines{"123 now"});
    const long reads = read_calls() - before;
    EXPECT_LE(reads, 8) << "reads for one written log of " << kLogs;
    const long idle = read_calls();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(turn(t).lines, Lines{});
    EXPECT_LE(read_calls() - idle, 1) << "turns that heard nothing";
}

testing_support::Process start_console(const Sandbox& box, const std::vector<std::string>& events) {
    std::vector<std::string> argv = {testing_support::bin_path("mgmt_console"), "--listen",
                                     testing_support::free_loopback_address("127.0.27"), "--run-for", "3"};
    for (const auto& e : events) {
        argv.push_back("--events");
        argv.push_back(e);
    }
    return testing_support::Process(argv, {"APPLIANCE_ROOT=" + box.root()});
}

// A console started before its log existed ended at once ("cannot read", no reason): it waits
// for the log and follows it once there.
TEST(ConsoleLogTail, TheConsoleWaitsForItsLog) {
    Sandbox box;
    const std::string log = box.path("/tmp/events.log");
    auto console = start_console(box, {log});
    ASSERT_TRUE(console.wait_for("events " + log + " is not there yet", 5s)) << console.output();
    append(log, "7 1797882304.815353 +0.201 00:1c:3d:62:00:07 script pon cut 1/2\n");
    ASSERT_EQ(console.wait_exit(10s), 0) << console.output();
    EXPECT_NE(console.output().find("events " + log + " appeared"), std::string::npos) << console.output();
    EXPECT_NE(console.output().find("events pon-cut count=1 "), std::string::npos) << console.output();
}

// A console without event logs took its empty set of logs for one with a backlog and never slept:
// a fleet's console spent a whole core waiting. An idle console now sleeps between its timers.
TEST(ConsoleLogTail, TheConsoleWithoutLogsSleeps) {
    EXPECT_FALSE(LogTails().behind());
    Sandbox box;
    auto console = start_console(box, {});
    ASSERT_TRUE(console.wait_for("listen address=", 5s)) << console.output();
    const long before = console.cpu_ticks();
    std::this_thread::sleep_for(2s);
    const long used = console.cpu_ticks() - before;
    ASSERT_GE(before, 0);
    // A spinning loop takes the 2 s whole.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "clock ticks of CPU in 2 s, idle";
    EXPECT_EQ(console.wait_exit(10s), 0) << console.output();
}

// A log with a line that never ends (256 MiB of zero bytes, sparse) was read whole into memory
// before the console served anyone: now it costs the console no more than its share.
TEST(ConsoleLogTail, TheConsoleReadsALineWithoutEndInBoundedMemory) {
    Sandbox box;
    const std::string endless = box.path("/tmp/endless.log");
    append(endless, "");
    ASSERT_EQ(::truncate(endless.c_str(), off_t{256} << 20), 0);
    auto console = start_console(box, {endless});
    const std::string status = "/proc/" + std::to_string(console.pid()) + "/status";
    long peak_kb = 0;
    while (console.running()) {
        std::istringstream in(testing_support::read_proc_file(status));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::max(peak_kb, std::stol(line.substr(6)));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(console.wait_exit(10s), 0) << console.output();
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "kB at most, with a line of 256 MiB in its log";
    EXPECT_EQ(console.count(endless + ": a line longer than 4096 bytes, skipped to its end"), 1u) << console.output();
}

}  // namespace
