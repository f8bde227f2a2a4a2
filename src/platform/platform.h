// The platform layer: the one seam between the system and what it runs on.
//
// Everything the system does with devices, files, time, locks, threads and the heap goes
// through these functions. Two implementations exist and one of them is chosen at link
// time: the control unit's Linux (platform/linux) and the simulated control unit (sim/).
// The system's code is the same for both and never knows which one it runs on.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ---- Device and file descriptors -------------------------------------------------------
// Same meaning and results as the POSIX calls of the same name: a descriptor or -1.
int plat_open(const char* path, int flags);
int plat_close(int fd);
long plat_read(int fd, void* buf, size_t count);
long plat_write(int fd, const void* buf, size_t count);
long plat_lseek(int fd, long offset, int whence);

// Maps `length` bytes of an open device from offset 0, shared, readable and writable.
// Returns the mapping or PLAT_MAP_FAILED.
void* plat_mmap(int fd, size_t length);
int plat_munmap(void* addr, size_t length);
#define PLAT_MAP_FAILED (reinterpret_cast<void*>(-1))

// Size of the file at `path` in bytes (0 and *size set) or -1 when it cannot be read or is
// not a regular file (errno EISDIR for a directory, EINVAL for a FIFO, socket or device).
int plat_stat_size(const char* path, int64_t* size);

// ---- Buffered files (firmware image, board configuration) -----------------------------
// Same meaning and results as fopen, fread, fseek, fgets and fclose. A file opened for
// reading ("r", "r+") must be a regular file: anything else (a directory, a FIFO, a device
// node, also through a link) is refused (null, errno EISDIR or EINVAL) without blocking and
// without a byte read.
struct plat_file;
plat_file* plat_fopen(const char* path, const char* mode);
size_t plat_fread(void* buf, size_t size, size_t count, plat_file* file);
int plat_fseek(plat_file* file, long offset, int whence);
char* plat_fgets(char* buf, int size, plat_file* file);
int plat_fclose(plat_file* file);

// ---- FPGA registers --------------------------------------------------------------------
// One 32-bit load or store of word `index` of a mapped register window, made at the moment
// of the call: never cached, merged, split or reordered.
uint32_t plat_reg_read(volatile uint32_t* window, uint32_t index);
void plat_reg_write(volatile uint32_t* window, uint32_t index, uint32_t value);

// ---- Time -------------------------------------------------------------------------------
void plat_usleep(uint32_t microseconds);
void plat_sleep(uint32_t seconds);

// Monotonic time in nanoseconds from an arbitrary start, the measure of bounded waits and of
// elapsed times. On the control unit CLOCK_MONOTONIC; on the simulator its virtual clock.
uint64_t plat_monotonic_ns();
// UTC wall time in whole seconds since 1970-01-01T00:00:00Z. The simulator's clock starts at
// a fixed moment, so that its runs stay repeatable.
int64_t plat_utc_seconds();

// ---- The host ---------------------------------------------------------------------------
// The host name, zero-terminated and cut to size - 1 characters: 0, or -1.
int plat_host_name(char* buf, size_t size);
// Makes `size` bytes the whole contents of the file `path` of the host (on the simulator too:
// a file of the machine it runs on, not of the simulated file system), so that a reader sees
// the old contents or the new, never a part: a temporary file beside it, flushed to disk and
// renamed over it, then its folder flushed. 0, or -1 with errno set and nothing left behind
// (the file unchanged, unless only the folder's flush failed). Only a regular file is replaced;
// a link is followed and what it names replaced, the link left as it is.
int plat_write_file_atomic(const char* path, const void* data, size_t size);
// Removes the file a plat_write_file_atomic of `path` wrote (a link followed, and left as
// it is): a file that would say what is not true, and could not be written again. 0, or -1.
int plat_remove_output_file(const char* path);
// Whether plat_write_file_atomic can write `path` (a file of the host, as there), decided
// before anything is opened: 0, or -1 with a short reason in `why`, cut to size - 1
// characters: "the name is empty", "the name is too long", "is a directory", "is not a
// regular file", "its folder does not exist", "its folder is not writable", "is a link that
// leads to itself" or "is a stream of the program, not a file" (/dev/stdout). A link is followed: what it names is judged, and written, as if named.
int plat_check_output_path(const char* path, char* why, size_t size);
// Whether `path` can be the file of plat_append_file_synced at all, by the same reasons but
// those of its folder: whether it can be written now, the first append tells.
int plat_check_log_path(const char* path, char* why, size_t size);
// Whether two output paths name one file of the host (through links, or a new name twice).
bool plat_same_output_file(const char* a, const char* b);

// Reads the whole file `path` of the host (on the simulator too, a file of the machine), a
// link followed, into `buf`: 0 and *length set, or -1 with errno: ENOENT when there is none,
// EFBIG when it holds more than `size` bytes, EISDIR or EINVAL when it is not a regular file.
int plat_read_host_file(const char* path, char* buf, size_t size, size_t* length);
// Renames the file `path` of the host to `path` with `suffix` appended (replacing one of that
// name): a file that cannot be trusted, kept for a person to read. 0, or -1 with errno.
int plat_set_aside_file(const char* path, const char* suffix);
// The folder of the unit's state (the inventory's default place): /var/lib/q7-control-unit
// on the control unit (null where it does not exist); on the simulator a folder of the machine given to it, or null when
// none was given (then nothing is kept between runs unless a file is named).
const char* plat_state_folder();

// Appends `size` bytes, in one write, to the file `path` of the host (made when missing; a
// link is followed, and anything but a regular file refused), flushed to the disk before it returns:
// a log that keeps every record it was given. 0, or -1.
int plat_append_file_synced(const char* path, const void* data, size_t size);

// ---- The unit's lock ----------------------------------------------------------------------
// One program at a time on a unit. Tries once to take the unit's exclusive lock, held until
// the process ends: 0 taken, and `record` kept with it for a later program to read; 1 held by
// another program, with what that one recorded in `holder` (cut to size - 1 bytes and
// zero-terminated; empty when it recorded nothing); -1 with errno when the lock file cannot be
// made or locked. On the control unit the lock file is /run/lock/q7-control-unit.lock; on the
// simulator the same name in the simulated unit's lock folder.
int plat_lock_unit(const char* record, char* holder, size_t size);
// Where the unit's lock file is, for messages.
const char* plat_unit_lock_path();
// The program's process id.
int plat_process_id();

// ---- Standard error (progress display) -------------------------------------------------
// Whether standard error is a terminal.
bool plat_stderr_is_terminal();
// Writes `text` to standard error at once, in one piece.
void plat_stderr_write(const char* text);

// ---- Stop signals -------------------------------------------------------------------------
// From this call on, SIGINT and SIGTERM call handler(signal number) in a normal context (not
// in a signal handler; on a thread of the platform or on a thread of the system), and the
// program then ends with the status the handler returned, standard output flushed. A handler
// that returns a negative value lets the program go on. Call it before starting any thread.
// On the control unit the signals are taken by a thread of the platform; when it cannot be
// started, nothing changes: the signals keep their default action (and a later call tries
// again).
void plat_on_stop_signal(int (*handler)(int signal_number));

// ---- Heap -------------------------------------------------------------------------------
void* plat_malloc(size_t size);
void plat_free(void* ptr);

// ---- Locks ------------------------------------------------------------------------------
// A plain, non-recursive mutex that can be initialised statically with PLAT_MUTEX_INIT.
struct plat_mutex {
    pthread_mutex_t m;
};
#define PLAT_MUTEX_INIT \
    { PTHREAD_MUTEX_INITIALIZER }
void plat_mutex_lock(plat_mutex* mutex);
void plat_mutex_unlock(plat_mutex* mutex);

// ---- Threads ----------------------------------------------------------------------------
// A thread of the system. The system's programs start none; the board test's harness does.
struct plat_thread {
    pthread_t handle;
};
// Starts fn(arg) on a new thread and fills *thread. 0, or an error number as pthread_create.
int plat_thread_start(plat_thread* thread, void* (*fn)(void*), void* arg);
// Waits until the thread has ended. 0, or an error number as pthread_join.
int plat_thread_join(plat_thread* thread);

// ---- The program ------------------------------------------------------------------------
// Ends the program with `status`, from any thread, after flushing standard output.
[[noreturn]] void plat_exit(int status);
