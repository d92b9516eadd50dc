#include "sim/console/options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace console {

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                error = a + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        auto number = [&](const char* what, double& out) {
            const char* v = value(what);
            if (!v) return false;
            char* end = nullptr;
            out = std::strtod(v, &end);
            if (*v == '\0' || *end != '\0' || out < 0 || out > 1e7) {
                error = a + ": not a number: " + v;
                return false;
            }
            return true;
        };
        double d = 0;
        if (a == "--listen") {
            const char* v = value("an IPv4 address");
            if (!v) return false;
            o.address = v;
        } else if (a == "--plain") {
            o.plain = true;
        } else if (a == "--view") {
            o.view = true;
        } else if (a == "--no-read") {
            o.no_read = true;
        } else if (a == "--script") {
            const char* v = value("a file");
            if (!v) return false;
            o.script = v;
        } else if (a == "--pcap") {
            const char* v = value("a file");
            if (!v) return false;
            o.pcap = v;
        } else if (a == "--run-for") {
            if (!number("seconds", o.run_for)) return false;
        } else if (a == "--view-every") {
            if (!number("seconds", o.view_every)) return false;
            if (o.view_every < 0.1) o.view_every = 0.1;
        } else if (a == "--return-ms") {
            if (!number("milliseconds", d)) return false;
            o.return_ms = static_cast<unsigned>(d);
        } else if (a == "--gap-ms") {
            if (!number("milliseconds", d)) return false;
            o.gap_ms = static_cast<unsigned>(d);
        } else if (a == "--rcvbuf") {
            if (!number("bytes", d)) return false;
            o.rcvbuf = static_cast<int>(d);
        } else if (a == "-h" || a == "--help") {
            error = "usage";
            return false;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    in_addr probe{};
    if (inet_pton(AF_INET, o.address.c_str(), &probe) != 1) {
        error = "not an IPv4 address: " + o.address;
        return false;
    }
    return true;
}

const char* usage() {
    return "usage: mgmt_console [--listen ADDRESS] [--plain] [--view] [--script FILE] [--run-for SECONDS]\n"
           "                    [--no-read] [--rcvbuf BYTES] [--gap-ms MS] [--return-ms MS]\n"
           "                    [--view-every SECONDS] [--pcap FILE]\n"
           "Listens on ADDRESS:1126 (default 127.0.0.1); commands on standard input (type help).\n";
}

}  // namespace console
