/*
 * Checks the rule by which the command line asks for the foreground, and the state of a process
 * after appliance::daemon. The second check needs a forked child, because daemon ends the process
 * that calls it; the detached process then describes itself in a file, which the test waits for
 * and compares.
 */
#include "common/daemonize.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/sandbox_fixture.h"

namespace {

struct Case {
    std::vector<const char*> args;  // after the program name
    bool foreground;
};

TEST(CommandLineRule, OnlyOneArgumentStartingWithDashF) {
    const Case cases[] = {
        {{"-f"}, true},   {{"-fx"}, true},  {{"-foreground"}, true}, {{}, false},
        {{"-f", "x"}, false}, {{"f"}, false}, {{"-x"}, false},      {{"-"}, false},
        {{""}, false},    {{"x", "-f"}, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // argv ends with a null pointer as in main, and the count passed below leaves it out.
        argv.push_back(nullptr);
        EXPECT_EQ(appliance::foreground_requested(static_cast<int>(argv.size() - 1), argv.data()),
                  c.foreground)
            << "args: " << c.args.size() << (c.args.empty() ? "" : c.args[0]);
    }
}

// The detached process: a session of its own, the file-creation mask 027 whatever the caller's
// was (files of a detached daemon are never world-readable, nor group-writable), "/" as its
// folder unless nochdir, and /dev/null for its output unless noclose.
TEST(Daemon, DetachedProcessHasItsOwnSessionAndMask027) {
    testing_support::Sandbox box;
    const struct {
        int nochdir, noclose;
        const char* cwd;  // nullptr: the caller's
        bool output_to_null;
    } cases[] = {{0, 0, "/", true}, {1, 1, nullptr, false}};
    for (const auto& c : cases) {
        const std::string report = box.path("/report");
        ::unlink(report.c_str());
        // Empties the stdio buffers before the fork, so the child does not hold a second copy of
        // pending output.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::umask(0);
            if (appliance::daemon(c.nochdir, c.noclose) != 0) _exit(3);
            // Only the detached process gets here; the child that forked it has ended with 0.
            const mode_t mask = ::umask(0);
            // Stays an empty string if the folder cannot be read, which then shows up as a
            // mismatch in the report.
            char cwd[4096] = {};
            if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
            struct stat out{}, null{};
            // Compares device numbers, since descriptor 1 has no path to compare.
            const bool to_null = ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 &&
                                 out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);
            // The report is written under another name and then renamed, so the waiting test sees
            // either no file or a complete one.
            const std::string tmp = report + ".tmp";
            if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fprintf(f, "%03o %d %s %d\n", static_cast<unsigned>(mask),
                             ::getsid(0) == ::getpid() ? 1 : 0, cwd, to_null ? 1 : 0);
                std::fclose(f);
                std::rename(tmp.c_str(), report.c_str());
            }
            _exit(0);
        }
        int status = 0;
        // This collects only the child that called daemon; it must have ended with 0.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The detached process is not a child of the test and cannot be waited for with waitpid,
        // so its file is polled for up to 5 s.
        for (int i = 0; i < 500 && !box.exists("/report"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // With nochdir the detached process keeps the folder it inherited from the test.
        char here[4096] = {};
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        std::ostringstream want;
        want << "027 1 " << (c.cwd ? c.cwd : here) << " " << (c.output_to_null ? 1 : 0) << "\n";
        EXPECT_EQ(box.read("/report"), want.str()) << c.nochdir << c.noclose;
    }
}

}  // namespace
