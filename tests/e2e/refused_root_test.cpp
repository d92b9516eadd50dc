// Each program refuses a sandbox root that is relative, climbs with "..", or holds a character
// the shell would act on: it ends with status 1 and one line naming APPLIANCE_ROOT, before it
// detaches and before any command runs. Relative roots are tried from inside a fresh sandbox, so
// a program that took one anyway would still only reach that sandbox's stubs.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

TEST(RefusedRoot, EveryProgramEndsWithOneAtStartAndRunsNothing) {
    Sandbox box;
    for (const char* tool : {"/bin/ps", "/bin/cp", "/bin/rm", "/bin/sync", "/sbin/reboot",
                             "/bin/killall", "/mnt/bin/snmpd", "/mnt/bin/httpd_qn"})
        box.stub(tool);
    // A check file that does not match: an accepted root would restore (cp) and reboot.
    box.write("/mnt/bin/snmpd.crc", "12345678\n");
    box.write("/dev/smi_bus", "");

    const std::vector<std::string> roots = {
        ".", "mnt/..", "tmp", box.root() + "/x/../", box.root() + "/a b", box.root() + "/a;b",
        box.root() + "/$x",
    };
    for (const char* program : {"appd_qn", "svcguard", "keymond"}) {
        for (const std::string& root : roots) {
            SCOPED_TRACE(std::string(program) + " with APPLIANCE_ROOT=" + root);
            // No "-f": a program that checked only after detaching would exit 0 here.
            Process p({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", box.root(),
                       testing_support::bin_path(program)},
                      {"APPLIANCE_ROOT=" + root});
            EXPECT_EQ(p.wait_exit(10s), 1);
            EXPECT_EQ(p.output(), "APPLIANCE_ROOT \"" + root +
                                      "\" refused: the sandbox root must be an absolute path "
                                      "without \"..\", made of A-Z a-z 0-9 . _ - /\n");
        }
    }
    EXPECT_EQ(box.stub_log(), "");
}

}  // namespace
