/*
 * Builds the endpoints from the options and later removes their socket paths. For each one the
 * model is loaded first, since the junk seed needs the device's MAC, and the sockets are bound
 * last. open_alone does this once on the sandbox's fixed paths, open_fleet once per line of the
 * list, with paths below that line's root. The first failure ends the opening with an exit status,
 * and endpoints already opened stay in the vector.
 */
#include "sim/vold/endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/sandbox.h"
#include "sim/vold/input_file.h"

namespace vold {

namespace {

// Returns a non-blocking datagram socket bound to path and fills addr, or gives -1 with errno set.
// The path must be shorter than sun_path so that its closing zero fits too: where sun_path has 108
// bytes, 107 characters pass and 108 are refused rather than cut short.
int bind_path(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    unlink(addr.sun_path);  // a path left by an earlier run
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may change errno, and the caller reports the reason bind failed.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Each appliance its own junk, from the seed and its MAC: the same seed gives it the same junk
// whichever process of a fleet serves it.
void seed_junk(endpoint& ep, const options& o) {
    // The bytes are packed first to last into one number: a MAC ending in 01 02 with zeros before
    // gives 258. The multiplier below is odd, so for one junk seed two different MACs cannot end
    // up with the same sum, even when it wraps at 64 bits.
    uint64_t mac = 0;
    for (uint8_t b : ep.device->state().mac) mac = mac << 8 | b;
    ep.junk = reply_junk(o.junk_seed + mac * 0x9e3779b97f4a7c15ULL);
}

bool load_model(const std::string& path, const options& o, std::unique_ptr<olt>& out) {
    std::string text;
    if (!read_input_file(path, text)) return false;
    model m;
    std::string error;
    if (!parse_model(text, m, error)) {
        std::fprintf(stderr, "virtual_olt: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // out is replaced only once the model has parsed; a failure leaves it as it was.
    out = std::make_unique<olt>(std::move(m), o.reboot_polls, o.dying_polls);
    return true;
}

// An appliance root of a fleet: inside this process's own sandbox, by the same rule as a root.
bool fleet_root_ok(const std::string& root, const std::string& own) {
    // The slash after the prefix must be there, with something behind it: for own "/s", "/s/a"
    // passes, while "/s2/a" and "/s/" do not.
    if (root.size() <= own.size() + 1 || root.compare(0, own.size(), own) != 0 || root[own.size()] != '/')
        return false;
    // A ".." component could lead back out of the sandbox although the prefix matches. A name that
    // merely starts with two dots, as in "/s/..a", is allowed.
    if (root.find("/../") != std::string::npos || root.size() < 3 || root.compare(root.size() - 3, 3, "/..") == 0)
        return false;
    for (char c : root)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '/' || c == '-'))
            return false;
    return true;
}

bool open_endpoint(endpoint& ep, const std::string& daemon_path, const std::string& foreign_path) {
    ep.sock.reset(bind_path(daemon_path, ep.own));
    if (!ep.sock) {
        std::fprintf(stderr, "virtual_olt: cannot bind %s: %s\n", daemon_path.c_str(), std::strerror(errno));
        return false;
    }
    // A second socket of the same process, for replies that must not count as the daemon's.
    ep.foreign.reset(bind_path(foreign_path, ep.foreign_addr));
    // A foreign socket that could not be bound does not fail the endpoint; ep.foreign then stays
    // empty.
    return true;
}

// One line per appliance: its root (inside this process's sandbox) and its model file.
int open_fleet(const options& o, std::vector<endpoint>& eps) {
    const std::string own = appliance::sandbox_root();
    if (own.empty()) {
        std::fprintf(stderr, "virtual_olt: cannot read %s (a fleet needs a sandbox root)\n", o.serve_path.c_str());
        return 1;
    }
    std::string text;
    if (!read_input_file(o.serve_path, text)) return 1;
    std::istringstream list(text);
    std::string line;
    for (int no = 1; std::getline(list, line); ++no) {
        std::istringstream f(line);
        std::string root, model_file;
        // Blank lines are skipped but still counted in no, so an error names the line as an editor
        // shows it.
        if (!(f >> root)) continue;
        if (!(f >> model_file) || !fleet_root_ok(root, own)) {
            std::fprintf(stderr, "virtual_olt: %s line %d: expected ROOT MODEL with ROOT inside %s\n",
                         o.serve_path.c_str(), no, own.c_str());
            return 2;
        }
        // This reference holds only until the next emplace_back, which may move the elements, so
        // it must not outlive this turn of the loop.
        endpoint& ep = eps.emplace_back();
        ep.sw = o.sw;
        // The size already includes this endpoint, so the first is "[1]", the same number that
        // "@1" selects on the control input.
        ep.prefix.append("[").append(std::to_string(eps.size())).append("] ");
        if (!load_model(model_file, o, ep.device)) return 1;
        seed_junk(ep, o);
        if (!open_endpoint(ep, root + "/tmp/cmd_daemon", root + "/tmp/cmd_daemon.foreign")) return 1;
    }
    if (eps.empty()) {
        std::fprintf(stderr, "virtual_olt: %s names no appliance\n", o.serve_path.c_str());
        return 2;
    }
    return 0;
}

int open_alone(const options& o, std::vector<endpoint>& eps) {
    endpoint& ep = eps.emplace_back();
    ep.sw = o.sw;
    if (!load_model(o.model_path, o, ep.device)) return 1;
    seed_junk(ep, o);
    sockaddr_un fixed{}, foreign_fixed{};
    if (appliance::sandbox_socket_address("/tmp/cmd_daemon", fixed) != 0 ||
        appliance::sandbox_socket_address("/tmp/cmd_daemon.foreign", foreign_fixed) != 0) {
        std::fprintf(stderr, "virtual_olt: cannot bind /tmp/cmd_daemon: %s\n", std::strerror(ENAMETOOLONG));
        return 1;
    }
    return open_endpoint(ep, fixed.sun_path, foreign_fixed.sun_path) ? 0 : 1;
}

}  // namespace

int open_endpoints(const options& o, std::vector<endpoint>& out) {
    return o.serve_path.empty() ? open_alone(o, out) : open_fleet(o, out);
}

void close_endpoints(std::vector<endpoint>& eps) {
    for (auto& ep : eps) {
        unlink(ep.own.sun_path);
        // The descriptor decides, as foreign_addr can hold a path even when bind failed.
        if (ep.foreign) unlink(ep.foreign_addr.sun_path);
    }
}

}  // namespace vold
