// Where the console's lines and picture go: plain lines on standard output, or, for the live view
// on a terminal, a screen redrawn in place with the latest lines under the picture. Owned and
// called by the event loop's single thread (server.cpp).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "sim/console/view.h"

namespace console {

// The latest of `lines` that fit `rows` rows of `cols` columns, oldest first: a line longer than
// the screen goes on over rows of its own, each after the first indented, so that a line's end
// (the "returned=unchanged" of a command's echo) is never cut off.
std::string screen_lines(const std::deque<std::string>& lines, size_t rows, size_t cols);

class Output {
public:
    using Steady = std::chrono::steady_clock;

    // `view`: the live picture is wanted; `view_every`: seconds between prints off a terminal;
    // `view_file`: a file kept holding the picture fitted to the view size ("" for none).
    Output(bool view, double view_every, std::string view_file = "");

    // Enter the terminal screen (when drawing on one) / give it back, printing what it showed.
    void begin();
    void end(const LiveView& view, const std::string& title);

    // One line, stamped with the local time.
    void line(const std::string& text);
    // The whole picture, every ONU included, now.
    void print_all(const LiveView& view, const std::string& title);

    // Redraw or print the picture if it is due; when the next one will be due.
    // `title` is asked for only when something is drawn: the loop calls this at every turn.
    void refresh(LiveView& view, const std::function<std::string()>& title, Steady::time_point now);
    Steady::time_point next_refresh(const LiveView& view) const;
    void redraw_soon() { last_ = {}; }  // the terminal's size changed
    void release() { hold_until_ = {}; }
    // The size the view file's picture is fitted to (80 x 24 until set).
    void view_size(unsigned cols, unsigned rows);

private:
    void draw(LiveView& view, const std::string& title);
    void write_file(const LiveView& view, const std::string& title);
    Steady::duration period(const LiveView& view) const;

    bool view_;
    bool tty_;
    Steady::duration every_;
    std::deque<std::string> recent_;  // lines under the picture
    bool fresh_lines_ = false;        // lines came since the last redraw
    Steady::time_point last_{};
    Steady::time_point hold_until_{};  // no redraw before, so that a printed picture can be read
    std::string file_;
    unsigned file_cols_ = 80, file_rows_ = 24;
    Steady::time_point file_last_{};
    bool file_failed_ = false;
};

}  // namespace console
