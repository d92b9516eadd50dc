/*
 * Moves the appliance's fixed paths under the directory named by APPLIANCE_ROOT. The path, command
 * and socket functions share one validated root, read afresh from the environment at each call,
 * and an empty root leaves their input unchanged. Single paths get the root as a prefix, while
 * command lines are scanned with their shell quoting tracked, so that the root lands only at the
 * start of a word.
 */
#include "common/sandbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
        // The root must end where a path component or word ends: "/etc/passwd" and a bare "/etc"
        // match, "/etcetera" does not.
        if (rest.size() == root.size()) return true;
        char next = rest[root.size()];
        if (next == '/' || std::strchr(" \t\"';|&)>`", next)) return true;
    }
    return false;
}

// The value is shown with anything unprintable as '?', so the line stays one line.
void refuse_root(const char* value) {
    std::string shown(value);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    std::fprintf(stderr,
                 "APPLIANCE_ROOT \"%s\" refused: the sandbox root must be an absolute path "
                 "without \"..\", made of A-Z a-z 0-9 . _ - /\n",
                 shown.c_str());
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

bool sandbox_root_accepted(const char* value, std::string& root) {
    root.clear();
    if (!value || !*value) return true;
    std::string_view v(value);
    if (v.front() != '/') return false;
    for (char c : v) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '/' || c == '-';
        if (!ok) return false;
    }
    for (size_t at = 0; at < v.size();) {
        // The last component has no slash after it, so npos is clamped to the length and the loop
        // ends. Whole components are compared: "/a/.." is refused, "/a..b" passes.
        const size_t end = std::min(v.find('/', at), v.size());
        if (v.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    root.assign(v);
    return true;
}

int sandbox_check() {
    const char* value = std::getenv("APPLIANCE_ROOT");
    std::string root;
    if (sandbox_root_accepted(value, root)) return 0;
    refuse_root(value);
    return -1;
}

std::string sandbox_root() {
    const char* value = std::getenv("APPLIANCE_ROOT");
    std::string root;
    if (!sandbox_root_accepted(value, root)) {
        refuse_root(value);
        // Mapping under a refused root could reach the machine's own files and tools.
        _exit(1);
    }
    return root;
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
    const std::string quoted_root = shell_quote(root);
    std::string mapped;
    mapped.reserve(line.size() + 64);
    // Where the line itself quotes, the root goes in bare (its characters mean nothing to the
    // shell there); elsewhere it is single-quoted, and the rest of the word (a glob, say) keeps
    // its meaning.
    char quote = '\0';
    // With root /srv/box, the line cat '/etc/a' >/tmp/b becomes cat '/srv/box/etc/a'
    // >'/srv/box'/tmp/b. The test for a path comes before the quote state is updated, so it sees
    // the state in force at the slash itself.
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '/' && starts_word(line, i) && mapped_path_at(line, i))
            mapped += quote ? root : quoted_root;
        mapped += c;
        if (quote == '\'') {
            // Tested before the backslash case, because a backslash is an ordinary character
            // within single quotes.
            if (c == '\'') quote = '\0';
        } else if (c == '\\' && i + 1 < line.size()) {
            // The escaped character is copied unexamined, so that an escaped quote does not switch
            // the quote state.
            mapped += line[++i];
        } else if (quote == '"') {
            if (c == '"') quote = '\0';
        } else if (c == '\'' || c == '"') {
            quote = c;
        }
    }
    // Exported so that programs started by the line search the same directories, in this order.
    std::string path = root + "/bin:" + root + "/sbin:" + root + "/usr/bin:" + root + "/usr/sbin";
    return "PATH=" + shell_quote(path) + "; export PATH; " + mapped;
}

int sandbox_socket_address(std::string_view fixed, sockaddr_un& out) {
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    std::string path = sandbox_path(fixed);
    // A length equal to the array size is refused as well, since the terminator needs the last
    // byte.
    if (path.size() >= sizeof out.sun_path) {
        std::fprintf(stderr, "socket path too long (%zu bytes, at most %zu): %s\n", path.size(),
                     sizeof out.sun_path - 1, path.c_str());
        return -1;
    }
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace appliance
