/*
 * Keeps a picture of each agent from its decoded frames and turns it into text: a screen with
 * slots and ONUs, a one-line-per-agent fleet list, or statistics lines. A connection has to be
 * opened before its frames count; its first good frame ties it to the Agent with that MAC, which
 * outlives the connection and is taken up again when the device returns. conns_ holds pointers to
 * records that belong to the caller or to own_. Changes set dirty_; the render functions only
 * read.
 */
#include "sim/console/view.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

namespace console {

namespace {

// A time ahead of now, as after a clock step, shows as 0s. Units change late to keep detail, and
// divisions round down: 119 s is "119s ago", 120 s "2m ago", 7199 s "119m ago" and 7200 s "2h
// ago".
std::string age_text(WallTime then, WallTime now) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (s < 0) s = 0;
    if (s < 120) return std::to_string(s) + "s ago";
    if (s < 7200) return std::to_string(s / 60) + "m ago";
    return std::to_string(s / 3600) + "h ago";
}

// "3s", "4m", "2h": an age where room is short.
std::string short_age(WallTime then, WallTime now) {
    // Relies on age_text putting its first space before "ago": "4m ago" is cut to "4m".
    std::string t = age_text(then, now);
    return t.substr(0, t.find(' '));
}

// std::to_chars does not depend on the locale, so the decimal mark is always a point. If the value
// did not fit, nothing would be appended.
void append_fixed3(std::string& out, double v) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 3);
    out.append(b, r.ec == std::errc{} ? r.ptr : b);
}

// "A00F": a report type as the lines name it.
void append_type(std::string& out, uint16_t type) {
    // Takes the four hex digits from the highest down: for 0xA00F the shifts 12, 8, 4 and 0 give
    // A, 0, 0 and F.
    for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(type >> shift) & 0xF];
}

// Never cuts: a text longer than its column pushes the rest of the line to the right.
std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Entries after a label, as many to a line as fit in kWidth, further lines indented under the first.
void append_wrapped(std::string& out, const std::string& label, const std::vector<std::string>& entries) {
    constexpr size_t kWidth = 80;
    std::string line = label;
    bool first = true;
    for (const std::string& e : entries) {
        // The 2 is the gap between entries: after 70 characters an entry of 8 still fits (70 + 2 +
        // 8 = 80), one of 9 starts a new line. The first entry of a line is put there however long
        // it is, so no line is left with the label alone.
        if (!first && line.size() + 2 + e.size() > kWidth) {
            out += line + "\n";
            line = std::string(label.size(), ' ');
            first = true;
        }
        line += (first ? "" : "  ") + e;
        first = false;
    }
    out += line + "\n";
}

}  // namespace

// Local time. The milliseconds are taken from the time point itself, since time_t holds whole
// seconds.
std::string clock_text(WallTime t, bool millis) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (millis)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Wipes the record for reuse and stores its address, so the caller must keep it in place until
// closed().
void LiveView::opened(Connection& record, unsigned conn, const std::string& peer, WallTime t) {
    record = Connection{};
    record.id = conn;
    record.peer = peer;
    record.since = t;
    conns_[conn] = &record;
    dirty_ = true;
}

// For callers without a record of their own: it lives in own_ until closed() erases it.
void LiveView::opened(unsigned conn, const std::string& peer, WallTime t) { opened(own_[conn], conn, peer, t); }

// The agent is looked up first, because that goes through the conns_ entry erased below. Its
// picture stays, and `since` now holds the time of the disconnection, which render_agent prints as
// such.
void LiveView::closed(unsigned conn, const std::string& how, WallTime t) {
    if (Agent* a = agent_of(conn)) {
        a->conn = 0;
        a->since = t;
        a->gone_how = how;
    }
    conns_.erase(conn);
    own_.erase(conn);
    dirty_ = true;
}

// Null until the connection's first good frame has named its agent.
LiveView::Agent* LiveView::agent_of(unsigned conn) {
    auto c = conns_.find(conn);
    return c == conns_.end() || !c->second->known ? nullptr : c->second->agent;
}

bool LiveView::device_mac(unsigned conn, Mac& out) const {
    auto c = conns_.find(conn);
    if (c == conns_.end() || !c->second->known) return false;
    out = c->second->mac;
    return true;
}

void LiveView::frame(unsigned conn, const Decoded& d, WallTime t) {
    auto c = conns_.find(conn);
    if (c != conns_.end()) frame(*c->second, d, t);
}

void LiveView::prefetch(const Connection& c) {
    if (!c.agent) return;
    // The frame count and the report slots up to 0xA009's.
    const char* from = reinterpret_cast<const char*>(c.agent);
    const char* to = reinterpret_cast<const char*>(&c.agent->reports.slot[10]);
    for (const char* line = from; line < to; line += 64) __builtin_prefetch(line);
}

// A frame with a bad CRC never names or changes an agent; it is counted as bad for the agent
// already known, or else on the connection. A good one first settles whose it is, then updates
// that agent's counts and picture.
void LiveView::frame(Connection& c, const Decoded& d, WallTime t) {
    dirty_ = true;
    if (!d.crc_ok) {
        if (c.known) ++c.agent->reports[d.head].bad;
        else ++c.bad;
        return;
    }
    // Also taken when a connection starts to report another MAC: the former agent is then marked
    // as without a connection.
    if (!c.known || c.mac != d.mac) {
        // The connection's first good frame names its agent; an agent seen before keeps its picture.
        if (c.known) c.agent->conn = 0;
        c.known = true;
        c.mac = d.mac;
        Agent& a = agents_[d.mac];
        c.agent = &a;
        a.conn = c.id;
        ++a.connections;
        a.peer = c.peer;
        a.since = c.since;
        a.gone_how.clear();
    }
    Agent& a = *c.agent;
    Report& r = a.reports[d.head];
    ++r.count;
    ++a.frames;
    r.last = t;
    if (const auto* s = std::get_if<SlotInfo>(&d.body)) {
        a.slots = *s;
        a.has_slots = true;
        // An A001 opens a new cycle. ONU entries are stamped with the cycle in which they were
        // last reported, and that is how those that stopped coming show as stale; they are not
        // removed.
        ++a.cycle;
    } else if (const auto* b = std::get_if<BaseInfo>(&d.body)) {
        a.base = *b;
        a.has_base = true;
    } else if (fleet_) {
        // A fleet's list shows no ONUs: keeping thousands per agent would cost every frame.
    } else if (const auto* o = std::get_if<OnuInfo>(&d.body)) {
        Onu& onu = a.onus[{o->slot, o->pon, o->mac}];
        // An A002 carries all the fields, so the entry is replaced whole.
        onu = {o->onu_no, o->code, o->state, o->name, t, a.cycle};
    } else if (const auto* st = std::get_if<OnuStatus>(&d.body)) {
        // An A006 has no code, so the fields are set one by one and the code of the last A002 is
        // kept.
        Onu& onu = a.onus[{st->slot, st->pon, st->mac}];
        onu.onu_no = st->onu_no;
        onu.state = st->state;
        onu.name = st->name;
        onu.seen = t;
        onu.cycle = a.cycle;
    }
}

void LiveView::sent(unsigned conn) {
    // A command counts once the connection has an agent; before that nothing is recorded and no
    // redraw is asked for.
    if (Agent* a = agent_of(conn)) ++a->sent, dirty_ = true;
}

void LiveView::returned(unsigned conn, bool unchanged) {
    if (Agent* a = agent_of(conn)) ++(unchanged ? a->returned : a->changed), dirty_ = true;
}

void LiveView::not_returned(unsigned conn) {
    if (Agent* a = agent_of(conn)) ++a->lost, dirty_ = true;
}

// `onu_lines` is the number of ONU rows still free on the whole screen; the rows printed here are
// taken off it, and the next agent gets the rest.
void LiveView::render_agent(std::string& out, const Mac& mac, const Agent& a, WallTime now, size_t& onu_lines) const {
    out += "Agent " + mac_text(mac) + "   ";
    if (a.conn)
        out += "connection #" + std::to_string(a.conn) + " from " + a.peer + " since " + clock_text(a.since, false);
    else
        out += "DISCONNECTED (" + a.gone_how + ") at " + clock_text(a.since, false);
    out += '\n';
    const std::string device_type =
        a.has_slots ? "device type " + std::to_string(a.slots.device_type) + " (" + product_name(a.slots.device_type) + ")" : "";
    if (a.has_base) {
        const BaseInfo& b = a.base;
        out += "  Model     " + quoted(b.model) + (a.has_slots ? "   " + device_type : "") + "  extra " +
               std::to_string(b.extra) + "\n";
        out += "  Versions  app " + quoted(b.app_version) + "  hw " + quoted(b.hw_version) + "  serial " + quoted(b.serial) +
               "  date " + quoted(b.date) + "\n";
        out += "  Name      " + quoted(b.name) + "   description " + quoted(b.description) + "   location " +
               quoted(b.location) + "\n";
        out += "  Addresses ip " + quoted(b.ip) + "  gw " + quoted(b.gw) + "  nm " + quoted(b.nm) + "  VLAN " +
               std::to_string(b.vlan) + "\n";
    } else {
        out += "  Identity  no olt_base_info (A003) yet" + (a.has_slots ? "   " + device_type : "") + "\n";
    }

    // One row per slot: the slot block of the latest A001, then per PON the ONUs of the latest
    // report cycle with how many of them are in state 1; stale ONUs only as a count.
    struct Row {
        // Stays null for a slot known from ONU reports alone, whose row then shows dashes. It
        // points into the agent, which outlives the rows.
        const SlotBlock* block = nullptr;
        // By PON number: how many ONUs there are, and how many of them are in state 1.
        std::map<uint8_t, std::pair<unsigned, unsigned>> pons;
        unsigned stale = 0;
    };
    std::map<uint8_t, Row> rows;
    // The number of slot blocks that mean something depends on the device type: 8 for type 1, one
    // for types 2 to 6, and none for an unknown type, whose slots then appear only through their
    // ONUs.
    const size_t blocks = !a.has_slots ? 0
                          : a.slots.device_type == 1 ? 8
                          : (a.slots.device_type >= 2 && a.slots.device_type <= 6) ? 1 : 0;
    for (size_t n = 0; n < blocks; ++n) rows[static_cast<uint8_t>(n + 1)].block = &a.slots.slots[n];
    for (const auto& [key, onu] : a.onus) {
        Row& r = rows[std::get<0>(key)];
        if (a.stale(onu)) {
            ++r.stale;
            continue;
        }
        auto& count = r.pons[std::get<1>(key)];
        ++count.first;
        count.second += onu.state == 1;
    }
    if (!a.has_slots) out += "  Slots     no olt_slot_info (A001) yet\n";
    if (!rows.empty()) out += "  Slot  status  code    PONs  ONUs per PON: count (of them in state 1)\n";
    for (const auto& [slot, r] : rows) {
        char head[64];
        if (r.block) {
            std::string pons = std::to_string(r.block->pon_count);
            // The report carries the PON count twice; when the two disagree both are shown, as in
            // "8/4".
            if (r.block->pon_count_again != r.block->pon_count) pons.append("/").append(std::to_string(r.block->pon_count_again));
            std::snprintf(head, sizeof head, "  %-4u  %-6u  %-6s  %-4s  ", slot, r.block->status,
                          quoted(r.block->code).c_str(), pons.c_str());
        } else {
            std::snprintf(head, sizeof head, "  %-4u  %-6s  %-6s  %-4s  ", slot, "-", "-", "-");
        }
        std::vector<std::string> entries;
        for (const auto& [pon, count] : r.pons)
            entries.push_back(std::to_string(pon) + ": " + std::to_string(count.first) + " (" + std::to_string(count.second) + ")");
        if (r.stale) entries.push_back(std::to_string(r.stale) + " stale");
        if (entries.empty()) entries.push_back("-");
        append_wrapped(out, head, entries);
    }

    std::vector<std::string> reports;
    for (const Report& r : a.reports) {
        // Type 0 marks an entry that no report has used.
        if (!r.type) continue;
        char e[64];
        std::snprintf(e, sizeof e, "%04X %u", r.type, r.count);
        std::string entry = e;
        // The time of the last report is set by good frames, so an age appears only when there was
        // one: "A003 12 (3s, 1 bad)", but "A003 0 (1 bad)" when none was good.
        if (r.count) entry += " (" + short_age(r.last, now) + (r.bad ? ", " + std::to_string(r.bad) + " bad)" : ")");
        else entry += " (" + std::to_string(r.bad) + " bad)";
        reports.push_back(entry);
    }
    if (reports.empty()) reports.push_back("none yet");
    append_wrapped(out, "  Reports   ", reports);
    if (a.sent)
        out += "  Commands  " + std::to_string(a.sent) + " sent, " + std::to_string(a.returned) + " returned unchanged, " +
               std::to_string(a.changed) + " changed, " + std::to_string(a.lost) + " not returned\n";
    else
        out += "  Commands  none sent\n";

    // The ONU list comes last, so that a short screen cuts it and nothing else.
    if (a.onus.empty() || onu_lines == 0) return;
    out += "  ONU list  state 1 online, 0 offline/dying/rejected; stale: not in last cycle\n";
    // 80 columns with a MAC text for a name (an RY6200's ONUs) and the longest age and state.
    out += "    slot/PON no   MAC                code   state   seen     name\n";
    size_t shown = 0;
    for (const auto& [key, onu] : a.onus) {
        if (shown == onu_lines) break;
        char line[80];
        std::snprintf(line, sizeof line, "    %u/%-6u %-4u %s  ", std::get<0>(key), std::get<1>(key), onu.onu_no,
                      mac_text(std::get<2>(key)).c_str());
        // Each width leaves a space after the longest usual text: "1 stale" takes 7 of 8 and "119m
        // ago" 8 of 9. The name comes last and outside the fixed buffer, so its length disturbs no
        // column.
        out += line + pad(quoted(onu.code), 7) + pad(std::to_string(onu.state) + (a.stale(onu) ? " stale" : ""), 8) +
               pad(age_text(onu.seen, now), 9) + quoted(onu.name) + "\n";
        ++shown;
    }
    if (shown < a.onus.size()) out += "    ... " + std::to_string(a.onus.size() - shown) + " more ONUs\n";
    // The heads and the "more" line are not taken off; fitted() reserves room for them.
    onu_lines -= shown;
}

void LiveView::stats_lines(std::string& out) const {
    for (const auto& [mac, a] : agents_) {
        // The agent's last sign of life is the newest good frame over all its report types; bad
        // ones leave no time.
        const Report* latest = nullptr;
        for (const Report& r : a.reports)
            if (r.count && (!latest || r.last > latest->last)) latest = &r;
        out += "agent ";
        append_mac_text(out, mac);
        out += " conns=";
        append_number(out, a.connections);
        out += " open=";
        out += a.conn != 0 ? '1' : '0';
        out += " conn=";
        append_number(out, a.conn);
        out += " last=";
        append_fixed3(out, latest ? std::chrono::duration<double>(latest->last.time_since_epoch()).count() : 0);
        for (const Report& r : a.reports) {
            // A type that came only with bad CRCs is listed too, with a count of 0.
            if (!r.type) continue;
            out += ' ';
            append_type(out, r.type);
            out += '=';
            append_number(out, r.count);
        }
        // The identity fields are left out until an A003 has come, so a reader of these lines must
        // not expect them on each one.
        if (a.has_base) {
            out += " name=";
            append_quoted(out, a.base.name);
            out += " serial=";
            append_quoted(out, a.base.serial);
            out += " ip=";
            append_quoted(out, a.base.ip);
        }
        out += '\n';
    }
}

// One line per agent, those without a link first: a fleet is read as a list, not as pictures.
void LiveView::render_fleet(std::string& out, WallTime now, size_t lines) const {
    unsigned connected = 0, reporting = 0;
    for (const auto& [mac, a] : agents_) {
        connected += a.conn != 0;
        for (const Report& r : a.reports)
            if (r.count && now - r.last < std::chrono::seconds(60)) {
                ++reporting;
                break;
            }
    }
    out += std::to_string(agents_.size()) + " agents, " + std::to_string(connected) + " connected, " +
           std::to_string(reporting) + " reported in the last minute\n";
    out += "MAC                product  name              conn    links  frames    last\n";
    std::vector<std::pair<const Mac*, const Agent*>> order;
    for (const auto& [mac, a] : agents_) order.emplace_back(&mac, &a);
    // The greater-than puts true first, so agents without a connection lead. The sort is stable
    // and keeps the agents_ order within both groups.
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return (x.second->conn == 0) > (y.second->conn == 0);
    });
    size_t shown = 0;
    for (const auto& [mac, a] : order) {
        if (shown == lines) break;
        // The zero time stands for "no good report" and prints as "-".
        WallTime last{};
        for (const Report& r : a->reports)
            if (r.count && r.last > last) last = r.last;
        char line[160];
        const std::string product = a->has_slots ? product_name(a->slots.device_type) : "?";
        // Cut to the column's 16 characters, so that a long name does not shift the columns after
        // it.
        const std::string name = a->has_base ? a->base.name.substr(0, 16) : "";
        std::string conn = "down";
        if (a->conn) conn = std::string(1, '#').append(std::to_string(a->conn));
        std::snprintf(line, sizeof line, "%s  %-7s  %-16s  %-6s  %-5u  %-8llu  %s\n", mac_text(*mac).c_str(),
                      product.c_str(), name.c_str(), conn.c_str(), a->connections,
                      static_cast<unsigned long long>(a->frames), last == WallTime{} ? "-" : age_text(last, now).c_str());
        out += line;
        ++shown;
    }
    if (shown < order.size()) out += "... " + std::to_string(order.size() - shown) + " more agents\n";
}

// In fleet mode `onu_lines` limits the agent rows instead. Otherwise it is this function's own
// copy, which render_agent lowers from agent to agent.
std::string LiveView::render(WallTime now, const std::string& title, size_t onu_lines) const {
    std::string out = title + "   " + clock_text(now, false) + "\n";
    if (fleet_) {
        render_fleet(out, now, onu_lines);
        return out;
    }
    for (const auto& [id, record] : conns_) {
        const Connection& c = *record;
        // Once a connection has named its agent it is shown in that agent's picture, so only the
        // others are listed here.
        if (c.known) continue;
        out += "Connection #" + std::to_string(id) + " from " + c.peer + " since " + clock_text(c.since, false) +
               ": no good frame yet";
        if (c.bad) out += " (" + std::to_string(c.bad) + " with a bad CRC)";
        out += '\n';
    }
    if (agents_.empty() && conns_.empty()) out += "waiting for agents...\n";
    for (const auto& [mac, a] : agents_) render_agent(out, mac, a, now, onu_lines);
    return out;
}

// Renders twice: first without the ONU list, to learn how many lines the rest takes, then with
// what is left of the screen.
std::string LiveView::fitted(WallTime now, const std::string& title, size_t cols, size_t rows) const {
    auto line_count = [](const std::string& t) { return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')); };
    // The list's own lines: its legend, its column heads and its "more" line.
    const std::string without = render(now, title, 0);
    // With 24 rows and 14 lines without the list, fixed is 17 and 7 ONUs fit: 14 + 2 lines of
    // heads + 7 + 1 "more" line = 24.
    const size_t fixed = line_count(without) + 3;
    std::string text = render(now, title, rows > fixed ? rows - fixed : 0);
    size_t onus = 0;
    for (const auto& [mac, a] : agents_) onus += a.onus.size();
    // When the list has no room but at least one line is free, that line says how many ONUs there
    // are.
    if (rows <= fixed && onus && line_count(without) < rows)
        text = without + "  ONU list  " + std::to_string(onus) + " ONUs, no room here (view prints them)\n";
    std::string out;
    size_t shown = 0;
    // The final cut, which holds whatever was rendered: several agents with a list each need more
    // head lines than the 3 reserved. Long lines are cut to `cols`, and a last line without a
    // newline gets one.
    for (size_t at = 0; at < text.size() && shown < rows; ++shown) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out += text.substr(at, std::min(nl - at, cols)) + "\n";
        at = nl + 1;
    }
    return out;
}

}  // namespace console
