#include "sim/console/log_tail.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace console {

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

bool LogTail::open(std::string& error, std::vector<std::string>& notes) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
        notes.push_back("events " + path_ + " is not there yet: followed once it appears");
        waiting_ = true;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path_ + ": not a regular file";
        return false;
    }
    check_name(notes);
    return true;
}

void LogTail::check_name(std::vector<std::string>& notes) {
    struct stat st{};
    // Gone: the open file is read on, as its writer may still write to it.
    if (::stat(path_.c_str(), &st) != 0) return;
    if (same_file(cur_, st)) {
        next_ = {};  // renamed away and back
        return;
    }
    if (same_file(next_, st)) return;
    Open o;
    o.fd.reset(appliance::open_regular(path_.c_str(), &st));
    if (!o.fd) {
        if (!strange_said_) notes.push_back("events " + path_ + " is not a regular file: waiting for one");
        strange_said_ = true;
        return;
    }
    strange_said_ = false;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    if (!cur_.fd) {
        if (waiting_) notes.push_back("events " + path_ + " appeared: following it from its start");
        waiting_ = false;
        follow(std::move(o));
    } else {
        next_ = std::move(o);
    }
    behind_ = true;
}

void LogTail::follow(Open next) {
    cur_ = std::move(next);
    next_ = {};
    offset_ = 0;
    partial_.clear();
    skipping_ = false;
    ++generation_;
}

size_t LogTail::read(size_t budget, std::vector<std::string>& lines, std::vector<std::string>& notes) {
    behind_ = false;
    if (!cur_.fd) return 0;
    struct stat st{};
    if (::fstat(cur_.fd.get(), &st) == 0 && st.st_size < offset_) {
        notes.push_back("events " + path_ + " was truncated: reading it again from its start");
        ::lseek(cur_.fd.get(), 0, SEEK_SET);
        offset_ = 0;
        partial_.clear();
        skipping_ = false;
    }
    size_t got = 0;
    char buf[16384];
    while (got < budget) {
        const size_t want = std::min(sizeof buf, budget - got);
        const ssize_t n = ::read(cur_.fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        offset_ += n;
        take(buf, static_cast<size_t>(n), lines, notes);
        if (static_cast<size_t>(n) < want) break;  // a regular file's end, as it is now
    }
    if (got == budget) {
        behind_ = true;
    } else if (next_.fd) {
        // At the end of the old file: its last line is all there will be, and the new one is
        // read from its start at the next turn.
        if (!partial_.empty() && !skipping_) lines.push_back(std::move(partial_));
        follow(std::move(next_));
        notes.push_back("events " + path_ + " was replaced: following the new file from its start");
        behind_ = true;
    }
    return got;
}

void LogTail::take(const char* p, size_t n, std::vector<std::string>& lines, std::vector<std::string>& notes) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        const size_t len = nl ? static_cast<size_t>(nl - p) : n;
        if (!skipping_ && partial_.size() + len > kLineCap) {
            // Said at once: a line that never ends would otherwise say nothing at all.
            notes.push_back("events " + path_ + ": a line longer than " + std::to_string(kLineCap) +
                            " bytes, skipped to its end");
            skipping_ = true;
            partial_.clear();
        }
        if (!skipping_) partial_.append(p, len);
        if (!nl) return;
        if (!skipping_) lines.push_back(std::move(partial_));
        partial_.clear();
        skipping_ = false;
        p = nl + 1;
        n -= len + 1;
    }
}

bool LogTails::add(const std::string& path, std::string& error) {
    if (!tried_watch_) {
        tried_watch_ = true;
        watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    // The folder is watched before the log is looked for, so that one made in between is heard.
    int folder_wd = -1;
    if (watch_) {
        const std::string folder = folder_of(path);
        folder_wd = inotify_add_watch(watch_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (folder_wd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) {
            error = path + ": cannot watch its folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (folder_wd < 0) drop_watch();  // out of watches: every log is read at every turn
    }
    Tail t(path);
    if (!t.log.open(error, notes_)) return false;
    const size_t i = tails_.size();
    tails_.push_back(std::move(t));
    if (watch_) by_folder_[folder_wd].emplace(name_of(path), i);
    rewatch(i);
    return true;
}

void LogTails::drop_watch() {
    watch_.reset();
    by_file_.clear();
    by_folder_.clear();
    for (Tail& t : tails_) t.wd = -1;
}

// The watch on a tail's open file follows that file (its inode), whatever its name is later.
void LogTails::rewatch(size_t i) {
    Tail& t = tails_[i];
    if (!watch_ || t.watched == t.log.generation()) return;
    t.watched = t.log.generation();
    if (t.wd >= 0) {
        auto& list = by_file_[t.wd];
        list.erase(std::remove(list.begin(), list.end(), i), list.end());
        if (list.empty()) {
            by_file_.erase(t.wd);
            inotify_rm_watch(watch_.get(), t.wd);
        }
        t.wd = -1;
    }
    if (t.log.fd() < 0) return;
    const std::string self = "/proc/self/fd/" + std::to_string(t.log.fd());
    t.wd = inotify_add_watch(watch_.get(), self.c_str(), IN_MODIFY);
    if (t.wd < 0) {
        drop_watch();
        return;
    }
    by_file_[t.wd].push_back(i);
}

void LogTails::take_news(std::vector<std::string>& notes) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(watch_.get(), buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Whatever was lost: every log is read, and every name looked at.
                for (Tail& t : tails_) {
                    t.news = true;
                    t.log.check_name(notes);
                }
                continue;
            }
            if (e->mask & IN_IGNORED) {
                // The watched file is gone (its last name removed and closed).
                for (size_t i : by_file_[e->wd]) tails_[i].wd = -1;
                by_file_.erase(e->wd);
                continue;
            }
            if (auto f = by_file_.find(e->wd); f != by_file_.end()) {
                for (size_t i : f->second) tails_[i].news = true;
                continue;
            }
            auto d = by_folder_.find(e->wd);
            if (d == by_folder_.end() || e->len == 0) continue;
            // Most of a folder's changes are other files' (a fleet's statistics, every second).
            auto [from, to] = d->second.equal_range(e->name);
            for (auto it = from; it != to; ++it) {
                tails_[it->second].log.check_name(notes);
                tails_[it->second].news = true;
            }
        }
    }
}

void LogTails::poll(bool heard, std::vector<std::string>& lines, std::vector<std::string>& notes) {
    notes.insert(notes.end(), std::make_move_iterator(notes_.begin()), std::make_move_iterator(notes_.end()));
    notes_.clear();
    if (tails_.empty()) return;
    if (watch_) {
        if (!heard && !behind_) return;
        if (heard) take_news(notes);
    } else {
        const auto now = std::chrono::steady_clock::now();
        const bool names = now >= next_names_;
        if (names) next_names_ = now + std::chrono::seconds(1);
        for (Tail& t : tails_) {
            if (names) t.log.check_name(notes);
            t.news = true;
        }
    }
    size_t budget = kTurnBytes;
    const size_t n = tails_.size();
    size_t k = 0;
    for (; k < n && budget > 0; ++k) {
        const size_t i = (next_ + k) % n;
        Tail& t = tails_[i];
        if (!t.news && !t.log.behind()) continue;
        t.news = false;
        rewatch(i);  // a file that appeared is watched before it is read: no write goes unheard
        budget -= t.log.read(budget, lines, notes);
        rewatch(i);
    }
    next_ = (next_ + k) % n;
    // Without a watch every log is read at every turn anyway: only a backlog keeps the loop awake.
    behind_ = false;
    for (const Tail& t : tails_) behind_ = behind_ || t.log.behind() || (watch_ && t.news);
}

}  // namespace console
