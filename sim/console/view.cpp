#include "sim/console/view.h"

#include <cstdio>
#include <ctime>

namespace console {

namespace {

std::string age_text(WallTime then, WallTime now) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (s < 0) s = 0;
    if (s < 120) return std::to_string(s) + "s ago";
    if (s < 7200) return std::to_string(s / 60) + "m ago";
    return std::to_string(s / 3600) + "h ago";
}

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

const char* type_label(uint16_t type) {
    const UplinkType* t = find_uplink(type);
    return t ? t->name : "?";
}

}  // namespace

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

void LiveView::opened(unsigned conn, const std::string& peer, WallTime t) {
    conns_[conn] = {peer, t, false, {}, 0};
    dirty_ = true;
}

void LiveView::closed(unsigned conn, const std::string& how, WallTime t) {
    if (Agent* a = agent_of(conn)) {
        a->conn = 0;
        a->since = t;
        a->gone_how = how;
    }
    conns_.erase(conn);
    dirty_ = true;
}

LiveView::Agent* LiveView::agent_of(unsigned conn) {
    auto c = conns_.find(conn);
    if (c == conns_.end() || !c->second.known) return nullptr;
    auto a = agents_.find(c->second.mac);
    return a == agents_.end() ? nullptr : &a->second;
}

bool LiveView::device_mac(unsigned conn, Mac& out) const {
    auto c = conns_.find(conn);
    if (c == conns_.end() || !c->second.known) return false;
    out = c->second.mac;
    return true;
}

void LiveView::frame(unsigned conn, const Decoded& d, WallTime t) {
    dirty_ = true;
    auto c = conns_.find(conn);
    if (c == conns_.end()) return;
    if (!d.crc_ok) {
        if (Agent* a = agent_of(conn)) ++a->reports[d.head].bad;
        else ++c->second.bad;
        return;
    }
    if (!c->second.known || c->second.mac != d.mac) {
        // The connection's first good frame names its agent; an agent seen before keeps its picture.
        if (Agent* old = agent_of(conn)) old->conn = 0;
        c->second.known = true;
        c->second.mac = d.mac;
        Agent& a = agents_[d.mac];
        a.conn = conn;
        a.peer = c->second.peer;
        a.since = c->second.since;
        a.gone_how.clear();
    }
    Agent& a = agents_[d.mac];
    Report& r = a.reports[d.head];
    ++r.count;
    r.last = t;
    if (const auto* s = std::get_if<SlotInfo>(&d.body)) {
        a.slots = *s;
        a.has_slots = true;
    } else if (const auto* b = std::get_if<BaseInfo>(&d.body)) {
        a.base = *b;
        a.has_base = true;
    } else if (const auto* o = std::get_if<OnuInfo>(&d.body)) {
        Onu& onu = a.onus[{o->slot, o->pon, o->mac}];
        onu = {o->onu_no, o->code, o->state, o->name, t};
    } else if (const auto* st = std::get_if<OnuStatus>(&d.body)) {
        Onu& onu = a.onus[{st->slot, st->pon, st->mac}];
        onu.onu_no = st->onu_no;
        onu.state = st->state;
        onu.name = st->name;
        onu.seen = t;
    }
}

void LiveView::sent(unsigned conn) {
    if (Agent* a = agent_of(conn)) ++a->sent, dirty_ = true;
}

void LiveView::returned(unsigned conn, bool unchanged) {
    if (Agent* a = agent_of(conn)) ++(unchanged ? a->returned : a->changed), dirty_ = true;
}

void LiveView::not_returned(unsigned conn) {
    if (Agent* a = agent_of(conn)) ++a->lost, dirty_ = true;
}

void LiveView::render_agent(std::string& out, const Mac& mac, const Agent& a, WallTime now, size_t& onu_lines) const {
    out += "Agent " + mac_text(mac) + "   ";
    if (a.conn)
        out += "connection #" + std::to_string(a.conn) + " from " + a.peer + " since " + clock_text(a.since, false);
    else
        out += "DISCONNECTED (" + a.gone_how + ") at " + clock_text(a.since, false);
    out += '\n';
    if (a.has_base) {
        const BaseInfo& b = a.base;
        out += "  Model        " + quoted(b.model);
        if (a.has_slots)
            out += "   device type " + std::to_string(a.slots.device_type) + " (" + product_name(a.slots.device_type) + ")";
        out += "\n  Versions     app " + quoted(b.app_version) + "  hw " + quoted(b.hw_version) + "  serial " +
               quoted(b.serial) + "  date " + quoted(b.date) + "\n";
        out += "  Name         " + quoted(b.name) + "\n";
        out += "  Description  " + quoted(b.description) + "\n";
        out += "  Location     " + quoted(b.location) + "\n";
        out += "  Addresses    ip " + quoted(b.ip) + "  gateway " + quoted(b.gw) + "  netmask " + quoted(b.nm) +
               "  VLAN " + std::to_string(b.vlan) + "  extra " + std::to_string(b.extra) + "\n";
    } else {
        out += "  Identity     no olt_base_info (A003) yet\n";
    }
    if (a.has_slots) {
        if (!a.has_base)
            out += "  Device type  " + std::to_string(a.slots.device_type) + " (" + product_name(a.slots.device_type) + ")\n";
        size_t blocks = a.slots.device_type == 1 ? 8 : (a.slots.device_type >= 2 && a.slots.device_type <= 6) ? 1 : 0;
        out += "  Slots        slot  status  code    PONs\n";
        for (size_t n = 0; n < blocks; ++n) {
            const SlotBlock& s = a.slots.slots[n];
            char line[96];
            std::snprintf(line, sizeof line, "               %-4zu  %-6u  %-6s  %u", n + 1, s.status,
                          quoted(s.code).c_str(), s.pon_count);
            out += line;
            if (s.pon_count_again != s.pon_count) out += " (again " + std::to_string(s.pon_count_again) + ")";
            out += '\n';
        }
    } else {
        out += "  Slots        no olt_slot_info (A001) yet\n";
    }

    // Per slot, each PON's ONU count with how many report state 1.
    std::map<uint8_t, std::map<uint8_t, std::pair<unsigned, unsigned>>> pons;
    for (const auto& [key, onu] : a.onus) {
        auto& count = pons[std::get<0>(key)][std::get<1>(key)];
        ++count.first;
        count.second += onu.state == 1;
    }
    if (!pons.empty()) out += "  ONUs         per PON: ONUs (of them in state 1)\n";
    for (const auto& [slot, per_pon] : pons) {
        out += "               slot " + std::to_string(slot) + " ";
        for (const auto& [pon, count] : per_pon)
            out += "  " + std::to_string(pon) + ": " + std::to_string(count.first) + " (" + std::to_string(count.second) + ")";
        out += '\n';
    }

    if (!a.reports.empty()) {
        out += "  Reports      type  name               count  bad  last\n";
        for (const auto& [type, r] : a.reports) {
            char line[128];
            std::snprintf(line, sizeof line, "               %04X  %-17s  %-5u  %-3u  %s\n", type, type_label(type),
                          r.count, r.bad, r.count ? (clock_text(r.last, false) + " (" + age_text(r.last, now) + ")").c_str() : "-");
            out += line;
        }
    }
    if (a.sent)
        out += "  Commands     " + std::to_string(a.sent) + " sent, " + std::to_string(a.returned) + " returned unchanged, " +
               std::to_string(a.changed) + " changed, " + std::to_string(a.lost) + " not returned\n";

    // The ONU list comes last, so that a short screen cuts it and nothing else.
    if (a.onus.empty() || onu_lines == 0) return;
    out += "  ONU list     slot/PON  no   MAC                code    state  name                                 seen\n";
    size_t shown = 0;
    for (const auto& [key, onu] : a.onus) {
        if (shown == onu_lines) break;
        char line[80];
        std::snprintf(line, sizeof line, "               %u/%-7u %-4u %s  ", std::get<0>(key), std::get<1>(key),
                      onu.onu_no, mac_text(std::get<2>(key)).c_str());
        out += line + pad(quoted(onu.code), 8) + pad(std::to_string(onu.state), 7) + pad(quoted(onu.name), 37) +
               age_text(onu.seen, now) + "\n";
        ++shown;
    }
    if (shown < a.onus.size())
        out += "               ... " + std::to_string(a.onus.size() - shown) +
               " more ONUs (the view command prints them all)\n";
    onu_lines -= shown;
}

std::string LiveView::render(WallTime now, const std::string& title, size_t onu_lines) const {
    std::string out = title + "   " + clock_text(now, false) + "\n";
    for (const auto& [id, c] : conns_) {
        if (c.known) continue;
        out += "Connection #" + std::to_string(id) + " from " + c.peer + " since " + clock_text(c.since, false) +
               ": no good frame yet";
        if (c.bad) out += " (" + std::to_string(c.bad) + " with a bad CRC)";
        out += '\n';
    }
    if (agents_.empty() && conns_.empty()) out += "waiting for agents...\n";
    for (const auto& [mac, a] : agents_) {
        out += '\n';
        render_agent(out, mac, a, now, onu_lines);
    }
    return out;
}

}  // namespace console
