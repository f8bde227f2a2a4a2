// Appending a record to a log file of the host so that it is on the disk when the call
// returns: both platform layers write their plat_append_file_synced with it.
#pragma once

#include <cstddef>

#include "platform/host/atomic_file.h"

// Appends `size` bytes to the regular file `path` (made, mode 0644, when missing; a link is
// followed to it) in one write, then flushes it to the disk. 0, or -1 with errno set: the
// path is not a regular file, the write failed or was short, or the flush failed. A record is
// all or nothing: after a failed or short write the file is cut back to its length before
// it, so that a full disk never leaves a torn record for the next one to be glued onto.
int host_append_file_synced(const char* path, const void* data, size_t size,
                            const HostFileCalls& calls = kHostFileCalls);
