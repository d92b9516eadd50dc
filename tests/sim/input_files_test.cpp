// The files the console and the fleet are given: a FIFO never holds them, a device or a directory
// is refused with a reason, a file past its bound is not read on, and a model list says what it
// names (comment lines skipped, a list of no model refused).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "sim/console/verify.h"
#include "sim/fleet/profile.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::Sandbox;

const std::string kModel = APPLIANCE_SOURCE_DIR "/sim/vold/models/ry6200.model";

// One reader of a given file: "" when it refused the file, else what it did instead.
struct Reader {
    const char* name;
    std::function<std::string(const std::string& path)> read;
};

std::string refused(bool ok, const std::string& error) { return ok ? "read it" : error; }

const Reader kReaders[] = {
    {"console_model",
     [](const std::string& path) {
         console::Verifier v;
         std::string error;
         return refused(v.add_model_file(path, error), error);
     }},
    {"console_model_list",
     [](const std::string& path) {
         console::Verifier v;
         std::string error;
         return refused(v.add_model_list(path, error), error);
     }},
    {"fleet_profile",
     [](const std::string& path) {
         fleet::Profile p;
         std::string error;
         return refused(fleet::load_profile(path, p, error), error);
     }},
    {"fleet_profile_model",
     [](const std::string& path) {
         fleet::Profile p;
         std::string error;
         return refused(fleet::parse_profile("model RY6200 1 " + path + "\n", ".", p, error), error);
     }},
};

// A reader that the fault would let run away is ended by the limit in its own process; outside
// the sanitizers (which reserve more address space than any limit allows) its memory is capped
// too, so that an endless read of /dev/zero fails at 2 GiB instead of filling the machine.
int run_reader(const Reader& r, const std::string& path, const std::string& says) {
    return testing_support::run_with_limit(
        [&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            rlimit cap{rlim_t{2} << 30, rlim_t{2} << 30};
            setrlimit(RLIMIT_AS, &cap);
#endif
            const std::string error = r.read(path);
            if (error.find(says) != std::string::npos) return 0;
            std::fprintf(stderr, "%s: %s\n", r.name, error.c_str());
            return 1;
        },
        5s);
}

struct StrangeCase {
    Reader reader;
    testing_support::StrangeFile file;
};

class InputFileStrange : public ::testing::TestWithParam<StrangeCase> {};

// A FIFO without a writer held the open for ever, /dev/zero was read until the memory ran out,
// a directory read as an empty file (a model of nothing, a list of nothing).
TEST_P(InputFileStrange, IsRefusedAtOnceAsNoRegularFile) {
    Sandbox box;
    const std::string path = box.path("/tmp/input");
    testing_support::make_strange_file(path, GetParam().file.kind);
    EXPECT_EQ(run_reader(GetParam().reader, path, "not a regular file"), 0)
        << "1: another answer, -1: still reading after 5 s or out of memory";
}

std::vector<StrangeCase> strange_cases() {
    std::vector<StrangeCase> out;
    for (const Reader& r : kReaders)
        for (const auto& f : testing_support::kStrangeFiles) out.push_back({r, f});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Readers, InputFileStrange, ::testing::ValuesIn(strange_cases()), [](const auto& info) {
    return std::string(info.param.reader.name) + "_" + info.param.file.name;
});

class InputFileBound : public ::testing::TestWithParam<Reader> {};

// A regular file can still be endless in effect: 1 GiB (sparse) is refused, not read whole.
TEST_P(InputFileBound, AFileBeyondItsBoundIsRefused) {
    Sandbox box;
    const std::string path = box.path("/tmp/huge");
    box.write("/tmp/huge", "");
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
    EXPECT_EQ(run_reader(GetParam(), path, "larger than"), 0) << "1: another answer, -1: still reading after 5 s";
}

INSTANTIATE_TEST_SUITE_P(Readers, InputFileBound, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

// Blank lines and lines whose first word begins with "#" are comments; any other line names a
// model by its last word, as a virtual OLT's --serve list does.
TEST(ConsoleVerifyList, CommentLinesAreSkippedAndEveryOtherLineNamesAModel) {
    Sandbox box;
    struct Case {
        const char* name;
        std::string list;
        std::string error;  // "" when the list is taken
    } cases[] = {
        {"root and model", "/tmp/00001 " + kModel + "\n", ""},
        {"comments and blanks", "# the fleet's first group\n\n   \n  # indented\n" + kModel + "\n", ""},
        {"a comment that names a model is still a comment", "# " + kModel + "\n" + kModel + "\n", ""},
        {"a comment alone names no model", "# only a comment\n", " names no model"},
        {"an empty list", "", " names no model"},
        {"blank lines only", "\n  \n\t\n", " names no model"},
        // "#" starts a comment only at the start of a line: a last word that begins with it is a
        // model that cannot be read, not a line skipped without a word.
        {"a last word that begins with #", kModel + " #1\n", "cannot read model #1: "},
    };
    for (const auto& c : cases) {
        box.write("/tmp/list", c.list);
        console::Verifier v;
        std::string error;
        const bool ok = v.add_model_list(box.path("/tmp/list"), error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
            EXPECT_FALSE(v.empty()) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
}

// The console itself: a list of no model ends it with an error, instead of a run that checks
// nothing and ends as if all was right; a script that is a FIFO is refused at once.
TEST(ConsoleInputs, AListOfNoModelAndAStrangeScriptEndTheConsole) {
    Sandbox box;
    box.write("/tmp/empty.list", "# nothing here yet\n");
    testing_support::make_strange_file(box.path("/tmp/script"), testing_support::StrangeKind::fifo_without_writer);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--verify-list", box.path("/tmp/empty.list")},
         "mgmt_console: --verify-list: " + box.path("/tmp/empty.list") + " names no model"},
        {{"--script", box.path("/tmp/script")},
         "mgmt_console: cannot read script " + box.path("/tmp/script") + ": not a regular file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {testing_support::bin_path("mgmt_console"), "--run-for", "1", "--listen",
                                         testing_support::free_loopback_address("127.0.27")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process console(argv, {"APPLIANCE_ROOT=" + box.root()});
        EXPECT_EQ(console.wait_exit(5s), 1) << console.output();
        EXPECT_NE(console.output().find(c.says), std::string::npos) << console.output();
        EXPECT_EQ(console.output().find("listen address="), std::string::npos) << console.output();
    }
}

}  // namespace
