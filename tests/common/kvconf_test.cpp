/*
 * Checks ovrin_read_config_param, which looks up one key in a text file and copies its value into
 * the caller's buffer. It returns 0 or a negative errno value, with errno set to match. A table
 * covers the line format; the other tests cover the buffer size, lines longer than one piece,
 * wrong arguments, files that are not regular, and the limit on how much is read.
 */
#include "common/kvconf.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/sandbox_fixture.h"
#include "tests/support/strange_file.h"

namespace {

// One file content and the lookup made in it. The value counts only when result is 0. A key with
// no separator is found with an empty value if the file ends right after it, but gives -ENODATA if
// a newline follows.
struct Case {
    const char* name;
    const char* file;
    const char* key;
    int result;
    const char* value;
};

// Lines as another component writes them; expected results from the file format's rules.
const Case kCases[] = {
    {"equals", "rebootoltonly=1\n", "rebootoltonly", 0, "1"},
    {"blank", "rebootoltonly 1\n", "rebootoltonly", 0, "1"},
    {"blanks_around_equals", "rebootoltonly = 1\n", "rebootoltonly", 0, "1"},
    {"two_equals", "rebootoltonly==1\n", "rebootoltonly", 0, "1"},
    {"tab", "rebootoltonly\t1\n", "rebootoltonly", 0, "1"},
    {"leading_blanks", "   rebootoltonly=1\n", "rebootoltonly", 0, "1"},
    {"trailing_blanks_and_cr", "rebootoltonly=1  \t\r\n", "rebootoltonly", 0, "1"},
    {"value_keeps_inner_blanks_equals_hash", "k=a b=c #d\n", "k", 0, "a b=c #d"},
    {"empty_value", "rebootoltonly=\n", "rebootoltonly", 0, ""},
    {"empty_value_cr", "rebootoltonly=\r\n", "rebootoltonly", 0, ""},
    {"key_ends_file_after_separator", "rebootoltonly=", "rebootoltonly", 0, ""},
    {"key_ends_file", "rebootoltonly", "rebootoltonly", 0, ""},
    {"key_alone_on_line", "rebootoltonly\nother=2\n", "rebootoltonly", -ENODATA, ""},
    {"commented", "#rebootoltonly=1\n", "rebootoltonly", -ENODATA, ""},
    {"commented_after_blanks", "  # rebootoltonly=1\n", "rebootoltonly", -ENODATA, ""},
    {"other_case", "RebootOltOnly=1\n", "rebootoltonly", -ENODATA, ""},
    {"prefix_of_key", "rebootolt=1\n", "rebootoltonly", -ENODATA, ""},
    {"key_is_prefix", "rebootoltonlyx=1\n", "rebootoltonly", -ENODATA, ""},
    {"first_match_wins", "k=1\nk=2\n", "k", 0, "1"},
    {"skips_empty_and_separator_lines", "\n = \t\nk=3\n", "k", 0, "3"},
    {"empty_file", "", "k", -ENODATA, ""},
};

class KvConfCases : public ::testing::TestWithParam<Case> {};

TEST_P(KvConfCases, ReadsAsTheFormatSays) {
    testing_support::Sandbox box;
    const Case& c = GetParam();
    box.write("/tmp/f.conf", c.file);
    char value[128] = "unchanged";
    // Cleared first, so that the errno compared below was set by this call.
    errno = 0;
    int r = ovrin_read_config_param(box.path("/tmp/f.conf").c_str(), c.key, value, sizeof value);
    EXPECT_EQ(r, c.result);
    if (r == 0) {
        EXPECT_STREQ(value, c.value);
    } else {
        EXPECT_EQ(errno, -r);
    }
}

// The case name becomes part of the test name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, KvConfCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The size passed in includes the terminator: a buffer of 128 takes 127 characters. One more gives
// -ENOSPC and an empty string, not a shortened value.
TEST(KvConf, ValueLengthLimit) {
    testing_support::Sandbox box;
    char value[128];
    box.write("/tmp/a.conf", "k=" + std::string(127, 'x') + "\n");
    EXPECT_EQ(ovrin_read_config_param(box.path("/tmp/a.conf").c_str(), "k", value, 128), 0);
    EXPECT_EQ(std::string(value), std::string(127, 'x'));

    box.write("/tmp/b.conf", "k=" + std::string(128, 'x') + "\n");
    errno = 0;
    EXPECT_EQ(ovrin_read_config_param(box.path("/tmp/b.conf").c_str(), "k", value, 128), -ENOSPC);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(value, "");
}

TEST(KvConf, LongLinesAreReadInPieces) {
    testing_support::Sandbox box;
    // The first 1022 characters form one piece; what follows is parsed as a line of its own.
    box.write("/tmp/l.conf", std::string(1022, 'a') + "k=tail\n");
    char value[64];
    // If the line were taken as a whole, its key would be the run of a's together with the k, and
    // the lookup would end in -ENODATA.
    EXPECT_EQ(ovrin_read_config_param(box.path("/tmp/l.conf").c_str(), "k", value, 64), 0);
    EXPECT_STREQ(value, "tail");
}

TEST(KvConf, ArgumentAndOpenErrors) {
    testing_support::Sandbox box;
    box.write("/tmp/f.conf", "k=1\n");
    std::string p = box.path("/tmp/f.conf");
    char value[8];
    EXPECT_EQ(ovrin_read_config_param(nullptr, "k", value, 8), -EINVAL);
    EXPECT_EQ(ovrin_read_config_param(p.c_str(), nullptr, value, 8), -EINVAL);
    EXPECT_EQ(ovrin_read_config_param(p.c_str(), "k", nullptr, 8), -EINVAL);
    EXPECT_EQ(ovrin_read_config_param(p.c_str(), "k", value, 0), -EINVAL);
    // The size is signed, so a negative one has to be refused just like 0.
    EXPECT_EQ(ovrin_read_config_param(p.c_str(), "k", value, -1), -EINVAL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ovrin_read_config_param(box.path("/tmp/none").c_str(), "k", value, 8), -ENOENT);
}

class KvConfStrange : public ::testing::TestWithParam<testing_support::StrangeFile> {};

// A FIFO without a writer blocked the open, /dev/zero gave an endless read: both hung the key
// monitor for good. Anything but a regular file reads as a missing file.
TEST_P(KvConfStrange, ReadsAsAMissingFileWithoutWaiting) {
    testing_support::Sandbox box;
    const std::string path = box.path("/tmp/ry6200.conf");
    testing_support::make_strange_file(path, GetParam().kind);
    // The lookup runs under a time limit, so one that blocks is reported as -1 and does not stall
    // the whole test run.
    const int result = testing_support::run_with_limit(
        [&] {
            char value[128] = "unchanged";
            errno = 0;
            // As with a missing file, the buffer must keep its old content; only the value that is
            // too long empties it.
            const int rc = ovrin_read_config_param(path.c_str(), "rebootoltonly", value, 128);
            return rc == -ENOENT && errno == ENOENT && std::string(value) == "unchanged" ? 0 : 1;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(result, 0) << "1: another result, -1: still reading after 5 s";
}

INSTANTIATE_TEST_SUITE_P(Files, KvConfStrange, ::testing::ValuesIn(testing_support::kStrangeFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The rule about regular files applies to what a link points to, not to the link itself.
TEST(KvConf, RegularFileBehindALinkIsRead) {
    testing_support::Sandbox box;
    box.write("/tmp/real.conf", "k=1\n");
    ASSERT_EQ(::symlink(box.path("/tmp/real.conf").c_str(), box.path("/tmp/l.conf").c_str()), 0);
    char value[8];
    EXPECT_EQ(ovrin_read_config_param(box.path("/tmp/l.conf").c_str(), "k", value, 8), 0);
    EXPECT_STREQ(value, "1");
}

TEST(KvConf, ReadingStopsAfterTheLimit) {
    testing_support::Sandbox box;
    // Settings near the start are found; a huge (here sparse, 1 GiB of NUL bytes) file is not
    // read to its end.
    const std::string near = box.path("/tmp/near.conf");
    // The comment line is longer than one piece, but each of its pieces begins with '#' and is
    // skipped as a comment. The key starts at byte 60001, so the limit has to lie beyond that.
    box.write("/tmp/near.conf", std::string(60000, '#') + "\nk=near\n");
    char value[16];
    EXPECT_EQ(ovrin_read_config_param(near.c_str(), "k", value, 16), 0);
    EXPECT_STREQ(value, "near");

    const std::string far = box.path("/tmp/far.conf");
    box.write("/tmp/far.conf", "");
    ASSERT_EQ(::truncate(far.c_str(), off_t{1} << 30), 0);  // 1 GiB: also within a 32-bit off_t
    {
        // O_APPEND puts the setting behind the 1 GiB of zeros, where only a read of the whole file
        // would find it.
        const int fd = ::open(far.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\nk=far\n", 7), 7);
        ::close(fd);
    }
    const int result = testing_support::run_with_limit(
        [&] {
            char v[16];
            // The key does exist at the end of the file; -ENODATA shows that reading stopped
            // before it.
            return ovrin_read_config_param(far.c_str(), "k", v, 16) == -ENODATA ? 0 : 1;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(result, 0) << "1: another result, -1: still reading after 5 s";
}

}  // namespace
