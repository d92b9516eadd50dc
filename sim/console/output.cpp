#include "sim/console/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace console {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRecentLines = 12;
// A log gets the picture with this many ONU lines at most: the whole list of a chassis (2252
// ONUs, 250 KB) is for a terminal or the view file, never for a log that keeps growing.
constexpr size_t kLogOnuLines = 32;

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string framed(const LiveView& view, const std::string& title, size_t onu_lines) {
    auto now = std::chrono::system_clock::now();
    return "==== view " + clock_text(now, false) + " ====\n" + view.render(now, title, onu_lines) +
           "==== end of view ====\n";
}

}  // namespace

std::string screen_lines(const std::deque<std::string>& lines, size_t rows, size_t cols) {
    constexpr size_t kIndent = 4;
    cols = std::max<size_t>(cols, kIndent + 8);
    std::vector<std::string> taken;  // newest first, each one's rows in order
    size_t used = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string rows_of;
        size_t n = 0;
        for (size_t at = 0; at < it->size() || n == 0; ++n) {
            const size_t width = n ? cols - kIndent : cols;
            rows_of += (n ? std::string(kIndent, ' ') : "") + it->substr(at, width) + "\n";
            at += width;
        }
        if (used + n > rows) break;
        used += n;
        taken.push_back(std::move(rows_of));
    }
    std::string out;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) out += *it;
    return out;
}

Output::Output(bool view, double view_every, std::string view_file)
    : view_(view),
      tty_(view && isatty(STDOUT_FILENO)),
      every_(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(view_every))),
      file_(std::move(view_file)) {}

void Output::view_size(unsigned cols, unsigned rows) {
    file_cols_ = cols;
    file_rows_ = rows;
    file_last_ = {};
}

void Output::begin() {
    if (tty_) put("\x1b[?1049h");  // a screen of its own, given back at exit
}

void Output::end(const LiveView& view, const std::string& title) {
    if (tty_) {
        put("\x1b[?1049l");
        tty_ = false;
        for (const auto& l : recent_) put(l + "\n");
    }
    if (view_) put(framed(view, title, kLogOnuLines));
    if (!file_.empty()) write_file(view, title);
}

void Output::line(const std::string& text) {
    std::string l = clock_text(std::chrono::system_clock::now()) + " " + text;
    if (!tty_) {
        put(l + "\n");
        return;
    }
    recent_.push_back(std::move(l));
    while (recent_.size() > kRecentLines) recent_.pop_front();
    fresh_lines_ = true;
}

void Output::print_all(const LiveView& view, const std::string& title) {
    put(framed(view, title, tty_ ? SIZE_MAX : kLogOnuLines));
    if (tty_) hold_until_ = Steady::now() + 20s;
}

Output::Steady::duration Output::period(const LiveView& view) const {
    if (!tty_) return every_;
    // At most five redraws a second however fast frames come; once a second for the ages.
    return view.dirty() || fresh_lines_ ? Steady::duration(200ms) : Steady::duration(1s);
}

Output::Steady::time_point Output::next_refresh(const LiveView& view) const {
    Steady::time_point next = Steady::time_point::max();
    if (!file_.empty()) next = file_last_ + 1s;
    if (!view_ || (!tty_ && !view.dirty())) return next;
    return std::min(next, std::max(last_ + period(view), hold_until_));
}

void Output::refresh(LiveView& view, const std::function<std::string()>& title, Steady::time_point now) {
    // The file is rewritten every second, for the ages; a reader polls it at its own pace.
    if (!file_.empty() && now >= file_last_ + 1s) {
        file_last_ = now;
        write_file(view, title());
    }
    if (!view_ || now < last_ + period(view) || now < hold_until_) return;
    last_ = now;
    fresh_lines_ = false;
    if (tty_) draw(view, title());
    else if (view.dirty()) put(framed(view, title(), 0));
    view.clean();
}

// The picture fitted to the screen above the latest lines and the prompt: the picture comes
// first, the ONU list gets what it leaves, and the event lines are as many as a tall screen has
// room for (two on 24 rows).
void Output::draw(LiveView& view, const std::string& title) {
    auto now = std::chrono::system_clock::now();
    winsize ws{};
    size_t rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row ? ws.ws_row : 24;
    size_t cols = ws.ws_col ? ws.ws_col : 80;
    // Rows for the event lines, which a long one takes two of.
    size_t events = std::min(2 * recent_.size(), std::clamp<size_t>(rows > 20 ? (rows - 20) / 2 : 0, 2, kRecentLines));
    const std::string latest = screen_lines(recent_, events, cols);
    events = static_cast<size_t>(std::count(latest.begin(), latest.end(), '\n'));
    size_t room = rows > events + 2 ? rows - events - 2 : 1;  // the rule and the prompt
    std::string screen = "\x1b[H\x1b[2J" + view.fitted(now, title, cols, room);
    screen += std::string(std::min<size_t>(cols, 60), '-') + "\n";
    screen += latest;
    // No newline after the prompt: the screen's last row stays the prompt's, nothing scrolls.
    put(screen + "command> ");
}

// Replaced whole (a new file renamed over it), so a reader never sees half a picture.
void Output::write_file(const LiveView& view, const std::string& title) {
    const std::string text = view.fitted(std::chrono::system_clock::now(), title, file_cols_, file_rows_);
    const std::string tmp = file_ + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f) ok = std::fclose(f) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), file_.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        if (f) std::remove(tmp.c_str());
        // Said once, not every second.
        if (!file_failed_) line("error view file " + file_ + ": " + std::strerror(err));
    }
    file_failed_ = !ok;
}

}  // namespace console
