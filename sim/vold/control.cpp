/*
 * Cuts the bytes read from a descriptor into lines and carries each out at once. read_from
 * collects a line in pending_, across calls if need be, and passes it to control. That works out
 * the range of appliances from a leading "@N", then goes by the next word: a new churn rate, an
 * event for the log, quit, or a switch to set across the range. switches_text formats the switches
 * for the confirming line.
 */
#include "sim/vold/control.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace vold {

bool control_input::read_from(int fd, std::vector<endpoint>& eps, event_log& events, churn_timer& churn,
                              bool& quit) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A last line without a newline is not run when the input ends.
    if (n <= 0) return false;
    const char* p = chunk;
    const char* const end = chunk + n;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        if (!skipping_) pending_.append(p, static_cast<size_t>(stop - p));
        if (!skipping_ && pending_.size() > kControlLineLimit) {
            std::printf("ctl refused: a line longer than %zu bytes: %s...\n", kControlLineLimit,
                        printable(pending_.substr(0, 40)).c_str());
            pending_.clear();
            skipping_ = true;
        }
        // The unfinished tail waits in pending_ for the next read: "late 5" followed by "00\n"
        // runs as "late 500".
        if (!nl) break;
        // quit is only ever set to true here, so the caller must start it as false. Lines after
        // "quit" in the same chunk still run.
        if (!skipping_ && !control(pending_, eps, events, churn)) quit = true;
        pending_.clear();
        skipping_ = false;
        p = nl + 1;
    }
    return true;
}

std::string switches_text(const switches& sw) {
    char text[96];
    std::snprintf(text, sizeof text, "silent=%d late_ms=%d mismatch=%d foreign=%d empty=%d tags=%s junk=", sw.silent,
                  sw.late_ms, sw.mismatch, sw.foreign, sw.empty, sw.tags_zero ? "zero" : "echo");
    return std::string(text).append(junk_fields_text(sw.junk)).append(" jitter_ms=").append(std::to_string(sw.jitter_ms));
}

bool control(const std::string& line, std::vector<endpoint>& eps, event_log& events, churn_timer& churn) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word;
    size_t first = 0, last = eps.size();
    if (!word.empty() && word[0] == '@') {
        int n = 0;
        if (!to_int(word.c_str() + 1, n) || n < 1 || static_cast<size_t>(n) > eps.size()) {
            std::printf("ctl unknown: %s\n", printable(line).c_str());
            return true;
        }
        // The range is half open and counts from 0: "@3" gives first 2 and last 3.
        first = static_cast<size_t>(n) - 1;
        last = first + 1;
        in >> word;
    }
    if (word == "churn") {
        double rate = 0;
        in >> arg;
        if (!to_rate(arg.c_str(), rate)) {
            std::printf("ctl unknown: %s\n", printable(line).c_str());
            return true;
        }
        // One generator serves the whole program, so an "@N" before churn must be valid but does
        // not narrow it.
        churn.set_rate(rate, now_ms(), events);
        std::printf("ctl churn=%g\n", rate);
        return true;
    }
    // An event of a fleet's script or scenario, logged with that source instead of ctl.
    const char* source = "ctl";
    if (word == "script" || word == "scenario") {
        source = word == "script" ? "script" : "scenario";
        in >> word;
        if (word != "onu" && word != "pon" && word != "card") {
            std::printf("ctl unknown: %s\n", printable(line).c_str());
            return true;
        }
    }
    if (word == "onu" || word == "pon" || word == "card") {
        std::string rest;
        std::getline(in, rest);
        events.apply_line(word + rest, eps, first, last, source);
        return true;
    }
    in >> arg;
    // Anything but "on" or "1" counts as off, even no argument: "silent" alone switches silence
    // off.
    const bool on = arg == "on" || arg == "1";
    int n = 0;
    const bool number = to_int(arg.c_str(), n);
    unsigned junk = 0;
    bool tags_zero = false;
    if (word == "quit") return false;
    // Word and argument are checked before the loop, so a refused line leaves the switches of the
    // whole range as they were.
    if (!(word == "silent" || word == "foreign" || word == "empty" ||
          ((word == "late" || word == "mismatch" || word == "jitter") && number) ||
          (word == "junk" && parse_junk_fields(arg, junk)) || (word == "tags" && parse_tags(arg, tags_zero)))) {
        std::printf("ctl unknown: %s\n", printable(line).c_str());
        return true;
    }
    for (size_t i = first; i < last; ++i) {
        switches& sw = eps[i].sw;
        if (word == "silent") sw.silent = on;
        else if (word == "foreign") sw.foreign = on;
        else if (word == "empty") sw.empty = on;
        else if (word == "late") sw.late_ms = n;
        else if (word == "jitter") sw.jitter_ms = n;
        else if (word == "junk") sw.junk = junk;
        else if (word == "tags") sw.tags_zero = tags_zero;
        else sw.mismatch = n;
    }
    // The first appliance of the range speaks for all of it: switches set earlier on others with
    // "@N" may differ from those shown. eps must hold at least one endpoint.
    const switches& sw = eps[first].sw;
    // Built by appending: GCC 12 at -O3 sees a false overlap in a literal plus a temporary.
    std::string who;
    if (last - first == 1 && eps.size() > 1) who.append("@").append(std::to_string(first + 1)).append(" ");
    std::printf("ctl %s%s\n", who.c_str(), switches_text(sw).c_str());
    return true;
}

}  // namespace vold
