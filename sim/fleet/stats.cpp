// The console's statistics file and the kernel's connection table, read into figures.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "sim/fleet/fleet.h"

namespace fleet {
namespace {

// The rest of a line as key=value pairs; a value may be "double-quoted" with \" and \\ inside.
std::vector<std::pair<std::string, std::string>> key_values(std::istream& in) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const size_t eq = rest.find('=', i);
        // Trailing text without an equals sign is dropped; the pairs found so far are kept.
        if (eq == std::string::npos) break;
        std::string key = rest.substr(i, eq - i), value;
        i = eq + 1;
        if (i < rest.size() && rest[i] == '"') {
            for (++i; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            // Steps over the closing quote. If the quote was never closed, `i` ends beyond the
            // text and the outer loop stops.
            ++i;
        } else {
            const size_t end = rest.find(' ', i);
            value = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? rest.size() : end;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace

// Fills a local copy and hands it over only when the text is complete, so `out` is untouched on
// failure. Each line is a key followed by one number or by pairs; unknown keys are skipped, which
// lets the file gain new lines.
bool parse_server_stats(const std::string& text, ServerStats& out) {
    ServerStats s;
    std::istringstream in(text);
    std::string line;
    bool seen_end = false;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        if (key == "accepted") f >> s.accepted;
        else if (key == "open") f >> s.open;
        else if (key == "frames_rx") f >> s.frames_rx;
        else if (key == "frames_tx") f >> s.frames_tx;
        else if (key == "rtt") {
            for (const auto& [k, v] : key_values(f)) {
                if (k == "count") s.rtt_count = static_cast<unsigned>(std::atol(v.c_str()));
                else if (k == "p50_ms") s.rtt_p50_ms = std::atof(v.c_str());
                else if (k == "p99_ms") s.rtt_p99_ms = std::atof(v.c_str());
            }
        } else if (key == "agent") {
            std::string mac;
            f >> mac;
            // The lookup creates the entry when needed. The lines agent, verify_agent and
            // events_agent all fill the same entry, so their order does not matter.
            AgentStats& a = s.agents[mac];
            // A key of four characters starting with A, such as A001, is a frame counter kept
            // under its own name; write_table looks the counters up by it.
            for (const auto& [k, v] : key_values(f)) {
                if (k == "conns") a.conns = static_cast<unsigned>(std::atol(v.c_str()));
                else if (k == "open") a.open = v == "1";
                else if (k == "conn") a.conn = std::atoi(v.c_str());
                else if (k == "last") a.last = std::atof(v.c_str());
                else if (k == "name") a.name = v;
                else if (k == "serial") a.serial = v;
                else if (k == "ip") a.ip = v;
                else if (k.size() == 4 && k[0] == 'A') a.frames[k] = std::strtoull(v.c_str(), nullptr, 10);
            }
        } else if (key == "verify") {
            // The mere presence of the line turns on the "wrong frames" figures of the summaries,
            // even when both counts are 0.
            s.verified = true;
            for (const auto& [k, v] : key_values(f)) {
                if (k == "checked") s.checked = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "wrong") s.wrong = std::strtoull(v.c_str(), nullptr, 10);
            }
        } else if (key == "verify_agent") {
            std::string mac;
            f >> mac;
            AgentStats& a = s.agents[mac];
            for (const auto& [k, v] : key_values(f)) {
                if (k == "checked") a.checked = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "wrong") a.wrong = std::strtoull(v.c_str(), nullptr, 10);
            }
        } else if (key == "events" || key == "events_agent") {
            // This word is the event kind on an "events" line but the agent's key on an
            // "events_agent" line. The first are appended in file order, which matters because
            // summary takes the last one as the total of all kinds.
            std::string what;
            f >> what;
            EventFigures e;
            e.kind = what;
            for (const auto& [k, v] : key_values(f)) {
                if (k == "count") e.count = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "shown") e.shown = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "not_visible") e.not_visible = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "never_shown") e.never = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "pending") e.pending = std::strtoull(v.c_str(), nullptr, 10);
                else if (k == "p50_s") e.p50 = std::atof(v.c_str());
                else if (k == "p95_s") e.p95 = std::atof(v.c_str());
                else if (k == "max_s") e.max = std::atof(v.c_str());
            }
            if (key == "events") s.events.push_back(e);
            else s.agents[what].events = e;
        } else if (key == "end") {
            seen_end = true;
        }
    }
    s.valid = seen_end;  // a file caught half-written is ignored
    if (s.valid) out = std::move(s);
    return s.valid;
}

uint64_t reconnects(const ServerStats& s) {
    // The first connection of an agent is no reconnect, and an agent without any adds 0.
    // Connection counts of 1, 3 and 0 give 2 in all.
    uint64_t n = 0;
    for (const auto& [mac, a] : s.agents) n += a.conns > 1 ? a.conns - 1 : 0;
    return n;
}

namespace {

// Calls `link` with the inode of each established connection to ADDRESS:PORT.
template <typename F>
void each_link(const std::string& proc_net_tcp, const std::string& address, unsigned port, F link) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return;
    // /proc/net/tcp prints the address as the host-order view of the network-order word.
    char want[16];
    std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
    std::istringstream in(proc_net_tcp);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(f >> slot >> local >> remote >> state)) continue;
        if (remote != want || state != "01") continue;
        f >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        link(inode);
    }
}

}  // namespace

unsigned count_connections(const std::string& proc_net_tcp, const std::string& address, unsigned port) {
    unsigned n = 0;
    each_link(proc_net_tcp, address, port, [&](unsigned long) { ++n; });
    return n;
}

std::set<unsigned long> established_inodes(const std::string& proc_net_tcp, const std::string& address, unsigned port) {
    std::set<unsigned long> out;
    each_link(proc_net_tcp, address, port, [&](unsigned long inode) { out.insert(inode); });
    return out;
}

}  // namespace fleet
