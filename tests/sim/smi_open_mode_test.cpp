// The driver stand-in's open wrapper reads the variadic mode only where open(2) has one.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "sim/smi_driver/open_mode.h"

namespace {

TEST(SmiOpenMode, OnlyCreatingOpensCarryAMode) {
    struct Case {
        int flags;
        bool mode;
    };
    const Case cases[] = {
        {O_RDONLY, false},
        {O_RDWR | O_CLOEXEC, false},
        {O_RDONLY | O_DIRECTORY, false},
        {O_RDONLY | O_DIRECTORY | O_NOFOLLOW, false},
        {O_WRONLY | O_CREAT | O_TRUNC, true},
        {O_RDONLY | O_DIRECTORY | O_CREAT, true},
        {O_RDWR | O_TMPFILE, true},
    };
    for (const Case& c : cases) EXPECT_EQ(open_takes_mode(c.flags), c.mode) << std::hex << c.flags;
}

}  // namespace
