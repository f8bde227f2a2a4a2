// Appending a record to a log file of the host so that it is on the disk when the call
// returns: both platform layers write their plat_append_file_synced with it.
#pragma once

#include <cstddef>

// Appends `size` bytes to the regular file `path` (made, mode 0644, when missing; a link is
// followed to it) in one
// write, then flushes it to the disk. 0, or -1 with errno set: the path is not a regular file,
// the write was short (the file is then cut back to its length before the call, so
// that a record is written whole or not at all), or the flush failed.
int host_append_file_synced(const char* path, const void* data, size_t size);
