// What the fleet shows while it runs: the server's figures (from the console's statistics file and
// /proc/net/tcp) and the summary line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "sim/fleet/runner.h"

namespace fleet {
namespace {

// The whole file, and (when asked) its modification time from the same open file.
std::string read_file(const std::string& path, double* mtime = nullptr) {
    // A file that cannot be opened reads as empty and leaves `mtime` untouched. O_CLOEXEC keeps
    // the descriptor out of programs the fleet executes.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    if (mtime && fstat(fd, &st) == 0)
        *mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // Reads until the end instead of trusting a size, since files under /proc report a size of 0.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Milliseconds of a round trip, or "-" when no control frame was measured.
std::string rtt_text(const ServerStats& s, double ms) {
    if (s.rtt_count == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ms);
    return text;
}

}  // namespace

void Fleet::read_stats() {
    // Counted on each call, before the early returns, because it comes from the kernel's table and
    // needs no console.
    connected_ = count_connections(read_file("/proc/net/tcp"), server_, server_port());
    if (console_ <= 0) return;
    // The console rewrites its file once a second; rates are taken between two of its writes, by
    // the file's own time, so that reading it more or less often than that changes nothing.
    double mtime = 0;
    const std::string text = read_file(dir_ + "/console.stats", &mtime);
    // The same time means the console has not written since the last successful read, so the
    // figures and rates stand.
    if (mtime == stats_mtime_) return;
    ServerStats s;
    // The stored time is not advanced on a failed parse, so the next call tries the file again.
    if (!parse_server_stats(text, s)) return;
    // Without a valid earlier read, or if the file's time went backwards, the rates keep their
    // last values. Otherwise 500 more frames between writes 2 s apart give 250 per second.
    if (prev_stats_.valid && mtime > stats_mtime_) {
        const double span = mtime - stats_mtime_;
        rx_rate_ = static_cast<double>(s.frames_rx - prev_stats_.frames_rx) / span;
        tx_rate_ = static_cast<double>(s.frames_tx - prev_stats_.frames_tx) / span;
    }
    // Copied before the move below, which may leave `s` empty.
    prev_stats_ = s;
    stats_mtime_ = mtime;
    stats_ = std::move(s);
}

// Formats what read_stats stored last and reads no files itself, so the figures are as old as that
// call. The console's parts appear only when the fleet has its own console and valid statistics.
std::string Fleet::summary_text(double t) const {
    size_t running = 0;
    unsigned restarts = 0;
    for (const auto& a : apps_) {
        running += a.agent > 0;
        restarts += a.restarts;
    }
    char line[512];
    int n = std::snprintf(line, sizeof line, "%6.1fs started %zu/%zu connected %u", t, running, apps_.size(), connected_);
    if (console_ > 0 && stats_.valid) {
        const double wall = wall_s();
        unsigned reporting = 0;
        // An agent counts as reporting when its connection is open and it was last heard less than
        // 60 s ago. The wall clock is used, not the monotonic one, to match the times in the
        // console's file.
        for (const auto& [mac, ag] : stats_.agents) reporting += ag.open && wall - ag.last < 60;
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                           " reporting %u  frames/s in %.0f out %.1f  rtt p50 %s p99 %s ms  reconnects %llu",
                           reporting, rx_rate_, tx_rate_, rtt_text(stats_, stats_.rtt_p50_ms).c_str(),
                           rtt_text(stats_, stats_.rtt_p99_ms).c_str(), static_cast<unsigned long long>(reconnects(stats_)));
    }
    if (console_ > 0 && stats_.valid && !stats_.events.empty()) {
        const EventFigures& e = stats_.events.back();  // all kinds
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                           "  events %llu shown %llu never %llu p50 %.1f p95 %.1f max %.1f s",
                           static_cast<unsigned long long>(e.count), static_cast<unsigned long long>(e.shown),
                           static_cast<unsigned long long>(e.never), e.p50, e.p95, e.max);
    }
    // Shown only if the console verified frames; without that, a count of 0 wrong would suggest a
    // check that did not take place.
    if (console_ > 0 && stats_.valid && stats_.verified)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  wrong frames %llu of %llu",
                           static_cast<unsigned long long>(stats_.wrong),
                           static_cast<unsigned long long>(stats_.checked));
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  restarted %u", restarts);
    return line;
}

void Fleet::summary(double t, bool final_line) {
    const std::string line = summary_text(t);
    // In a log or a pipe each summary is a line of its own, as there is no cursor to move back.
    if (!isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    // Returns to the line's start and overwrites it; the escape sequence clears what a longer
    // earlier line left behind. Only the final one ends with a newline.
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final_line ? "\n" : "");
    progress_shown_ = !final_line;
}

// Adds no newline of its own, so the caller's format has to end with one.
void Fleet::say(const char* format, ...) {
    // Leaves the progress line standing and starts below it; clearing the flag stops the next
    // message from adding a blank line.
    if (progress_shown_) std::fputc('\n', stderr);
    progress_shown_ = false;
    std::fputs("appliance_fleet: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// The run in a few lines, whatever --quiet says: what a reader of a log wants at the end.
void Fleet::closing_summary(double t) const {
    // Writes straight to standard error, not through say(), so a progress line still open has to
    // be ended before this is called.
    unsigned starts = 0, restarts = 0;
    for (const auto& a : apps_) {
        starts += a.starts;
        restarts += a.restarts;
    }
    std::fprintf(stderr, "appliance_fleet: ran %.1f s, scenario %s, %zu appliances: %u connected at the end", t,
                 opt_.scenario.c_str(), apps_.size(), connected_);
    // Negative means that the moment when all were connected never came. Either branch ends the
    // line begun above.
    if (all_connected_after_ >= 0) std::fprintf(stderr, ", all connected after %.1f s\n", all_connected_after_);
    else std::fprintf(stderr, ", never all connected\n");
    std::fprintf(stderr, "appliance_fleet: agent starts %u (restarts %u; %u ended by themselves)", starts, restarts,
                 self_ends_);
    if (blackouts_) {
        std::fprintf(stderr, "; blackouts %u, all back after", blackouts_);
        for (size_t k = 0; k < blackout_back_.size(); ++k) std::fprintf(stderr, "%s %.1f s", k ? "," : "", blackout_back_[k]);
        // Each recovery adds one time, so fewer times than blackouts means the last is still open.
        // Two blackouts with one time of 3.2 print "all back after 3.2 s; not all back from the
        // last".
        if (blackout_back_.size() < blackouts_) std::fprintf(stderr, "%s not all back from the last", blackout_back_.empty() ? "" : ";");
    }
    std::fprintf(stderr, "\n");
    // These are the console's totals for the run, where the progress line shows rates.
    if (console_ > 0 && stats_.valid) {
        std::fprintf(stderr,
                     "appliance_fleet: console: %llu frames in, %llu out, %llu connections accepted, reconnects %llu, "
                     "rtt p50 %s p99 %s ms (%u control frames)\n",
                     static_cast<unsigned long long>(stats_.frames_rx), static_cast<unsigned long long>(stats_.frames_tx),
                     static_cast<unsigned long long>(stats_.accepted),
                     static_cast<unsigned long long>(reconnects(stats_)), rtt_text(stats_, stats_.rtt_p50_ms).c_str(),
                     rtt_text(stats_, stats_.rtt_p99_ms).c_str(), stats_.rtt_count);
        if (stats_.verified)
            std::fprintf(stderr, "appliance_fleet: report oracle: %llu frames checked, %llu wrong\n",
                         static_cast<unsigned long long>(stats_.checked), static_cast<unsigned long long>(stats_.wrong));
    }
    if (console_ > 0 && stats_.valid && !stats_.events.empty()) {
        // The time from each network event to the first report of it, per kind.
        std::fprintf(stderr, "appliance_fleet: events (seed %llu; from the event to the first report showing it):\n",
                     static_cast<unsigned long long>(seed_));
        std::fprintf(stderr, "  %-14s %7s %7s %7s %7s %8s %8s %8s\n", "kind", "count", "shown", "n/vis", "never", "p50 s",
                     "p95 s", "max s");
        // Events still pending are added to the "never" column: 2 never and 1 pending print as 3.
        // The progress line prints the never count alone, so the two can differ. The last row is
        // the total over all kinds, the same entry summary_text takes.
        for (const auto& e : stats_.events)
            std::fprintf(stderr, "  %-14s %7llu %7llu %7llu %7llu %8.1f %8.1f %8.1f\n", e.kind.c_str(),
                         static_cast<unsigned long long>(e.count), static_cast<unsigned long long>(e.shown),
                         static_cast<unsigned long long>(e.not_visible), static_cast<unsigned long long>(e.never + e.pending),
                         e.p50, e.p95, e.max);
    }
}

}  // namespace fleet
