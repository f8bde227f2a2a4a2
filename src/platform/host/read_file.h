// Reading a small file of the host whole, bounded, and setting one aside: both platform
// layers read the unit's inventory with it (on the simulator too, a file of the machine).
#pragma once

#include <cstddef>

// Reads the whole regular file `path` (a link followed) into `buf`: 0 and *length set, or -1
// with errno: ENOENT when there is none, EFBIG when it holds more than `size` bytes, EISDIR
// or EINVAL when it is not a regular file (never opened in a way that could block).
int host_read_file(const char* path, char* buf, size_t size, size_t* length);

// Renames `path` to `path` with `suffix` appended, replacing a file of that name, and flushes
// the folder: 0, or -1 with errno.
int host_set_aside_file(const char* path, const char* suffix);
