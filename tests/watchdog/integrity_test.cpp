#include "watchdog/integrity.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"
#include "tests/support/full_fs.h"

namespace {

using testing_support::FakeClock;
using testing_support::Sandbox;

// Programs and their checksums (register from 0, no inversion), worked out independently.
const std::string kGoodSnmpd = "123456789";      // 2dfd2d88
const std::string kBadSnmpd = "123456780";       // 5421952c
const std::string kGoodHttpd = "abc";            // ca6598d0
const std::string kBadHttpd = "abd";             // 54010d73
const std::string kFactorySnmpd = "factory snmpd";

TEST(SimpleStrtoul, PrefixAndBaseRules) {
    const struct {
        const char* text;
        unsigned base;
        uint32_t value;
        size_t stop;  // characters consumed
    } cases[] = {
        {"2dfd2d88\n", 16, 0x2dfd2d88, 8},
        {"2DFD2D88", 16, 0x2dfd2d88, 8},
        {"0x2dfd2d88", 16, 0x2dfd2d88, 10},
        {"0X2dfd2d88", 16, 0, 1},          // only a lower-case x is a prefix
        {" 2dfd2d88", 16, 0, 0},           // no white space skipped
        {"12dfd2d88", 16, 0x2dfd2d88, 9},  // wraps modulo 2^32
        {"0x", 16, 0, 1},                  // x without a digit after it stays
        {"0xg", 0, 0, 1},                  // ... and base 0 after "0" is octal
        {"0x1f", 0, 0x1f, 4},
        {"0x10", 10, 16, 4},               // the prefix overrides the caller's base
        {"017", 0, 15, 3},
        {"089", 0, 0, 1},
        {"17", 0, 17, 2},
        {"ff", 10, 0, 0},
        {"0abc", 16, 0xabc, 4},
        {"AbC-1", 16, 0xabc, 3},
        {"", 16, 0, 0},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << '"' << c.text << '"';
    }
    EXPECT_EQ(simple_strtoul("beef", nullptr, 16), 0xbeefu);
}

// The status of the working copy of the SNMP agent, as the check sees it (the link sends fstat
// through here): while g_fstat_fails it cannot be taken; g_fstat_extra bytes are added to its
// size, as for a file cut between its status and its read.
bool g_fstat_fails;
off_t g_fstat_extra;

bool is_working_snmpd(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)).ends_with("/mnt/bin/snmpd");
}

}  // namespace

namespace {

template <typename Stat>
int fstat_unless_failing(int (*real)(int, Stat*), int fd, Stat* st) {
    if ((g_fstat_fails || g_fstat_extra) && is_working_snmpd(fd)) {
        if (g_fstat_fails) {
            errno = EIO;
            return -1;
        }
        const int rc = real(fd, st);
        if (rc == 0) st->st_size += g_fstat_extra;
        return rc;
    }
    return real(fd, st);
}

}  // namespace

extern "C" int __real_fstat(int fd, struct stat* st);
extern "C" int __wrap_fstat(int fd, struct stat* st) {
    return fstat_unless_failing(__real_fstat, fd, st);
}
extern "C" int __real_fstat64(int fd, struct stat64* st);
extern "C" int __wrap_fstat64(int fd, struct stat64* st) {
    return fstat_unless_failing(__real_fstat64, fd, st);
}

namespace {

class CheckOnly : public ::testing::Test {
protected:
    int check(const std::string& program, const std::string& check_file) {
        box.write("/mnt/bin/snmpd", program);
        box.write("/mnt/bin/snmpd.crc", check_file);
        testing::internal::CaptureStdout();
        int r = qk_app_crc_check_only("/mnt/bin", "snmpd");
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    Sandbox box;
    std::string out;
};

TEST_F(CheckOnly, CheckFileForms) {
    const struct {
        std::string program;
        std::string check_file;
        int result;
        const char* message;
    } cases[] = {
        {kGoodSnmpd, "2dfd2d88\n", 1, ""},
        {kGoodSnmpd, "2DFD2D88\n", 1, ""},
        {kGoodSnmpd, "0x2dfd2d88\n", 1, ""},
        {kGoodSnmpd, "0x2DFD2D88", 1, ""},
        {kGoodSnmpd, "2dfd2d88 written by hand\nffffffff\n", 1, ""},
        {kGoodSnmpd, "2dfd2d89\n", 2,
         " snmpd crc32 not match, calc crc32=0x2dfd2d88,gotcrc=0x2dfd2d89\n"},
        {kGoodSnmpd, " 2dfd2d88\n", 2,
         " snmpd crc32 not match, calc crc32=0x2dfd2d88,gotcrc=0x00000000\n"},
        {kGoodSnmpd, "0X2dfd2d88\n", 2,
         " snmpd crc32 not match, calc crc32=0x2dfd2d88,gotcrc=0x00000000\n"},
        // An empty check file vouches for nothing: its expected value is 0.
        {kGoodSnmpd, "", 2, " snmpd crc32 not match, calc crc32=0x2dfd2d88,gotcrc=0x00000000\n"},
        {"", "", 1, ""},
        {"", "00000000\n", 1, ""},
        {std::string(5000, '\0'), " 2dfd2d88\n", 1, ""},
        {kBadSnmpd, "2dfd2d88\n", 2,
         " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.program, c.check_file), c.result) << '"' << c.check_file << '"';
        EXPECT_EQ(out, c.message) << '"' << c.check_file << '"';
    }
}

TEST_F(CheckOnly, LargeProgram) {
    // Several MiB, not a multiple of any block size; the value was worked out independently.
    std::string program((3u << 20) + 5, '\xff');
    EXPECT_EQ(check(program, "e11b8d29\n"), 1) << out;
}

TEST_F(CheckOnly, MissingFiles) {
    box.write("/mnt/bin/snmpd", kGoodSnmpd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_app_crc_check_only("/mnt/bin", "snmpd"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ::unlink(box.path("/mnt/bin/snmpd").c_str());
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_app_crc_check_only("/mnt/bin", "snmpd"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Can not access snmpd app\n");
}

// The program's file status failing, as on a file system that cannot answer: it gives no size,
// so the program cannot be read whole. It must never pass as an empty program (checksum 0), nor
// count as damaged and start a restore.
TEST_F(CheckOnly, FailedStatusIsNotVerified) {
    const struct {
        std::string program, check_file;
    } cases[] = {{"", "00000000\n"}, {kGoodSnmpd, "00000000\n"}, {kGoodSnmpd, "2dfd2d88\n"}};
    for (const auto& c : cases) {
        g_fstat_fails = true;
        int r = check(c.program, c.check_file);
        g_fstat_fails = false;
        EXPECT_EQ(r, 0) << c.check_file;
        EXPECT_EQ(out, " Get snmpd data failed\n") << c.check_file;
    }
    EXPECT_EQ(check(kGoodSnmpd, "2dfd2d88\n"), 1);  // the seam lets the real call through
}

// Fewer bytes than the status gives: the program was not read whole, so its checksum says
// nothing. Taken as a mismatch it would replace a good program and reboot.
TEST_F(CheckOnly, ShortReadIsNotVerified) {
    for (const off_t extra : {off_t{1}, off_t{4096}, off_t{1} << 20}) {
        g_fstat_extra = extra;
        const int r = check(kGoodSnmpd, "2dfd2d88\n");
        g_fstat_extra = 0;
        EXPECT_EQ(r, 0) << extra;
        EXPECT_EQ(out, " Get snmpd data failed\n") << extra;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A program larger than the address space the check may use is checked all the same: read whole
// into one allocation it was "not verified" (0), and a damaged one was never restored. Sparse
// files of 600 MiB, checked in a child limited to 400 MiB; the checksum of zero bytes from a
// register of 0 is 0, so each file's checksum is that of its last nine bytes.
TEST_F(CheckOnly, ProgramLargerThanTheAddressSpaceIsChecked) {
    const struct {
        const char* tail;
        const char* check_file;
        int result;
        const char* message;
    } cases[] = {
        {"123456789", "2dfd2d88\n", 1, ""},
        {"123456780", "2dfd2d88\n", 2,
         " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"},
    };
    constexpr off_t kSize = off_t{600} << 20;
    for (const auto& c : cases) {
        box.write("/mnt/bin/snmpd.crc", c.check_file);
        int fd = ::open(box.path("/mnt/bin/snmpd").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, c.tail, 9, kSize - 9), 9);
        ::close(fd);
        const std::string out_path = box.path("/out");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit small{400u << 20, 400u << 20};
            ::setrlimit(RLIMIT_AS, &small);
            // The limit holds: the program would not fit.
            static void* volatile whole;
            whole = std::malloc(static_cast<size_t>(kSize));
            if (whole) _exit(100);
            if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(101);
            int r = qk_app_crc_check_only("/mnt/bin", "snmpd");
            std::fflush(stdout);
            _exit(r);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // qemu-user, for one, does not apply the limit to the program it runs.
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no address-space limit applies here";
        EXPECT_EQ(WEXITSTATUS(status), c.result) << c.tail << " (101: no output)";
        EXPECT_EQ(box.read("/out"), c.message) << c.tail;
    }
}
#endif

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The events of one restore attempt: its commands (the second left out when empty) with their
// pauses, then the flush.
std::string attempted(const std::string& first, const std::string& second = "") {
    return first + "\nsleep 200000\n" + (second.empty() ? "" : second + "\nsleep 200000\n") +
           "/bin/sync \n";
}
// ... and of one that succeeded: the pause after the message follows.
std::string restored(const std::string& first, const std::string& second) {
    return attempted(first, second) + "sleep 3000000\n";
}

// The start-up check in a sandbox whose cp and rm do their work there; every command and every
// pause goes to one event log, in order.
class StartupCheck : public ::testing::Test {
protected:
    StartupCheck() {
        box.stub("/bin/cp", "/bin/cp \"$@\"");
        box.stub("/bin/rm", "/bin/rm \"$@\"");
        box.stub("/bin/sync");
        box.stub("/sbin/reboot");
        box.write("/etc/default/bin/snmpd", kFactorySnmpd);
        box.write("/etc/default/bin/httpd_qn", "factory httpd");
        clock.on_sleep([this](size_t, uint64_t us) {
            std::ofstream(box.path("/stub.log"), std::ios::app) << "sleep " << us << "\n";
        });
        install("/mnt/bin", kGoodSnmpd, kGoodHttpd);
        install("/mnt/bin/back", kGoodSnmpd, kGoodHttpd);
    }
    void install(const std::string& dir, const std::string& snmpd, const std::string& httpd) {
        box.write(dir + "/snmpd", snmpd);
        box.write(dir + "/snmpd.crc", "2dfd2d88\n");
        box.write(dir + "/httpd_qn", httpd);
        box.write(dir + "/httpd_qn.crc", "ca6598d0\n");
    }
    // Runs the check; returns its output, and leaves the events with the root taken out.
    std::string run_check() {
        ::unlink(box.path("/stub.log").c_str());
        testing::internal::CaptureStdout();
        qk_app_check();
        std::string out = testing::internal::GetCapturedStdout();
        events = box.stub_log();
        for (size_t at; (at = events.find(box.root())) != std::string::npos;)
            events.erase(at, box.root().size());
        return out;
    }
    Sandbox box;
    FakeClock clock;
    std::string events;
};

TEST_F(StartupCheck, IntactProgramsOnlyReportTheSnmpAgent) {
    EXPECT_EQ(run_check(), " check snmpd ok,state=1\n");
    EXPECT_EQ(events, "");
    ::unlink(box.path("/mnt/bin/httpd_qn.crc").c_str());
    EXPECT_EQ(run_check(), " check snmpd ok,state=1\n");
    ::unlink(box.path("/mnt/bin/snmpd.crc").c_str());
    EXPECT_EQ(run_check(), " check snmpd ok,state=0\n");
    EXPECT_EQ(events, "");
}

TEST_F(StartupCheck, DamagedWorkingCopyComesFromAGoodBackup) {
    box.write("/mnt/bin/snmpd", kBadSnmpd);
    EXPECT_EQ(run_check(),
              " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"
              " use back snmpd\n");
    EXPECT_EQ(events,
              restored("/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
                       "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc") +
                  "/sbin/reboot \n");
    EXPECT_EQ(box.read("/mnt/bin/snmpd"), kGoodSnmpd);
}

// A power cut during a restore's copy of the program: the start puts the old program back for
// the check to judge (damaged, so restored again), and removes what finished copies and check
// file writes left.
TEST_F(StartupCheck, WhatAPowerCutLeftIsSetRightBeforeTheCheck) {
    box.write("/mnt/bin/snmpd", kGoodSnmpd.substr(0, 3));
    box.write("/mnt/bin/snmpd.aside-Qq11Ww", kBadSnmpd);
    box.write("/mnt/bin/httpd_qn.crc.aside-Ee22Rr", "00000000\n");  // that copy had finished
    box.write("/mnt/bin/snmpd.crcT5t5T5", "2dfd");
    testing::internal::CaptureStdout();
    settle_after_power_cut();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " snmpd: a restore was cut short, the old file is back\n");
    EXPECT_EQ(box.read("/mnt/bin/snmpd"), kBadSnmpd);
    for (const char* gone : {"/mnt/bin/snmpd.aside-Qq11Ww", "/mnt/bin/httpd_qn.crc.aside-Ee22Rr", "/mnt/bin/snmpd.crcT5t5T5"})
        EXPECT_FALSE(box.exists(gone)) << gone;
    EXPECT_EQ(run_check(),
              " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"
              " use back snmpd\n");
}

// A restore leaves the working copy runnable: a backup or factory copy of mode 0644 over a
// program of mode 0755 gave a program of mode 0644, which the supervisor could no longer start.
TEST_F(StartupCheck, RestoredProgramKeepsItsMode) {
    const struct {
        const char* what;
        bool backup_good;
        const char* message;
    } cases[] = {
        {"from the backup", true, " use back snmpd\n"},
        {"from the factory copy", false,
         " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n use default snmpd\n"},
    };
    for (const auto& c : cases) {
        install("/mnt/bin", kBadSnmpd, kGoodHttpd);
        install("/mnt/bin/back", c.backup_good ? kGoodSnmpd : kBadSnmpd, kGoodHttpd);
        ASSERT_EQ(::chmod(box.path("/mnt/bin/snmpd").c_str(), 0755), 0);
        for (const char* copy : {"/mnt/bin/back/snmpd", "/etc/default/bin/snmpd"})
            ASSERT_EQ(::chmod(box.path(copy).c_str(), 0644), 0);
        EXPECT_EQ(run_check(),
                  " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n" +
                      std::string(c.message))
            << c.what;
        struct stat st{};
        ASSERT_EQ(::stat(box.path("/mnt/bin/snmpd").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what << ": " << std::oct << (st.st_mode & 07777);
    }
}

TEST_F(StartupCheck, MissingWorkingCopyIsDamaged) {
    ::unlink(box.path("/mnt/bin/httpd_qn").c_str());
    EXPECT_EQ(run_check(),
              " check snmpd ok,state=1\n"
              " Can not access httpd_qn app\n"
              " use back httpd_qn\n");
    EXPECT_EQ(events,
              restored("/bin/cp /mnt/bin/back/httpd_qn /mnt/bin/httpd_qn",
                       "/bin/cp /mnt/bin/back/httpd_qn.crc /mnt/bin/httpd_qn.crc") +
                  "/sbin/reboot \n");
    EXPECT_EQ(box.read("/mnt/bin/httpd_qn"), kGoodHttpd);
}

TEST_F(StartupCheck, UnusableBackupFallsBackToTheFactoryCopy) {
    const struct {
        const char* what;
        void (*spoil)(const Sandbox&);
        const char* backup_message;
    } cases[] = {
        {"damaged backup",
         [](const Sandbox& b) { b.write("/mnt/bin/back/snmpd", kBadSnmpd); },
         " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"},
        {"backup without check file",
         [](const Sandbox& b) { ::unlink(b.path("/mnt/bin/back/snmpd.crc").c_str()); }, ""},
        {"missing backup",
         [](const Sandbox& b) { ::unlink(b.path("/mnt/bin/back/snmpd").c_str()); },
         " Can not access snmpd app\n"},
    };
    for (const auto& c : cases) {
        install("/mnt/bin", kBadSnmpd, kGoodHttpd);
        install("/mnt/bin/back", kGoodSnmpd, kGoodHttpd);
        c.spoil(box);
        EXPECT_EQ(run_check(), std::string(" snmpd crc32 not match, calc crc32=0x5421952c,"
                                           "gotcrc=0x2dfd2d88\n") +
                                   c.backup_message + " use default snmpd\n")
            << c.what;
        EXPECT_EQ(events,
                  restored("/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd",
                           "/bin/rm /mnt/bin/snmpd.crc") +
                      "/sbin/reboot \n")
            << c.what;
        EXPECT_EQ(box.read("/mnt/bin/snmpd"), kFactorySnmpd) << c.what;
        EXPECT_FALSE(box.exists("/mnt/bin/snmpd.crc")) << c.what;
        // The next start accepts the factory copy unverified and leaves everything alone.
        EXPECT_EQ(run_check(), " check snmpd ok,state=0\n") << c.what;
        EXPECT_EQ(events, "") << c.what;
    }
}

// Both programs damaged: both restored in turn, one reboot after the second; a restore that
// fails does not hold back the reboot for the other.
TEST_F(StartupCheck, BothDamagedRebootOnceAfterTheSecond) {
    const std::string snmpd_lines =
        " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n"
        " use back snmpd\n"
        " httpd_qn crc32 not match, calc crc32=0x54010d73,gotcrc=0xca6598d0\n";
    const std::string snmpd_events = restored("/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
                                              "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc");
    const struct {
        const char* what;
        std::string cp;  // the stub's body
        std::string output, events;
    } cases[] = {
        {"both restored", "/bin/cp \"$@\"",
         snmpd_lines + " httpd_qn crc32 not match, calc crc32=0xca6598d0,gotcrc=0x00000000\n"
                       " use default httpd_qn\n",
         snmpd_events + restored("/bin/cp /etc/default/bin/httpd_qn /mnt/bin/httpd_qn",
                                 "/bin/rm /mnt/bin/httpd_qn.crc")},
        {"the second fails", "case $2 in */mnt/bin/httpd_qn) exit 1;; esac\n/bin/cp \"$@\"",
         snmpd_lines + " httpd_qn crc32 not match, calc crc32=0xca6598d0,gotcrc=0x00000000\n"
                       " use default httpd_qn\n httpd_qn restore failed\n",
         snmpd_events + attempted("/bin/cp /etc/default/bin/httpd_qn /mnt/bin/httpd_qn")},
    };
    for (const auto& c : cases) {
        install("/mnt/bin", kBadSnmpd, kBadHttpd);
        install("/mnt/bin/back", kGoodSnmpd, kGoodHttpd);
        box.write("/mnt/bin/back/httpd_qn.crc", "00000000\n");
        box.stub("/bin/cp", c.cp);
        EXPECT_EQ(run_check(), c.output) << c.what;
        EXPECT_EQ(events, c.events + "/sbin/reboot \n") << c.what;
    }
}

// A restore counts only when its copies exit with status 0 and the working copy then passes the
// check; one that fails must not reboot, or every start would fail the same way and reboot again.
// A copy that fails leaves its file as it was, and the check stays on: a failed factory copy
// used to leave the damaged program without its check file, accepted unverified from then on.
TEST_F(StartupCheck, FailedRestoreDoesNotReboot) {
    const std::string cp = "/bin/cp \"$@\"";
    const std::string rm = "/bin/rm \"$@\"";
    const std::string mismatch =
        " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n";
    const std::string from_back = attempted("/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
                                            "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc");
    // The working check file goes only after a whole factory copy.
    const std::string factory_failed = attempted("/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd");
    const std::string from_factory =
        attempted("/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd", "/bin/rm /mnt/bin/snmpd.crc");
    const struct {
        const char* what;
        bool backup_good;
        std::string cp, rm;  // the stubs' bodies
        std::string output;  // after the working copy's mismatch
        std::string events;
        std::string left;  // the working copy afterwards
    } cases[] = {
        {"program copy fails", true, "case $2 in */mnt/bin/snmpd) exit 1;; esac\n" + cp, rm,
         " use back snmpd\n snmpd restore failed\n", from_back, kBadSnmpd},
        {"program copied, failure status", true, cp + "\ncase $2 in */mnt/bin/snmpd) exit 1;; esac",
         rm, " use back snmpd\n snmpd restore failed\n", from_back, kBadSnmpd},
        {"check file copy fails", true, "case $2 in *.crc) exit 1;; esac\n" + cp, rm,
         " use back snmpd\n snmpd restore failed\n", from_back, kGoodSnmpd},
        {"copy cut short, success status", true,
         "case $2 in */mnt/bin/snmpd) : > \"$2\"; exit 0;; esac\n" + cp, rm,
         " use back snmpd\n snmpd restore failed\n", from_back, kBadSnmpd},
        {"factory copy fails", false, "exit 1", rm,
         mismatch + " use default snmpd\n snmpd restore failed\n", factory_failed, kBadSnmpd},
        {"factory copy cut short", false, ": > \"$2\"; exit 1", rm,
         mismatch + " use default snmpd\n snmpd restore failed\n", factory_failed, kBadSnmpd},
        // The old check file stays and does not match the factory copy "a".
        {"check file not removed", false, cp, "exit 1",
         mismatch + " use default snmpd\n"
                    " snmpd crc32 not match, calc crc32=0x3ab551ce,gotcrc=0x2dfd2d88\n"
                    " snmpd restore failed\n",
         from_factory, "a"},
    };
    for (const auto& c : cases) {
        install("/mnt/bin", kBadSnmpd, kGoodHttpd);
        install("/mnt/bin/back", c.backup_good ? kGoodSnmpd : kBadSnmpd, kGoodHttpd);
        box.write("/etc/default/bin/snmpd", "a");
        box.stub("/bin/cp", c.cp);
        box.stub("/bin/rm", c.rm);
        EXPECT_EQ(run_check(), mismatch + c.output) << c.what;
        EXPECT_EQ(events, c.events) << c.what;
        EXPECT_EQ(box.read("/mnt/bin/snmpd"), c.left) << c.what;
        // Nothing of the copy is left beside the working copy.
        const auto names = entries(box.path("/mnt/bin"));
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.size() > 12; }),
                  0)
            << c.what;
        EXPECT_NE(run_check(), " check snmpd ok,state=0\n") << c.what << ": the next start";
    }
}

// Anything but a regular file in place of a program, a check file or a copy: the check never
// waits on it, a program there is damaged and a check file there is missing, and nothing is
// ever copied onto it. Each case runs in a child with a time limit, as a hang is the fault.
TEST_F(StartupCheck, StrangeFilesNeitherHoldTheStartNorTakeACopy) {
    const std::string snmpd_mismatch =
        " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x2dfd2d88\n";
    const std::string to_factory =
        restored("/bin/cp /etc/default/bin/snmpd /mnt/bin/snmpd", "/bin/rm /mnt/bin/snmpd.crc") +
        "/sbin/reboot \n";
    const struct {
        const char* place;
        bool snmpd_damaged, backup_damaged;
        std::string output, events;
    } cases[] = {
        {"/mnt/bin/snmpd.crc", false, false, " check snmpd ok,state=0\n", ""},
        {"/mnt/bin/snmpd", false, false,
         " Can not access snmpd app\n /mnt/bin/snmpd is not a regular file\n"
         " snmpd restore failed\n",
         ""},
        {"/mnt/bin/httpd_qn.crc", false, false, " check snmpd ok,state=1\n", ""},
        {"/mnt/bin/httpd_qn", false, false,
         " check snmpd ok,state=1\n Can not access httpd_qn app\n"
         " /mnt/bin/httpd_qn is not a regular file\n httpd_qn restore failed\n",
         ""},
        {"/mnt/bin/back/snmpd.crc", true, false, snmpd_mismatch + " use default snmpd\n",
         to_factory},
        {"/mnt/bin/back/snmpd", true, false,
         snmpd_mismatch + " Can not access snmpd app\n use default snmpd\n", to_factory},
        {"/etc/default/bin/snmpd", true, true,
         snmpd_mismatch + snmpd_mismatch + " use default snmpd\n snmpd restore failed\n",
         "sleep 200000\n/bin/sync \n"},
    };
    for (const auto& c : cases) {
        for (const auto& strange : testing_support::kStrangeFiles) {
            const std::string what = std::string(c.place) + " " + strange.name;
            box.write("/etc/default/bin/snmpd", kFactorySnmpd);
            install("/mnt/bin", c.snmpd_damaged ? kBadSnmpd : kGoodSnmpd, kGoodHttpd);
            install("/mnt/bin/back", c.backup_damaged ? kBadSnmpd : kGoodSnmpd, kGoodHttpd);
            testing_support::make_strange_file(box.path(c.place), strange.kind);
            struct stat before{};
            ASSERT_EQ(::lstat(box.path(c.place).c_str(), &before), 0) << what;
            ::unlink(box.path("/stub.log").c_str());
            const std::string out_path = box.path("/out");
            const int result = testing_support::run_with_limit(
                [&] {
                    if (!std::freopen(out_path.c_str(), "w", stdout)) return 1;
                    qk_app_check();
                    std::fflush(stdout);
                    return 0;
                },
                std::chrono::seconds(5));
            ASSERT_EQ(result, 0) << what << " (-1: still running after 5 s)";
            EXPECT_EQ(box.read("/out"), c.output) << what;
            std::string log = box.stub_log();
            for (size_t at; (at = log.find(box.root())) != std::string::npos;)
                log.erase(at, box.root().size());
            EXPECT_EQ(log, c.events) << what;
            // A program or check file not replaced by the restore is the same thing as before.
            struct stat after{};
            if (c.events.empty() || std::string_view(c.place).starts_with("/mnt/bin/back") ||
                std::string_view(c.place).starts_with("/etc")) {
                ASSERT_EQ(::lstat(box.path(c.place).c_str(), &after), 0) << what;
                EXPECT_EQ(after.st_ino, before.st_ino) << what;
            }
            if (strange.kind == testing_support::StrangeKind::directory)
                ::rmdir(box.path(c.place).c_str());
            else
                ::unlink(box.path(c.place).c_str());
        }
    }
}

// The checksum by its definition, one bit at a time, apart from the code under test.
uint32_t crc_by_bits(const std::string& data) {
    uint32_t crc = 0;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The real cp onto a real full file system (the board's /mnt/bin is a small tmpfs): filled
// before the start, the restore finds no room before its first command; filled while the copy
// runs, the copy is cut and undone. Either way the working copy is left whole, as it was, and
// the board does not reboot.
TEST_F(StartupCheck, FullFileSystemFailsTheRestoreWithoutReboot) {
    std::string program(6258, '\0');
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 + i / 251);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x\n", crc_by_bits(program));
    const std::string bin = box.path("/mnt/bin");
    const struct {
        const char* what;
        bool full_before;
        std::string cp;  // the stub's body
        std::string output;
        std::string commands;
    } cases[] = {
        {"full before the start", true, "exit 99",
         " no room for snmpd: 20480 bytes needed, 0 free\n snmpd restore failed\n", ""},
        {"filled during the copy", false,
         "/bin/dd if=/dev/zero of='" + bin + "/filler' bs=1024 2>/dev/null\n/bin/cp \"$@\"",
         " use back snmpd\n snmpd restore failed\n",
         attempted("/bin/cp /mnt/bin/back/snmpd /mnt/bin/snmpd",
                   "/bin/cp /mnt/bin/back/snmpd.crc /mnt/bin/snmpd.crc")},
    };
    for (const auto& c : cases) {
        box.stub("/bin/cp", c.cp);
        ::unlink(box.path("/stub.log").c_str());
        auto outcome = full_fs::in_private_tmpfs(bin, 64, box.path("/why"), [&] {
            box.mkdir("/mnt/bin/back");
            box.write("/mnt/bin/back/snmpd", program);
            box.write("/mnt/bin/back/snmpd.crc", crc);
            box.write("/mnt/bin/back/httpd_qn", kGoodHttpd);
            box.write("/mnt/bin/back/httpd_qn.crc", "ca6598d0\n");
            box.write("/mnt/bin/snmpd", kBadSnmpd);
            box.write("/mnt/bin/snmpd.crc", crc);
            box.write("/mnt/bin/httpd_qn", kGoodHttpd);
            box.write("/mnt/bin/httpd_qn.crc", "ca6598d0\n");
            if (c.full_before) full_fs::fill(bin);
            if (!std::freopen(box.path("/out").c_str(), "w", stdout)) return 1;
            qk_app_check();
            std::fflush(stdout);
            // What is left in the folder, for the test outside the namespace.
            box.write("/left", box.read("/mnt/bin/snmpd"));
            box.write("/left.crc", box.read("/mnt/bin/snmpd.crc"));
            std::string names;
            for (const auto& n : entries(bin)) names += n + " ";
            box.write("/names", names);
            return 0;
        });
        if (!outcome.made) GTEST_SKIP() << "no private tmpfs here (needs root): " << outcome.why_not;
        ASSERT_EQ(outcome.status, 0) << c.what;
        std::string out = box.read("/out");
        EXPECT_EQ(out, " snmpd crc32 not match, calc crc32=0x5421952c,gotcrc=0x" +
                           std::string(crc, 8) + "\n" + c.output)
            << c.what;
        std::string log = box.stub_log();
        for (size_t at; (at = log.find(box.root())) != std::string::npos;)
            log.erase(at, box.root().size());
        EXPECT_EQ(log, c.commands) << c.what;
        EXPECT_TRUE(box.read("/left") == kBadSnmpd) << c.what << ": " << box.read("/left").size() << " bytes";
        EXPECT_EQ(box.read("/left.crc"), crc) << c.what;
        EXPECT_EQ(box.read("/names"), "back filler httpd_qn httpd_qn.crc snmpd snmpd.crc ")
            << c.what;
    }
}

// ---- the check-file writer


TEST(StoreCheckFile, WritesTheFormatInPlace) {
    Sandbox box;
    const struct {
        uint32_t value;
        const char* text;
    } cases[] = {{0x2dfd2d88, "2dfd2d88\n"}, {0, "00000000\n"}, {0xABC, "00000abc\n"},
                 {0xFFFFFFFF, "ffffffff\n"}};
    std::string target = box.path("/mnt/bin/snmpd.crc");
    for (const auto& c : cases) {
        EXPECT_EQ(qk_store_crc32_file(target.c_str(), c.value), 0);
        EXPECT_EQ(box.read("/mnt/bin/snmpd.crc"), c.text);
    }
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(box.path("/mnt/bin")), (std::vector<std::string>{"back", "snmpd.crc"}));
}

TEST(StoreCheckFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    Sandbox box;
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    box.write("/mnt/file", "a file, not a folder");
    box.write("/mnt/busy/snmpd.crc/inside", "keeps the folder non-empty");
    const std::string long_name = "/mnt/bin/" + std::string(120, 'n') + ".crc";
    box.write(long_name, "2dfd2d88\n");
    const struct {
        const char* what;
        std::string target;
        std::string folder;
    } cases[] = {
        {"temporary file cannot be created", box.path("/mnt/file/snmpd.crc"), box.path("/mnt")},
        {"temporary name does not fit", box.path(long_name), box.path("/mnt/bin")},
        {"rename fails", box.path("/mnt/busy/snmpd.crc"), box.path("/mnt/busy")},
    };
    for (const auto& c : cases) {
        auto before = entries(c.folder);
        EXPECT_EQ(qk_store_crc32_file(c.target.c_str(), 0x12345678), -1) << c.what;
        EXPECT_EQ(entries(c.folder), before) << c.what;
    }
    EXPECT_EQ(box.read(long_name), "2dfd2d88\n");
    EXPECT_EQ(box.read("/mnt/busy/snmpd.crc/inside"), "keeps the folder non-empty");
}

TEST(StoreCheckFile, FailedWriteIsReportedAndTheTargetKept) {
    Sandbox box;
    box.write("/mnt/bin/snmpd.crc", "2dfd2d88\n");
    std::string target = box.path("/mnt/bin/snmpd.crc");
    // In a child, so that the file-size limit cannot touch this process's own writes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        _exit(qk_store_crc32_file(target.c_str(), 0x12345678) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(box.read("/mnt/bin/snmpd.crc"), "2dfd2d88\n");
    EXPECT_EQ(entries(box.path("/mnt/bin")), (std::vector<std::string>{"back", "snmpd.crc"}));
}

}  // namespace
