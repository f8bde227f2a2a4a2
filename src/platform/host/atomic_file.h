// Writing a file of the host so that a reader sees the old document or the new one, never a
// part: both platform layers (the control unit's, and the simulator's, whose result files are
// the host's) write their plat_write_file_atomic with it.
#pragma once

#include <cstddef>

// Writes `size` bytes to a temporary file beside `path` (mode 0644), flushes it to the disk
// and renames it over `path`. 0, or -1 with errno set and nothing left behind.
int host_write_file_atomic(const char* path, const void* data, size_t size);
