/*
 * Turns the command line into an Options in one pass from left to right, then checks the settings
 * that depend on each other once all of them are known. The result is false with a message in
 * `error`, which main prints above the usage text before it exits with 2. The usage and version
 * texts are kept here too, as plain strings that main writes out unchanged.
 */
#include "sim/console/options.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace console {

// On false, `o` may already hold the options read before the bad one, so it is not to be used. A
// repeated option overwrites its earlier value, except --events, --verify and --verify-list, which
// collect every one given.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like: "--stats --plain" names a file "--plain"
        // and does not turn plain on. Moving `i` on keeps the loop from reading the value as an
        // option.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                error = a + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        // A finite number from `least` to `most` (a whole one when `whole`), so that the casts
        // below are always defined: strtod also takes "nan", "inf" and "1e400".
        auto number = [&](const char* what, double least, double most, bool whole, double& out) {
            const char* v = value(what);
            if (!v) return false;
            char* end = nullptr;
            double n = std::strtod(v, &end);
            // The test for an empty string is needed: strtod reads nothing there and leaves `end`
            // at the terminator, so "" would otherwise pass as 0. "12x" stops at the x and is
            // refused.
            if (*v == '\0' || *end != '\0' || !std::isfinite(n) || (whole && n != std::floor(n))) {
                error = a + ": not a" + std::string(whole ? " whole" : "") + " number: " + v;
                return false;
            }
            // Both ends are allowed: for a port, 1 and 65535 pass, 0 and 65536 do not.
            if (n < least || n > most) {
                char range[64];
                std::snprintf(range, sizeof range, "%g to %g", least, most);
                error = a + ": " + v + " is out of range (" + range + ")";
                return false;
            }
            out = n;
            return true;
        };
        // As milliseconds this is 10,000 seconds, and it fits an unsigned with room to spare.
        constexpr double kMost = 1e7;
        // Holds a whole number until it is cast to its field; `number` writes it only on success.
        double d = 0;
        if (a == "--listen") {
            const char* v = value("an IPv4 address");
            if (!v) return false;
            o.address = v;
        } else if (a == "--plain") {
            o.plain = true;
        } else if (a == "--view") {
            o.view = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--fleet") {
            o.fleet = true;
        } else if (a == "--stats") {
            const char* v = value("a file");
            if (!v) return false;
            o.stats = v;
        } else if (a == "--no-read") {
            o.no_read = true;
        } else if (a == "--view-file") {
            const char* v = value("a file");
            if (!v) return false;
            o.view_file = v;
        } else if (a == "--script") {
            const char* v = value("a file");
            if (!v) return false;
            o.script = v;
        } else if (a == "--pcap") {
            const char* v = value("a file");
            if (!v) return false;
            o.pcap = v;
        } else if (a == "--events") {
            const char* v = value("a file");
            if (!v) return false;
            o.events.push_back(v);
        } else if (a == "--event-report") {
            const char* v = value("a file");
            if (!v) return false;
            o.event_report = v;
        } else if (a == "--verify") {
            const char* v = value("a model file");
            if (!v) return false;
            o.verify_models.push_back(v);
        } else if (a == "--verify-list") {
            const char* v = value("a file listing model files");
            if (!v) return false;
            o.verify_lists.push_back(v);
        } else if (a == "--verify-window") {
            if (!number("seconds", 1, kMost, false, o.verify_window)) return false;
        } else if (a == "--verify-any-order") {
            o.verify_any_order = true;
        } else if (a == "--verify-reboot-polls") {
            if (!number("polls", 0, 1000, true, d)) return false;
            o.verify_reboot_polls = static_cast<int>(d);
        } else if (a == "--run-for") {
            if (!number("seconds", 0, kMost, false, o.run_for)) return false;
        } else if (a == "--view-every") {
            if (!number("seconds", 0.1, kMost, false, o.view_every)) return false;
        } else if (a == "--return-ms") {
            if (!number("milliseconds", 0, kMost, true, d)) return false;
            o.return_ms = static_cast<unsigned>(d);
        } else if (a == "--gap-ms") {
            if (!number("milliseconds", 0, kMost, true, d)) return false;
            o.gap_ms = static_cast<unsigned>(d);
        } else if (a == "--rcvbuf") {
            // The kernel doubles the value it is given, in an int.
            if (!number("bytes", 0, 1e9, true, d)) return false;
            // The largest value doubled is 2,000,000,000, still below the int limit of
            // 2,147,483,647.
            o.rcvbuf = static_cast<int>(d);
        } else if (a == "--tls-cert" || a == "--tls-key" || a == "--tls-ca") {
            const char* v = value("a file");
            if (!v) return false;
            (a == "--tls-cert" ? o.tls_cert : a == "--tls-key" ? o.tls_key : o.tls_ca) = v;
        } else if (a == "--tls-port") {
            if (!number("a port", 1, 65535, true, d)) return false;
            o.tls_port = static_cast<unsigned>(d);
        } else if (a == "--also-plain") {
            o.also_plain = true;
        } else if (a == "-h" || a == "--help") {
            // Returns at once, so later arguments and the checks after the loop are skipped:
            // "--help --bogus" succeeds, while "--bogus --help" fails at the first word.
            o.help = true;
            return true;
        } else if (a == "--version") {
            o.version = true;
            return true;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    // Refuses a certificate without a key or a key without a certificate, and also --tls-ca or
    // --also-plain when neither is given. It waits until after the loop because the options may
    // come in any order.
    if (o.tls_cert.empty() != o.tls_key.empty() || (o.tls_cert.empty() && (!o.tls_ca.empty() || o.also_plain))) {
        error = "TLS needs both --tls-cert and --tls-key (--tls-ca and --also-plain go with them)";
        return false;
    }
    if (o.also_plain && o.tls_port == 1126) {
        error = "--also-plain serves plain TCP on 1126: give TLS another --tls-port";
        return false;
    }
    // The default address passes through here as well when --listen is absent. Host names are not
    // looked up, so "localhost" is refused.
    in_addr probe{};
    if (inet_pton(AF_INET, o.address.c_str(), &probe) != 1) {
        error = "not an IPv4 address: " + o.address;
        return false;
    }
    // Whoever connects is taken for an agent and gets the frames typed here: a test peer never
    // listens beyond this machine.
    if (ntohl(probe.s_addr) >> 24 != 127) {
        error = "--listen takes a loopback address (127.0.0.0/8) only: " + o.address;
        return false;
    }
    return true;
}

const char* usage() {
    return "usage: mgmt_console [--listen ADDRESS] [--plain] [--view] [--script FILE] [--run-for SECONDS]\n"
           "                    [--no-read] [--rcvbuf BYTES] [--gap-ms MS] [--return-ms MS]\n"
           "                    [--view-every SECONDS] [--view-file FILE] [--pcap FILE] [--quiet] [--fleet]\n"
           "                    [--stats FILE] [--verify MODEL]... [--verify-list FILE]...\n"
           "                    [--verify-window SECONDS] [--verify-reboot-polls N] [--verify-any-order]\n"
           "                    [--events EVENT_LOG]... [--event-report FILE.csv]\n"
           "                    [--tls-cert FILE --tls-key FILE [--tls-ca FILE] [--tls-port PORT] [--also-plain]]\n"
           "                    [--help] [--version]\n"
           "Listens on ADDRESS:1126 (default 127.0.0.1); commands on standard input (type help).\n";
}

#ifndef CONSOLE_VERSION
// A build that defines this must give a quoted string, as it is joined to the literals around it
// below.
#define CONSOLE_VERSION "unknown"
#endif

const char* version_line() { return "mgmt_console " CONSOLE_VERSION "\n"; }

}  // namespace console
