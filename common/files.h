// The appliance's own files, as the three programs open, read, replace and restore them: an open
// that never waits on a FIFO nor reads a device, reads with a bound, the durable writer, the
// free-space check and the copy that leaves its target whole. No state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace appliance {

// Opens `path` read-only, whatever it is, without waiting: a FIFO without a writer would
// otherwise hold the open for ever. A terminal never becomes the controlling terminal, and the
// descriptor is not inherited by commands.
int open_no_wait(const char* path);

// Opens `path` as open_no_wait does, but only a regular file (or a link to one) opens: a FIFO,
// a device, a directory or a link to one gives -1 with errno ENOENT, as a missing file does.
// `st` receives the file's status when given.
int open_regular(const char* path, struct stat* st = nullptr);
// open_regular that tells a file whose status cannot be taken (-1 with *no_status set, errno from
// the status call) from one that cannot be opened or is not a regular file.
int open_regular(const char* path, struct stat* st, bool* no_status);

// Reads `fd` from where it stands to its end, a piece of at most `size` bytes of `buf` at a
// time, each handed to `take`, which stops the read by returning false; every piece but the last
// is full, and a read cut by a signal is taken again. The bytes read, or -1 (errno set) when a
// read fails.
int64_t read_pieces(int fd, char* buf, size_t size,
                    const std::function<bool(const char* piece, size_t n)>& take);

// Reads a file of open_regular whole into `out`. False when it cannot be opened or read, or
// (errno EFBIG) when it holds more than `limit` bytes.
bool read_regular(const std::string& path, std::string& out, size_t limit,
                  struct stat* st = nullptr);

// True when `path` itself (not what a link there names) is a regular file or does not exist.
bool regular_or_missing(const std::string& path);

// Flushes a written file or folder to storage. Every flush of the durable writer goes through
// here, so that a build with APPLIANCE_FAULT_SKIP_FLUSH can leave them all out.
int flush_to_storage(int fd);

// What the names of replace_file's temporary files put between `path` and their six random
// characters, so that the start-up sweep takes only what the writer made.
inline constexpr std::string_view kTemporaryInfix = ".new-";

// Writes `text` to a new file of a unique name beside `path` (`path`, `infix` and six random
// characters), gives it `mode` (and the owner of `owner`, where that is allowed), flushes it,
// renames it over `path` and flushes the folder. 0 once the new file is in place; -1 (errno set)
// on any failure, with `path` untouched and the temporary file removed.
int replace_file(const std::string& path, std::string_view text, mode_t mode,
                 const struct stat* owner = nullptr, std::string_view infix = kTemporaryInfix);

// A file about to be written and the bytes it will hold.
struct FileNeed {
    std::string path;
    uint64_t bytes;
};

// Where room_for found too little space: the first need of the file system concerned, and that
// file system's totals.
struct SpaceShortfall {
    size_t index = 0;
    uint64_t needed = 0;
    uint64_t available = 0;
};

// True when every file system holding the folder of one of `needs` has room for all the needs
// it holds, each taken as whole blocks plus one block for its entry; the old contents of a file
// are not counted as free, and a need whose folder is missing needs nothing. False with
// `shortfall` filled in (available 0 when the file system cannot be asked).
bool room_for(const std::vector<FileNeed>& needs, SpaceShortfall* shortfall);

// The outcome of copy_whole.
enum class CopyOutcome {
    copied,          // `target` now holds the bytes of `source`
    no_source,       // `source` is missing (the command ran, and could not copy); `target`
                     // is as it was
    source_strange,  // `source` is there but is not a regular file (or cannot be opened): the
                     // command was not run
    target_strange,  // `target` is there but is not a regular file: the command was not run
    kept,            // the copy failed; `target` is as it was (or still missing)
    lost,            // the copy failed and the old `target` could not be put back
};

// Runs `command`, which copies `source` onto `target`, so that `target` ends whole: the old file
// is moved aside first (`target` + ".aside-" and six random characters), and put back when the
// command fails or the copy differs from `source`; it is removed once the copy is whole. The
// command copies into a new `target` that already has the old file's mode and owner, as a cp
// onto the old file would leave them (a command that sets them itself, cp -a, still does). Paths
// are the ones in use (sandbox paths).
CopyOutcome copy_whole(std::string_view command, const std::string& source,
                       const std::string& target);

// What a power cut may have left beside files of the writers above, taken care of when a program
// starts and before it writes them again.
struct Settled {
    unsigned removed = 0;  // temporary files and old files no longer needed
    bool put_back = false;  // an old file was put back in place of a copy the cut left short
};
// replace_file's temporary files of `path` (regular files named `path`, `infix` and six letters
// or digits), which never became the file: removed.
Settled remove_temporaries(const std::string& path, std::string_view infix = kTemporaryInfix);
// copy_whole's old file of `target`: removed when `target` is a whole copy of one of `sources`
// (the copy had finished), otherwise put back in place of what the copy left.
Settled settle_copy(const std::string& target, const std::vector<std::string>& sources);

}  // namespace appliance
