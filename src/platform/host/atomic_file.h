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
// not exist", "its folder is not writable", "is a link that leads to itself", "is a stream of the program, not a file" (through /proc,
// as /dev/stdout is, whatever it leads to). A link is
// followed to what it names, which is judged as if named itself: a regular file, or a new name
// in a writable folder; the write replaces that file and leaves the link as it is.
int host_check_output_path(const char* path, char* why, size_t size);
// Whether `path` can be a file that is appended to (a log) at all, judged as above but for
// the folder: a directory, anything but a regular file, a stream of the program, a loop of
// links or a name too long is refused; whether it can be written now, the first append tells.
int host_check_append_path(const char* path, char* why, size_t size);

// The path a write to `path` lands on: `path` with the links of its last part followed (the
// target of a link that names nothing yet included). Empty for a loop of links.
// *through_proc is set when the links lead through /proc (a descriptor of the process).
std::string host_output_target(const char* path, bool* through_proc = nullptr);

// Whether two output paths name one file: the same file (through links or other names), or,
// when neither exists, the same new name in the same folder.
bool host_same_output_file(const char* a, const char* b);

// The temporary name beside `path` that the write makes with mkstemp: "NAME.XXXXXX", the
// NAME part shortened where the last part would exceed NAME_MAX or the whole PATH_MAX.
// Empty when not even a shortened name fits.
std::string host_temporary_name(const char* path);

// Writes `size` bytes to a temporary file beside `path` (mode 0644), flushes it to the disk,
// renames it over `path` and flushes the folder. The path is checked as above, and just
// before the rename again: a target that became a directory, a device or anything but a
// regular file is never replaced. 0, or -1 with errno set; the temporary file is
// removed on every failure. A failure before the rename leaves `path` as it was; only a
// failed flush of the folder (-1 too) comes after it, with the new contents in place but not
// yet sure to survive a power loss.
int host_write_file_atomic(const char* path, const void* data, size_t size,
                           const HostFileCalls& calls = kHostFileCalls);

// Removes the regular file a write to `path` lands on (its links followed; the links stay),
// then flushes its folder: the way to take back a file that says what is no longer true when
// the disk takes no new contents. 0, or -1 with errno set (nothing there, or not a regular
// file: nothing is removed).
int host_remove_output_file(const char* path);
