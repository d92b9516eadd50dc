// Reader of the appliance's key/value setting files ("key = value" lines, "#" comments). Used by
// the reset-key monitor for its flag and password files and by the cloud agent for its server
// address. Stateless; safe on any thread.
#pragma once

#include <cstddef>

// Copies the value of the first line whose first token is exactly `key` into `value` (at most
// size-1 characters plus the terminator). Returns 0 when found; -EINVAL for a null argument or
// size <= 0; -errno when the file cannot be opened; -ENODATA when no line matches; -ENOSPC when
// the value has size characters or more (value then holds ""). errno is set to the same number.
int ovrin_read_config_param(const char* path, const char* key, char* value, int size);
