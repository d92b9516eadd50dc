// The command feeders: lines from standard input and from the --script file, each with its own
// sleep and wait, executed against the connections.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/console/decode.h"
#include "sim/console/server_internal.h"

namespace console {

// Empty result and a filled error go together, so callers test the vector alone. The pointers
// refer to entries of conns_ and hold only while those entries stay. A target that is neither all
// nor a numbered connection falls back to current_, where 0 means none is selected and gives the
// "no agent connected" text.
std::vector<Conn*> Server::targets(const Target& t, std::string& error) {
    std::vector<Conn*> out;
    if (t.kind == Target::kAll) {
        for (auto& [id, c] : conns_) out.push_back(&c);
        if (out.empty()) error = "no agent connected";
        return out;
    }
    unsigned id = t.kind == Target::kConnection ? t.id : current_;
    if (Conn* c = find(id)) out.push_back(c);
    else error = id ? "no connection #" + std::to_string(id) : "no agent connected";
    return out;
}

// Runs one line that feed has already taken off the queue, so a line that fails to parse is
// reported and gone, and the feeder goes on with the next one.
void Server::execute(Feeder& f, const std::string& line, Steady::time_point now) {
    Command cmd;
    std::string error;
    if (!parse_command(line, cmd, error)) {
        event(std::string("error ") + f.name + ": " + error + ": " + quoted(line));
        return;
    }
    if (cmd.kind == Command::kNone) return;
    if (f.name == std::string("script")) event("> " + line);
    switch (cmd.kind) {
    case Command::kNone: break;
    // Nothing blocks here: a sleep of 500 at time T only sets wake to T + 500 ms, and feed leaves
    // the following lines queued until a call with a later time.
    case Command::kSleep: f.wake = now + std::chrono::milliseconds(cmd.number); break;
    case Command::kWait:
        f.waiting = true;
        f.wait_for = cmd.target;
        f.wait_until = now + std::chrono::seconds(cmd.number);
        break;
    case Command::kUse:
        if (!find(cmd.number)) {
            event("error: no connection #" + std::to_string(cmd.number));
        } else {
            current_ = cmd.number;
            current_chosen_ = true;
            event("using #" + std::to_string(current_));
        }
        break;
    case Command::kList:
        if (conns_.empty()) event("no connections");
        for (auto& [id, c] : conns_) {
            Mac mac{};
            bool known = view_.device_mac(id, mac);
            event(c, std::string("connection peer=") + c.peer + " mac=" + (known ? mac_text(mac) : "unknown") +
                         (id == current_ ? " current=1" : ""));
        }
        break;
    case Command::kView:
        out_.print_all(view_, title());
        break;
    case Command::kSize: out_.view_size(cmd.number, cmd.rows); break;
    case Command::kQuit: quit_ = true; break;
    case Command::kHelp: {
        std::string help = command_help();
        // The help text must end in a newline. For "a\nb\n" the start moves 0, 2, 4 and the loop
        // ends; without the last newline find gives npos, and npos + 1 wraps to 0, starting the
        // text over.
        for (size_t at = 0; at < help.size();) {
            size_t nl = help.find('\n', at);
            event(help.substr(at, nl - at));
            at = nl + 1;
        }
        break;
    }
    case Command::kClose:
    case Command::kReset:
    case Command::kFrame: {
        std::vector<Conn*> to = targets(cmd.target, error);
        if (to.empty()) {
            event("error: " + error);
            break;
        }
        // Ids are kept instead of the pointers and looked up again before each use, so a
        // connection that went away while an earlier one was handled is skipped, not reached
        // through a stale pointer.
        std::vector<unsigned> ids;
        for (Conn* c : to) ids.push_back(c->id);
        for (unsigned id : ids) {
            Conn* c = find(id);
            if (!c) continue;
            if (cmd.kind == Command::kFrame) {
                queue_frame(*c, cmd);
            } else {
                if (cmd.kind == Command::kReset) {
                    linger lg{1, 0};  // close with RST instead of FIN
                    setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                }
                drop(id, cmd.kind == Command::kReset ? "console-reset" : "console");
            }
        }
        break;
    }
    }
}

// Executes queued lines until a sleep, an unfinished wait or quit stops it, then returns without
// blocking; it has to be called again for the rest. Each feeder carries its own wake and wait
// fields, so a pause in one does not hold up the other.
void Server::feed(Feeder& f, Steady::time_point now) {
    while (!f.lines.empty() && !quit_) {
        if (now < f.wake) return;
        if (f.waiting) {
            std::string ignored;
            bool ready = false;
            // Targets are resolved afresh on every call, so an agent that connects during the wait
            // counts. One target with a known MAC is enough, even when the wait is for all.
            for (Conn* c : targets(f.wait_for, ignored)) {
                Mac mac;
                ready |= view_.device_mac(c->id, mac);
            }
            if (!ready && now < f.wait_until) return;
            // A timeout is reported but does not end the feeder: the wait is cleared and the next
            // line runs.
            if (!ready) event(std::string("error ") + f.name + ": wait timed out: no agent has reported");
            f.waiting = false;
        }
        std::string line = std::move(f.lines.front());
        f.lines.pop_front();
        execute(f, line, now);
    }
}

void Server::read_stdin() {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        stdin_open_ = false;
        // A last line without a newline still counts as a command.
        if (!stdin_buf_.empty()) stdin_feed_.lines.push_back(std::move(stdin_buf_));
        stdin_buf_.clear();
        // At a terminal end-of-input means "done"; a closed pipe only means no more commands.
        if (isatty(STDIN_FILENO)) stdin_feed_.lines.push_back("quit");
        return;
    }
    stdin_buf_.append(buf, static_cast<size_t>(n));
    out_.release();
    // Only complete lines move to the queue: after "list\nsl" the feeder gets "list", and "sl"
    // stays buffered until its newline or end of input arrives.
    for (size_t nl; (nl = stdin_buf_.find('\n')) != std::string::npos;) {
        stdin_feed_.lines.push_back(stdin_buf_.substr(0, nl));
        stdin_buf_.erase(0, nl + 1);
    }
    if (stdin_buf_.size() > 200000) {  // a line this long is no command: drop it whole
        event("error stdin: line too long");
        stdin_buf_.clear();
    }
}

}  // namespace console
