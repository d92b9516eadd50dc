// The virtual OLTs' event logs as the console follows them (--events): each by its name, as
// `tail -F` follows a file, in whole lines and a bounded share at each turn of the loop, so that
// no log, however fast it grows, keeps the console from its agents. An inotify watch says which
// logs to read, so that a turn in which nothing was logged costs nothing and a write to one of a
// thousand logs reads that one. Owned by the console's one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"

namespace console {

// One log, followed by its name. Read in whole lines from where the last read stopped; a line
// longer than kLineCap is skipped to its end. A log that shrank (truncated) is read again from
// its start. When another file takes the name (the log renamed or removed, and a new one made),
// the old one is read to its end first, then the new one from its start; the old one is read on
// until then, as its writer may still write to it. A log not there yet is waited for.
class LogTail {
public:
    static constexpr size_t kLineCap = 4096;  // an event line is under 200 bytes

    explicit LogTail(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Opens the log when it is there; false with `error` when the path holds something that is
    // not a regular file. `notes` gets a line when it is not there yet.
    bool open(std::string& error, std::vector<std::string>& notes);
    // Looks at what the path names now (its folder changed): a file that appeared, or another
    // that took the name.
    void check_name(std::vector<std::string>& notes);
    // Reads at most `budget` bytes: whole lines to `lines`, what happened to the log (truncated,
    // replaced, a line skipped) to `notes`. Returns the bytes read.
    size_t read(size_t budget, std::vector<std::string>& lines, std::vector<std::string>& notes);
    // More may be there than the last read took (it stopped at its budget, or the log was
    // just opened or replaced): read it again without waiting for news.
    bool behind() const { return behind_; }
    // The open log (-1 while waiting for it), and a number that changes whenever it does.
    int fd() const { return cur_.fd.get(); }
    uint64_t generation() const { return generation_; }

private:
    struct Open {
        appliance::unique_fd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static bool same_file(const Open& o, const struct stat& st) { return o.fd && o.dev == st.st_dev && o.ino == st.st_ino; }
    void take(const char* p, size_t n, std::vector<std::string>& lines, std::vector<std::string>& notes);
    void follow(Open next);

    std::string path_;
    Open cur_;                // the file being read
    Open next_;               // the file that took the name, read once cur_ is at its end
    off_t offset_ = 0;        // of cur_: where the next read starts
    std::string partial_;     // a line still being written
    bool skipping_ = false;   // inside a line longer than the cap
    bool behind_ = false;
    bool strange_said_ = false;  // "not a regular file" is said once until a regular one is back
    bool waiting_ = false;       // it was not there at the start
    uint64_t generation_ = 0;
};

// Every followed log, and the watch that says which to read: one on each open log (written to),
// one on each log's folder (a file made or moved in under a log's name). Without a watch (no
// inotify, or its limits reached) every log is read at every turn and its name looked at once a
// second.
class LogTails {
public:
    static constexpr size_t kTurnBytes = 64 * 1024;  // read over all logs at one turn of the loop

    // False with `error` when the log cannot be followed: its path is not a regular file, or
    // its folder is missing.
    bool add(const std::string& path, std::string& error);
    bool empty() const { return tails_.empty(); }
    // For the loop's epoll set: readable when there is news; -1 without a watch.
    int watch_fd() const { return watch_.get(); }
    // The lines written since the last call (at most kTurnBytes of them) and what happened to
    // the logs. `heard`: the watch may hold news; without it, and with no log behind, nothing is
    // read at all.
    void poll(bool heard, std::vector<std::string>& lines, std::vector<std::string>& notes);
    // Some log has more to read than the last turn took: the loop must not wait for news. With
    // no log, never (the loop would spin without sleeping).
    bool behind() const { return behind_ && !tails_.empty(); }

private:
    struct Tail {
        explicit Tail(const std::string& path) : log(path) {}
        LogTail log;
        bool news = true;   // to be read (written to, or just added)
        int wd = -1;        // the watch on its open file
        uint64_t watched = 0;  // the generation of the file that wd watches
    };
    void drop_watch();
    void take_news(std::vector<std::string>& notes);
    void rewatch(size_t i);

    std::vector<Tail> tails_;
    appliance::unique_fd watch_;
    bool tried_watch_ = false;
    std::unordered_map<int, std::vector<size_t>> by_file_;  // file watch -> its tails
    // Folder watch -> the name of each tail in it.
    std::unordered_map<int, std::unordered_multimap<std::string, size_t>> by_folder_;
    std::vector<std::string> notes_;  // from the start, given with the first poll
    size_t next_ = 0;                 // where the next turn begins, so that every log gets its share
    bool behind_ = true;
    std::chrono::steady_clock::time_point next_names_{};  // without a watch
};

}  // namespace console
