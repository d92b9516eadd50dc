/*
 * Runs tshark as a shell command with the Lua dissector loaded and turns its PDML text into
 * packets, frames and fields. The test gate uses the path search and a trial run to tell a missing
 * program from a dissector that does not load. A dissection then goes through one command runner
 * and a line-by-line scan, which relies on tshark putting each element on its own line.
 */
#include "tests/wire/tshark_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace wire_test {

namespace {

const std::string kDissector = std::string(APPLIANCE_SOURCE_DIR) + "/tools/wireshark/olt_cloud_link.lua";

// Standard error is merged into out, so a script error can be shown to the tester. Returns -1 when
// the shell cannot be started or the command did not exit normally.
int run(const std::string& command, std::string& out) {
    out.clear();
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string attribute(const std::string& line, const char* key) {
    // The leading space and the closing =" make the match exact: name does not hit showname, nor
    // show the start of showname.
    const std::string k = std::string(" ") + key + "=\"";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    const size_t end = line.find('"', at);
    std::string raw = line.substr(at, end - at), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        // For a&#x41;b the entity is #x41, hex 41 is 65, so A is appended and the scan resumes
        // after the semicolon. An unknown entity adds nothing.
        const size_t semi = raw.find(';', i);
        const std::string entity = raw.substr(i + 1, semi - i - 1);
        if (entity == "quot") out += '"';
        else if (entity == "amp") out += '&';
        else if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 2 && entity[0] == '#' && entity[1] == 'x') out += static_cast<char>(std::strtol(entity.c_str() + 2, nullptr, 16));
        else if (entity.size() > 1 && entity[0] == '#') out += static_cast<char>(std::atoi(entity.c_str() + 1));
        i = semi;
    }
    return out;
}

}  // namespace

std::string tshark_path() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    // Empty PATH entries are skipped, not read as the current directory.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/tshark";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string tshark_problem() {
    const std::string t = tshark_path();
    if (t.empty()) return "tshark is not installed";
    std::string out;
    run("'" + t + "' -G protocols -X lua_script:'" + kDissector + "'", out);
    // The tabs and line end match ocl as a whole column, not as part of a longer protocol name.
    // The output decides here, not the exit status.
    if (out.find("\tocl\t") == std::string::npos && out.find("\tocl\n") == std::string::npos)
        return "tshark did not load the dissector (Lua disabled?): " + out.substr(0, 400);
    return "";
}

int tshark(const std::string& file, const std::string& args, std::string& out) {
    // Built by appending: GCC 12 at -O3 sees a false overlap in a literal plus a temporary.
    std::string line(1, '\'');
    line.append(tshark_path()).append("' -n -r '").append(file).append("' -X lua_script:'").append(kDissector);
    // args stays unquoted so that the shell splits it into several options.
    line.append("' ").append(args);
    return run(line, out);
}

std::vector<Packet> dissect(const std::string& file, std::string& raw, const std::string& args) {
    std::vector<Packet> packets;
    // The exit status is dropped: a failed run shows as missing packets, with the reason in raw.
    tshark(file, "-T pdml " + args, raw);
    std::stringstream in(raw);
    bool in_pdu = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("<packet>") != std::string::npos) {
            packets.emplace_back();
            continue;
        }
        // Skips the PDML header and any messages before the first packet.
        if (packets.empty()) continue;
        Packet& p = packets.back();
        if (line.find("<proto name=\"ocl\"") != std::string::npos) {
            p.pdus.emplace_back();
            in_pdu = true;
            continue;
        }
        if (line.find("</proto>") != std::string::npos) {
            in_pdu = false;
            continue;
        }
        const std::string name = attribute(line, "name");
        // Only the first num field counts; later ones leave a number already set alone.
        if (name == "num" && p.number == 0) p.number = static_cast<unsigned>(std::atoi(attribute(line, "show").c_str()));
        if (name == "_ws.malformed") p.malformed = true;
        // Nested fields are flattened into one list, in document order.
        if (in_pdu && line.find("<field ") != std::string::npos) p.pdus.back().push_back({name, attribute(line, "show")});
    }
    return packets;
}

std::vector<std::string> values(const Pdu& pdu, const std::string& name) {
    std::vector<std::string> out;
    for (const Field& f : pdu)
        if (f.name == name) out.push_back(f.show);
    return out;
}

bool has(const Pdu& pdu, const std::string& name) { return !values(pdu, name).empty(); }

}  // namespace wire_test
