// Reader of the appliance's key/value setting files ("key = value" lines, "#" comments). Used by
// the reset-key monitor for its flag and password files and by the cloud agent for its server
// address; the opening rule below also serves the watchdog's phone-app setting. Stateless; safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdio>

namespace appliance {

// Settings and flag files are short; reading stops after about this many bytes.
constexpr long kSettingsReadLimit = 64 * 1024;

// Opens a settings or flag file as a text stream. Only a regular file is read: a FIFO, a device,
// a directory or a link to one reads as a missing file (nullptr, errno ENOENT), and the open
// never waits for a writer. The descriptor is not inherited by commands.
FILE* open_settings(const char* path);

// fgets for a stream of open_settings, ending the file once kSettingsReadLimit bytes are read.
char* read_settings_line(char* buf, int size, FILE* f);

}  // namespace appliance

// Copies the value of the first line whose first token is exactly `key` into `value` (at most
// size-1 characters plus the terminator). Returns 0 when found; -EINVAL for a null argument or
// size <= 0; -errno when the file cannot be opened (-ENOENT when it is
// not a regular file, see open_settings); -ENODATA when no line matches; -ENOSPC when
// the value has size characters or more (value then holds ""). errno is set to the same number.
int ovrin_read_config_param(const char* path, const char* key, char* value, int size);
