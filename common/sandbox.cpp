#include "common/sandbox.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace appliance {

namespace {

constexpr std::array<std::string_view, 8> kMappedRoots = {
    "/mnt", "/etc", "/tmp", "/var", "/bin", "/sbin", "/usr", "/dev/smi_bus"};

bool starts_word(std::string_view line, size_t i) {
    if (i == 0) return true;
    return std::strchr(" \t\"'=<>|;&(`", line[i - 1]) != nullptr;
}

// True when line[i..] is an absolute path under one of the mapped roots.
bool mapped_path_at(std::string_view line, size_t i) {
    std::string_view rest = line.substr(i);
    for (std::string_view root : kMappedRoots) {
        if (rest.substr(0, root.size()) != root) continue;
        if (rest.size() == root.size()) return true;
        char next = rest[root.size()];
        if (next == '/' || std::strchr(" \t\"';|&)>`", next)) return true;
    }
    return false;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string sandbox_root() {
    const char* root = std::getenv("APPLIANCE_ROOT");
    if (!root || !*root) return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string sandbox_path(std::string_view fixed) {
    std::string root = sandbox_root();
    if (root.empty() || fixed.empty() || fixed.front() != '/' || fixed == "/dev/null")
        return std::string(fixed);
    return root + std::string(fixed);
}

std::string sandbox_command(std::string_view line) {
    std::string root = sandbox_root();
    if (root.empty()) return std::string(line);
    std::string mapped;
    mapped.reserve(line.size() + 64);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '/' && starts_word(line, i) && mapped_path_at(line, i)) mapped += root;
        mapped += line[i];
    }
    std::string path = root + "/bin:" + root + "/sbin:" + root + "/usr/bin:" + root + "/usr/sbin";
    return "PATH=" + shell_quote(path) + "; export PATH; " + mapped;
}

int sandbox_socket_address(std::string_view fixed, sockaddr_un& out) {
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    std::string path = sandbox_path(fixed);
    if (path.size() >= sizeof out.sun_path) {
        std::fprintf(stderr, "socket path too long (%zu bytes, at most %zu): %s\n", path.size(),
                     sizeof out.sun_path - 1, path.c_str());
        return -1;
    }
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace appliance
