#include "sim/console/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace console {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRecentLines = 12;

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

Output::Output(bool view, double view_every)
    : view_(view),
      tty_(view && isatty(STDOUT_FILENO)),
      every_(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(view_every))) {}

void Output::begin() {
    if (tty_) put("\x1b[?1049h");  // a screen of its own, given back at exit
}

void Output::end(const LiveView& view, const std::string& title) {
    if (tty_) {
        put("\x1b[?1049l");
        tty_ = false;
        for (const auto& l : recent_) put(l + "\n");
    }
    if (view_) put(framed(view, title, SIZE_MAX));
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
    put(framed(view, title, SIZE_MAX));
    if (tty_) hold_until_ = Steady::now() + 20s;
}

Output::Steady::duration Output::period(const LiveView& view) const {
    if (!tty_) return every_;
    // At most five redraws a second however fast frames come; once a second for the ages.
    return view.dirty() || fresh_lines_ ? Steady::duration(200ms) : Steady::duration(1s);
}

Output::Steady::time_point Output::next_refresh(const LiveView& view) const {
    if (!view_ || (!tty_ && !view.dirty())) return Steady::time_point::max();
    return std::max(last_ + period(view), hold_until_);
}

void Output::refresh(LiveView& view, const std::string& title, Steady::time_point now) {
    if (!view_ || now < last_ + period(view) || now < hold_until_) return;
    last_ = now;
    fresh_lines_ = false;
    if (tty_) draw(view, title);
    else if (view.dirty()) put(framed(view, title, 0));
    view.clean();
}

// The picture fitted to the screen above the recent lines: only the ONU list is cut.
void Output::draw(LiveView& view, const std::string& title) {
    auto now = std::chrono::system_clock::now();
    winsize ws{};
    size_t rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row ? ws.ws_row : 40;
    size_t cols = ws.ws_col ? ws.ws_col : 120;
    size_t room = rows > recent_.size() + 3 ? rows - recent_.size() - 3 : 1;
    auto line_count = [](const std::string& t) { return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')); };
    size_t fixed = line_count(view.render(now, title, 0)) + 2;  // the list's header and its "more" line
    std::string text = view.render(now, title, room > fixed ? room - fixed : 0);
    std::string screen = "\x1b[H\x1b[2J";
    size_t shown = 0;
    for (size_t at = 0; at < text.size() && shown < room; ++shown) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        screen += text.substr(at, std::min(nl - at, cols)) + "\n";
        at = nl + 1;
    }
    screen += std::string(std::min<size_t>(cols, 60), '-') + "\n";
    for (const auto& l : recent_) screen += l.substr(0, cols) + "\n";
    put(screen + "command> ");
}

}  // namespace console
