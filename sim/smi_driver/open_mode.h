// When open(2)'s variadic mode argument is present: only with O_CREAT or O_TMPFILE. O_TMPFILE
// includes the O_DIRECTORY bit, so a plain directory open must not count as one.
#pragma once

#include <fcntl.h>

constexpr bool open_takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
