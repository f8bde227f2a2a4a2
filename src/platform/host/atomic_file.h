// Writing a file of the host so that a reader sees the old document or the new one, never a
// part: both platform layers (the control unit's, and the simulator's, whose result files are
// the host's) write their plat_write_file_atomic with it and check an output path with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The calls of the write that can fail once the temporary file exists: the system's, or a
// stand-in (a full disk on the simulator, a recorder in the tests).
struct HostFileCalls {
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};
extern const HostFileCalls kHostFileCalls;

// Whether `path` can take an atomic write, decided before anything is opened: 0, or -1 with
// a short reason in `why` (cut to size - 1 characters): "the name is empty", "the name is
// too long" (the path, its last part, or no room left for the temporary name), "is a
// directory", "is not a regular file" (a device node, a FIFO, a socket), "its folder does
// not exist", "its folder is not writable". An existing regular file or symbolic link is
// accepted; the write replaces a link itself, never the file it points to.
int host_check_output_path(const char* path, char* why, size_t size);

// The temporary name beside `path` that the write makes with mkstemp: "NAME.XXXXXX", the
// NAME part shortened where the last part would exceed NAME_MAX or the whole PATH_MAX.
// Empty when not even a shortened name fits.
std::string host_temporary_name(const char* path);

// Writes `size` bytes to a temporary file beside `path` (mode 0644), flushes it to the disk,
// renames it over `path` and flushes the folder. The path is checked as above, and just
// before the rename again (lstat): a path that became a directory, a device or anything but
// a regular file or a link is never replaced. 0, or -1 with errno set; the temporary file is
// removed on every failure. A failure before the rename leaves `path` as it was; only a
// failed flush of the folder (-1 too) comes after it, with the new contents in place but not
// yet sure to survive a power loss.
int host_write_file_atomic(const char* path, const void* data, size_t size,
                           const HostFileCalls& calls = kHostFileCalls);
