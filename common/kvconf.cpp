#include "common/kvconf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/files.h"

namespace {

bool is_separator(char c) { return c == '=' || c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

int fail(FILE* f, int err) {
    if (f) std::fclose(f);
    errno = err;
    return -err;
}

}  // namespace

namespace appliance {

FILE* open_settings(const char* path) {
    const int fd = open_regular(path);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

char* read_settings_line(char* buf, int size, FILE* f) {
    // A regular file can still be endless in effect (sparse, or growing while it is read).
    const long at = std::ftell(f);
    if (at < 0 || at >= kSettingsReadLimit) return nullptr;
    return std::fgets(buf, size, f);
}

}  // namespace appliance

int ovrin_read_config_param(const char* path, const char* key, char* value, int size) {
    if (!path || !key || !value || size <= 0) return fail(nullptr, EINVAL);
    FILE* f = appliance::open_settings(path);
    if (!f) return -errno;

    const size_t key_len = std::strlen(key);
    char line[1024];
    // Lines longer than the buffer arrive in pieces, and each piece is parsed as a line.
    while (appliance::read_settings_line(line, 1023, f)) {
        const char* p = line;
        while (*p && is_separator(*p)) ++p;
        const char* token = p;
        while (*p && !is_separator(*p)) ++p;
        const size_t token_len = static_cast<size_t>(p - token);
        if (token_len == 0 || token[0] == '#') continue;
        if (token_len != key_len || std::memcmp(token, key, key_len) != 0) continue;
        // A key that ends the piece (end of file, or a piece boundary) has an empty value; a key
        // followed by a newline never gets here, as the newline is part of its token.
        if (*p != '\0') ++p;
        while (*p && is_separator(*p)) ++p;
        while (*p && is_line_end(*p)) ++p;
        const char* start = p;
        while (*p && !is_line_end(*p)) ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        const size_t len = static_cast<size_t>(end - start);
        if (len >= static_cast<size_t>(size)) {
            value[0] = '\0';
            return fail(f, ENOSPC);
        }
        std::memcpy(value, start, len);
        value[len] = '\0';
        std::fclose(f);
        return 0;
    }
    return fail(f, ENODATA);
}
