#include "common/files.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/command.h"
#include "common/unique_fd.h"

namespace appliance {

namespace {

// read() taken again after a signal and after a short count, up to `size` bytes or the end.
ssize_t read_full(int fd, char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename, a new name or a removal in the folder of `path` durable.
void flush_folder_of(const std::string& path) {
    unique_fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) flush_to_storage(dir.get());
}

// The regular files beside `path` whose names are its own name, then `infix`, then the six
// characters mkostemp puts in place of XXXXXX.
std::vector<std::string> made_beside(const std::string& path, const std::string& infix) {
    std::vector<std::string> found;
    const std::string folder = folder_of(path);
    const size_t slash = path.rfind('/');
    const std::string stem = (slash == std::string::npos ? path : path.substr(slash + 1)) + infix;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
        bool random = true;
        for (size_t i = stem.size(); i < name.size(); ++i)
            random = random && std::isalnum(static_cast<unsigned char>(name[i]));
        const std::string full = folder + "/" + name;
        if (random && regular_or_missing(full)) found.push_back(full);
    }
    ::closedir(dir);
    return found;
}

// Gives a new file `mode` and, where that is allowed, the owner of `owner`. The owner goes
// first: a change of owner clears the set-user-ID and set-group-ID bits.
bool take_mode_and_owner(int fd, mode_t mode, const struct stat* owner) {
    if (owner && ::fchown(fd, owner->st_uid, owner->st_gid) != 0) {
        // Another owner is only possible when running as root; keeping ours is harmless then.
    }
    return ::fchmod(fd, mode) == 0;
}

// Byte for byte, both read through open_regular.
bool same_contents(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    unique_fd fa(open_regular(a.c_str(), &sa));
    unique_fd fb(open_regular(b.c_str(), &sb));
    if (!fa || !fb || sa.st_size != sb.st_size) return false;
    char ba[16384], bb[16384];
    for (;;) {
        const ssize_t na = read_full(fa.get(), ba, sizeof ba);
        const ssize_t nb = read_full(fb.get(), bb, sizeof bb);
        if (na < 0 || na != nb || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
        if (na == 0) return true;
    }
}

}  // namespace

int open_no_wait(const char* path) {
    return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int open_regular(const char* path, struct stat* st) { return open_regular(path, st, nullptr); }

int open_regular(const char* path, struct stat* st, bool* no_status) {
    if (no_status) *no_status = false;
    const int fd = open_no_wait(path);
    if (fd < 0) return -1;
    struct stat own{};
    struct stat& s = st ? *st : own;
    if (::fstat(fd, &s) != 0) {
        const int err = errno;
        ::close(fd);
        if (no_status) *no_status = true;
        errno = err;
        return -1;
    }
    if (!S_ISREG(s.st_mode)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

int64_t read_pieces(int fd, char* buf, size_t size,
                    const std::function<bool(const char* piece, size_t n)>& take) {
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read_full(fd, buf, size);
        if (n < 0) return -1;
        if (n == 0) return total;
        total += n;
        // A short piece is the end of the file.
        if (!take(buf, static_cast<size_t>(n)) || static_cast<size_t>(n) < size) return total;
    }
}

bool read_regular(const std::string& path, std::string& out, size_t limit, struct stat* st) {
    unique_fd fd(open_regular(path.c_str(), st));
    if (!fd) return false;
    out.clear();
    char buf[4096];
    bool over = false;
    const int64_t n = read_pieces(fd.get(), buf, sizeof buf, [&](const char* piece, size_t k) {
        // A regular file can still be endless in effect (sparse, or growing while it is read).
        over = out.size() + k > limit;
        if (!over) out.append(piece, k);
        return !over;
    });
    if (n < 0) return false;
    if (over) {
        errno = EFBIG;
        return false;
    }
    return true;
}

bool regular_or_missing(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return errno == ENOENT;
}

int flush_to_storage(int fd) {
#ifdef APPLIANCE_FAULT_SKIP_FLUSH
    (void)fd;
    return 0;
#else
    return ::fsync(fd);
#endif
}

int replace_file(const std::string& path, std::string_view text, mode_t mode,
                 const struct stat* owner, std::string_view infix) {
    std::string tmp = path + std::string(infix) + "XXXXXX";
    unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return -1;
    bool ok = take_mode_and_owner(fd.get(), mode, owner);
    // The new contents must be on storage before they replace the old: a power cut after the
    // rename must not leave an empty file behind.
    ok = ok && write_all(fd.get(), text) && flush_to_storage(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // Makes the rename itself durable.
    flush_folder_of(path);
    return 0;
}

bool room_for(const std::vector<FileNeed>& needs, SpaceShortfall* shortfall) {
    struct Totals {
        size_t first;
        uint64_t needed = 0;
        uint64_t available = 0;
    };
    std::map<dev_t, Totals> by_fs;
    for (size_t i = 0; i < needs.size(); ++i) {
        const std::string folder = folder_of(needs[i].path);
        struct stat st{};
        struct statvfs vfs{};
        // Nothing can be written into a folder that is not there.
        if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (::stat(folder.c_str(), &st) != 0 || ::statvfs(folder.c_str(), &vfs) != 0) {
            if (shortfall) *shortfall = {i, needs[i].bytes, 0};
            return false;
        }
        const uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        auto [at, fresh] = by_fs.try_emplace(st.st_dev, Totals{i});
        if (fresh) {
            // The programs run as root on the board, and root may use the reserved blocks.
            const uint64_t free_blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
            at->second.available = free_blocks * block;
        }
        const uint64_t blocks = block ? (needs[i].bytes + block - 1) / block + 1 : 0;
        at->second.needed += blocks * block;
    }
    for (const auto& [dev, t] : by_fs) {
        if (t.needed > t.available) {
            if (shortfall) *shortfall = {t.first, t.needed, t.available};
            return false;
        }
    }
    return true;
}

CopyOutcome copy_whole(std::string_view command, const std::string& source,
                       const std::string& target) {
    {
        unique_fd src(open_regular(source.c_str()));
        if (!src) {
            // A copy from nothing fails without touching its target, and runs as it always
            // did; a copy from a FIFO or a device would wait or never end, and does not run.
            struct stat st{};
            if (::lstat(source.c_str(), &st) == 0 || errno != ENOENT)
                return CopyOutcome::source_strange;
            run_command(command);
            return CopyOutcome::no_source;
        }
    }
    struct stat old{};
    const bool had_old = ::lstat(target.c_str(), &old) == 0;
    if (had_old && !S_ISREG(old.st_mode)) return CopyOutcome::target_strange;
    if (!had_old && errno != ENOENT) return CopyOutcome::kept;

    // The old file waits under a unique name of its own until the copy has proved whole.
    std::string aside;
    if (had_old) {
        aside = target + ".aside-XXXXXX";
        unique_fd placeholder(::mkostemp(aside.data(), O_CLOEXEC));
        if (!placeholder) return CopyOutcome::kept;
        if (::rename(target.c_str(), aside.c_str()) != 0) {
            ::unlink(aside.c_str());
            return CopyOutcome::kept;
        }
        // A cp onto the old file keeps its mode and owner (a program stays runnable) and takes
        // its contents; the command copies into a new file that has them from the start, so
        // that no moment of the copy leaves the target with the mode of the source.
        unique_fd fresh(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fresh || !take_mode_and_owner(fresh.get(), old.st_mode & 07777, &old)) {
            return ::rename(aside.c_str(), target.c_str()) == 0 ? CopyOutcome::kept
                                                                 : CopyOutcome::lost;
        }
    }
    const int status = run_command(command);
    if (status == 0 && same_contents(source, target)) {
        // The copy must be on storage before the old file is let go: cp does not flush, and a
        // power cut after the unlink would otherwise leave neither.
        unique_fd copy(open_regular(target.c_str()));
        if (copy) flush_to_storage(copy.get());
        unique_fd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) flush_to_storage(dir.get());
        if (had_old) {
            ::unlink(aside.c_str());
            if (dir) flush_to_storage(dir.get());
        }
        return CopyOutcome::copied;
    }
    if (had_old) return ::rename(aside.c_str(), target.c_str()) == 0 ? CopyOutcome::kept
                                                                      : CopyOutcome::lost;
    // A place that held nothing holds nothing again.
    struct stat left{};
    if (::lstat(target.c_str(), &left) == 0 && S_ISREG(left.st_mode)) ::unlink(target.c_str());
    return CopyOutcome::kept;
}

Settled remove_temporaries(const std::string& path, std::string_view infix) {
    Settled done;
    for (const std::string& tmp : made_beside(path, std::string(infix)))
        done.removed += ::unlink(tmp.c_str()) == 0;
    if (done.removed) flush_folder_of(path);
    return done;
}

Settled settle_copy(const std::string& target, const std::vector<std::string>& sources) {
    Settled done;
    const std::vector<std::string> asides = made_beside(target, ".aside-");
    if (asides.empty()) return done;
    bool whole = false;
    for (const std::string& source : sources) whole = whole || same_contents(source, target);
    struct stat st{};
    const bool target_there = ::lstat(target.c_str(), &st) == 0;
    // The old file is the one with contents: the placeholder it was renamed onto starts empty,
    // and stays so when the cut undid the rename (the target is then the old file itself). An
    // old file that was empty is told apart only when the copy left no target at all.
    std::string old;
    for (const std::string& aside : asides)
        if (::lstat(aside.c_str(), &st) == 0 && (st.st_size > 0 || (!target_there && old.empty()))) old = aside;
    if (!whole && !old.empty()) done.put_back = ::rename(old.c_str(), target.c_str()) == 0;
    // Once the copy is whole the old files are done with; otherwise only empty placeholders go.
    for (const std::string& aside : asides)
        if (whole || (aside != old && ::lstat(aside.c_str(), &st) == 0 && st.st_size == 0))
            done.removed += ::unlink(aside.c_str()) == 0;
    flush_folder_of(target);
    return done;
}

}  // namespace appliance
