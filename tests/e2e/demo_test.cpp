// `make demo` unattended, as CI runs it: the scripted tour of sim/demo.sh with every real program
// and simulator, its checks and exit status, and its ending: whatever happens, no process of its
// sandbox survives and the sandbox is gone, while a process outside the demo that merely names the
// sandbox (a user's `tail -f D/log/console.log`) is left alone. Also the demo> prompt's live view
// on a terminal, and the demo's killall stub, which must reach only its own sandbox's processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

// A loopback address 127.0.9.N (N from 20) whose port 1126 is free just now: a demo a human runs
// uses 127.0.9.1, and other test runs on the same machine may hold some of the others.
std::string free_address() { return testing_support::free_loopback_address("127.0.9"); }

// The tour for `run_for` seconds, or without it the demo> prompt.
std::vector<std::string> demo_args(const std::string& run_for = "") {
    const std::string bin = APPLIANCE_BIN_DIR;
    std::vector<std::string> args{std::string(APPLIANCE_SOURCE_DIR) + "/sim/demo.sh", "--address", free_address(),
                                  "--build", bin.substr(0, bin.rfind('/'))};
    if (!run_for.empty()) args.insert(args.end(), {"--run-for", run_for});
    return args;
}

// The sandbox root the demo announces in its first line.
std::string sandbox_of(const std::string& output) {
    const std::string mark = "in one sandbox D=";
    size_t at = output.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return output.substr(at, output.find('\n', at) - at);
}

// Processes whose command line holds the sandbox path, but for `spared`.
std::vector<std::string> processes_of(const std::string& root, pid_t spared = -1) {
    std::vector<std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == spared) continue;
        std::string cmd = testing_support::read_proc_file(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(root + "/") != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmd);
    }
    closedir(proc);
    return found;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The demo's exit status; one that overruns is asked to end (its trap then cleans up) rather
// than killed, so that a failing test leaves nothing running.
int finish(Process& demo, std::chrono::seconds timeout) {
    int status = demo.wait_exit(timeout);
    if (status == -1) {
        demo.signal(SIGTERM);
        demo.wait_exit(30s);
    }
    return status;
}

// A user's `tail -f D/log/console.log` beside the demo, once the demo has started its programs.
std::unique_ptr<Process> bystander(const Process& demo) {
    if (!demo.wait_for("] started: ", 30s)) return nullptr;
    auto tail = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/tail", "-f", sandbox_of(demo.output()) + "/log/console.log"});
    return tail;
}

// No process of the sandbox left and the sandbox gone; `said` when the demo could say so itself.
// After a SIGKILL of the demo its guard does the ending, a moment later. The bystander lives on.
void expect_all_gone(const std::string& output, bool said = true, Process* spared = nullptr) {
    const std::string root = sandbox_of(output);
    ASSERT_EQ(root.rfind("/tmp/apd", 0), 0u) << output;
    auto deadline = std::chrono::steady_clock::now() + (said ? 0s : 20s);
    const pid_t spared_pid = spared ? spared->pid() : -1;
    while ((exists(root) || !processes_of(root, spared_pid).empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(root)) << root;
    EXPECT_EQ(processes_of(root, spared_pid), std::vector<std::string>{});
    if (spared) {
        EXPECT_TRUE(spared->running()) << "a process outside the demo was ended with it";
    }
    if (said) {
        EXPECT_NE(output.find("demo: every process ended, sandbox " + root + " removed"), std::string::npos) << output;
    }
}

TEST(Demo, UnattendedTourShowsEveryPieceAndEndsClean) {
    Process demo(demo_args("55"));
    ASSERT_EQ(finish(demo, 150s), 0) << demo.output();
    const std::string out = demo.output();
    for (const char* line : {
             "  ok    console has the device: A003 from 00:1c:3d:90:00:01 with model \"RY9000-8 EPON chassis OLT\"\n",
             "  ok    console has the slot table: A001 of an RY9000 with its 8 cards up\n",
             "  ok    console has the ONUs: A002 frames, and A002 or A006 for each of the model's 96 ONUs\n",
             "  ok    no frame with a bad CRC\n",
             "  ok    the rename went out and came back unchanged\n",
             "  ok    the rename shows in a later A003: name=\"Demo OLT\"\n",
             "  ok    svcguard's start-up check passed (\" check snmpd ok,state=1\") and it supervises the agent\n",
             "  ok    svcguard restarted the killed agent (\"Restart appd 0\") and nothing else\n",
             "  ok    D/var/log/appd_restart_cnt.log holds 1\n",
             "  ok    the restarted agent connected to the console\n",
             "  ok    D/reboot.log holds exactly one reboot\n",
             "  ok    no sanitizer report in any program's log\n",
             "demo: all checks hold\n",
             // The watchdog's terse lines, with what they mean beside them.
             "  [svcguard] get_ps_appd ret -1 -- the probe found no appd_qn (miss 1 of 3; the third restarts it)\n",
             "  [svcguard] Restart appd 0 -- svcguard starts appd_qn again after three missed probes",
             "  [svcguard] get_ps_appd ret -1 -- appd_qn missing at the third probe in a row: that was the cause of "
             "the restart above\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // The tour shows the console's own picture at its end, with the new name.
    const size_t picture = out.find("==== the console's picture at the end (top) ====\n");
    ASSERT_NE(picture, std::string::npos) << out;
    EXPECT_LT(out.find("\"Demo OLT\"", picture), out.find("==== summary ====\n", picture)) << out;
    expect_all_gone(out);
}

// Too short for the agent's restart: the checks that need it fail, the exit status says so, and
// the demo still ends everything it started.
TEST(Demo, FailedChecksGiveAFailureStatusAndStillEndClean) {
    Process demo(demo_args("6"));
    auto tail = bystander(demo);
    ASSERT_TRUE(tail) << demo.output();
    ASSERT_EQ(finish(demo, 60s), 1) << demo.output();
    const std::string out = demo.output();
    EXPECT_NE(out.find("  FAIL  svcguard restarted the killed agent"), std::string::npos) << out;
    EXPECT_NE(out.find("demo: some checks FAILED\n"), std::string::npos) << out;
    expect_all_gone(out, true, tail.get());
}

// Ctrl-C (SIGINT), a CI time-out (SIGTERM) or a kill outright (SIGKILL, no trap runs) in the
// middle of the tour.
TEST(Demo, InterruptedTourEndsEverythingAndRemovesTheSandbox) {
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGKILL, 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        Process demo(demo_args("55"));
        auto tail = bystander(demo);
        ASSERT_TRUE(tail) << demo.output();
        ASSERT_TRUE(demo.wait_for("] reset key: short press", 30s)) << demo.output();
        demo.signal(c.sig);
        EXPECT_EQ(finish(demo, 30s), c.status) << demo.output();
        expect_all_gone(demo.output(), c.sig != SIGKILL, tail.get());
    }
}

// The output of a program on a terminal, without the carriage returns the terminal adds.
std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number of lines of `text` and the widest of them.
std::pair<size_t, size_t> extent(const std::string& text) {
    size_t lines = 0, widest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) widest = std::max(widest, line.size());
    return {lines, widest};
}

// The last screen the live view drew: from the last clear to its footer (the footer left out).
std::string last_screen(const std::string& output) {
    const std::string clear = "\x1b[H\x1b[2J", footer = "-- the console's live view";
    const size_t end = output.rfind(footer);
    if (end == std::string::npos) return "";
    const size_t begin = output.rfind(clear, end);
    return begin == std::string::npos ? "" : output.substr(begin + clear.size(), end - begin - clear.size());
}

// The demo> prompt on a terminal of 80x24 (util-linux `script` gives it one): `view` shows the
// console's picture fitted to the terminal, every section above the ONU list included, and
// follows the terminal's size; the console's log gains no picture meanwhile.
TEST(Demo, LiveViewFitsTheTerminalAndLeavesTheConsoleLogAlone) {
    std::string command = "stty cols 80 rows 24; exec env -u CI";
    auto args = demo_args();
    args.insert(args.end(), {"--model", std::string(APPLIANCE_SOURCE_DIR) + "/sim/demo/ry9000-tour.model"});
    for (const auto& arg : args) command += " '" + arg + "'";
    Process demo({"/usr/bin/script", "-qfec", command, "/dev/null"});
    ASSERT_TRUE(demo.wait_for("demo> ", 60s)) << demo.output();
    const std::string root = sandbox_of(without_cr(demo.output()));
    ASSERT_EQ(root.rfind("/tmp/apd", 0), 0u) << demo.output();
    auto pictures_in_log = [&] {
        const std::string log = file_text(root + "/log/console.log");
        size_t n = 0;
        for (size_t at = log.find("==== view "); at != std::string::npos; at = log.find("==== view ", at + 1)) ++n;
        return n;
    };
    const size_t pictures = pictures_in_log();

    size_t from = demo.output().size();
    demo.write_stdin("view\n");
    ASSERT_TRUE(demo.wait_for("-- the console's live view", 20s, from)) << demo.output();
    std::this_thread::sleep_for(4500ms);  // two more refreshes
    const std::string screen = without_cr(last_screen(demo.output()));
    const auto [rows, cols] = extent(screen);
    EXPECT_LE(rows, 23u) << screen;  // the footer has the last row
    EXPECT_LE(cols, 80u) << screen;
    for (const char* section : {"mgmt_console ", "Agent ", "  Slot  status", "  Reports ", "  Commands "})
        EXPECT_NE(screen.find(section), std::string::npos) << section << "\n" << screen;

    // A smaller terminal: the console is told, and its view file follows.
    std::string tty(256, '\0');
    {
        std::ifstream kids("/proc/" + std::to_string(demo.pid()) + "/task/" + std::to_string(demo.pid()) +
                           "/children");
        pid_t shell = 0;
        kids >> shell;
        const ssize_t n = readlink(("/proc/" + std::to_string(shell) + "/fd/0").c_str(), tty.data(), tty.size() - 1);
        ASSERT_GT(n, 0);
        tty.resize(static_cast<size_t>(n));
    }
    const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << tty;
    winsize small{};
    small.ws_col = 60;
    small.ws_row = 15;
    EXPECT_EQ(ioctl(fd, TIOCSWINSZ, &small), 0);
    close(fd);
    std::this_thread::sleep_for(2500ms);
    const std::string file = file_text(root + "/demo/view.txt");
    const auto [file_rows, file_cols] = extent(file);
    EXPECT_LE(file_rows, 14u) << file;
    EXPECT_EQ(file_cols, 60u) << file;  // the agent's line is longer
    const auto [small_rows, small_cols] = extent(without_cr(last_screen(demo.output())));
    EXPECT_LE(small_rows, 14u);
    EXPECT_LE(small_cols, 60u);

    EXPECT_EQ(pictures_in_log(), pictures) << "the console's log gained a picture while the view was open";
    demo.write_stdin("\n");
    demo.write_stdin("quit\n");
    EXPECT_EQ(finish(demo, 30s), 0) << demo.output();
    expect_all_gone(without_cr(demo.output()));
}

// Without the terminal's own escape sequences (readline's, the live view's).
std::string without_escapes(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            for (i += 2; i < text.size() && !(text[i] >= '@' && text[i] <= '~'); ++i) {
            }
        } else {
            ++i;
        }
    }
    return out;
}

// The demo> prompt of the full chassis on a terminal of 80 columns: no line is wider (lines break
// between words), `logs console` shows the console's own lines however many ONU reports have come
// since, and Ctrl-C ends the demo as `quit` does, with status 0 (so `make demo` reports no error).
TEST(Demo, PromptFitsEightyColumnsShowsTheConsolesOwnLinesAndEndsOnCtrlC) {
    std::string command = "stty cols 80 rows 24; exec env -u CI";
    for (const auto& arg : demo_args()) command += " '" + arg + "'";
    Process demo({"/usr/bin/script", "-qfec", command, "/dev/null"});
    ASSERT_TRUE(demo.wait_for("demo> ", 60s)) << demo.output();
    const std::string root = sandbox_of(without_cr(demo.output()));
    ASSERT_EQ(root.rfind("/tmp/apd", 0), 0u) << demo.output();
    // What the demo says before its first prompt stays on a 24-row screen.
    const std::string opening = without_cr(demo.output()).substr(0, without_cr(demo.output()).find("demo> "));
    EXPECT_LE(std::count(opening.begin(), opening.end(), '\n'), 23) << opening;
    size_t from = demo.output().size();
    demo.write_stdin("help\n");
    ASSERT_TRUE(demo.wait_for("demo> ", 20s, from)) << demo.output();

    // More ONU reports than the last 256 KiB of the log can hold beside the console's own lines.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    struct stat st{};
    while ((::stat((root + "/log/console.log").c_str(), &st) != 0 || st.st_size < 320 * 1024) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
    ASSERT_GE(st.st_size, 320 * 1024);
    from = demo.output().size();
    demo.write_stdin("logs console\n");
    ASSERT_TRUE(demo.wait_for("---- D/log/console.log", 20s, from)) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> ", 20s, demo.output().find("---- D/log/console.log", from))) << demo.output();
    const std::string logs = without_cr(demo.output().substr(from));
    EXPECT_NE(logs.find(" listen address="), std::string::npos) << logs;
    EXPECT_NE(logs.find(" #1 accept peer=127.0.0.1:"), std::string::npos) << logs;
    EXPECT_EQ(logs.find(" rx A002 "), std::string::npos) << logs;

    std::istringstream lines(without_escapes(without_cr(demo.output())));
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(without_cr(demo.output()).find("\nThe appliance:\n"), std::string::npos) << "a heading on a line of its own";

    demo.write_stdin("\x03");
    EXPECT_EQ(finish(demo, 30s), 0) << demo.output();
    EXPECT_NE(demo.output().find("demo: Ctrl-C: ending the demo"), std::string::npos) << demo.output();
    expect_all_gone(without_cr(demo.output()));
}

// The sandbox's killall signals the processes of that name whose environment names its own
// sandbox, and no other: not one of the same name in another sandbox, not one of another name.
TEST(Demo, KillallStubReachesOnlyItsOwnSandbox) {
    const std::string stubs = std::string(APPLIANCE_SOURCE_DIR) + "/sim/demo/stubs/";
    Sandbox mine, other;
    unsetenv("APPLIANCE_ROOT");  // each process below gets its own
    auto service = [&](const Sandbox& box, const std::string& name) {
        const std::string path = box.path("/mnt/bin/" + name);
        EXPECT_EQ(std::system(("cp " + stubs + "service " + path).c_str()), 0);
        return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", path, "run"},
                                         std::vector<std::string>{"APPLIANCE_ROOT=" + box.root()});
    };
    auto target = service(mine, "snmpd");
    auto namesake = service(other, "snmpd");
    auto neighbour = service(mine, "httpd_qn");
    std::this_thread::sleep_for(300ms);  // each has its command line in place

    Process killall({"/bin/sh", stubs + "killall", "snmpd", "nosuchd"}, {"APPLIANCE_ROOT=" + mine.root()});
    ASSERT_EQ(killall.wait_exit(10s), 0) << killall.output();
    EXPECT_EQ(target->wait_exit(5s), 0) << "its trap ends it on TERM";
    EXPECT_TRUE(namesake->running());
    EXPECT_TRUE(neighbour->running());
    const std::string log = mine.read("/killall.log");
    EXPECT_NE(log.find("killall -TERM snmpd: pid " + std::to_string(target->pid()) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("killall -TERM nosuchd: no process\n"), std::string::npos) << log;
    EXPECT_EQ(killall.output(), "nosuchd: no process found\n");
    EXPECT_FALSE(other.exists("/killall.log"));

    // From a user namespace of its own (as the ARM suite runs) no other process's environment
    // can be read: none is taken for this sandbox's, and no read error is printed.
    Process probe({"/usr/bin/unshare", "--user", "--map-root-user", "true"});
    if (probe.wait_exit(10s) != 0) GTEST_SKIP() << "no user namespaces here";
    Process blind({"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", stubs + "killall", "httpd_qn"},
                  {"APPLIANCE_ROOT=" + mine.root()});
    ASSERT_EQ(blind.wait_exit(10s), 0) << blind.output();
    EXPECT_EQ(blind.output(), "httpd_qn: no process found\n");
    EXPECT_TRUE(neighbour->running());
}

}  // namespace
