// The lock file of a unit: one program at a time. Both platform layers take their
// plat_lock_unit with it (the simulator in a folder of the simulated unit's own).
#pragma once

#include <cstddef>

// Tries once to take the exclusive lock (flock) of the file `path` (made when missing, mode
// 0644; a link is not followed). Taken: 0, the file's contents replaced by `record`, and the
// descriptor kept open (close-on-exec) in *fd so that the lock lasts until it is closed or the
// process ends. Held by another: 1, and what the holder wrote into `holder` (cut to size - 1
// bytes, zero-terminated; empty when it wrote nothing). -1 with errno when the file cannot be
// opened or locked.
int host_lock_file(const char* path, const char* record, char* holder, size_t size, int* fd);
