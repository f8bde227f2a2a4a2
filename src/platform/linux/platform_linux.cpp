// The platform layer on the control unit's Linux: plain system calls and the C library.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host/read_file.h"
#include "platform/host/atomic_file.h"
#include "platform/host/append_file.h"
#include "platform/host/unit_lock.h"
#include "platform/linux/journal_stdout.h"
#include "platform/platform.h"

int plat_open(const char* path, int flags) {
    return ::open(path, flags);
}
int plat_close(int fd) {
    return ::close(fd);
}
long plat_read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
long plat_write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
long plat_lseek(int fd, long offset, int whence) {
    return ::lseek(fd, offset, whence);
}

void* plat_mmap(int fd, size_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? PLAT_MAP_FAILED : p;
}
int plat_munmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

namespace {
// Only a regular file is read as a file: a directory would read as empty, a FIFO waits for a
// writer and a device node (a link to /dev/zero) may never end.
int not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}
}  // namespace

int plat_stat_size(const char* path, int64_t* size) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = not_regular_error(st.st_mode);
        return -1;
    }
    *size = st.st_size;
    return 0;
}

// A file opened for reading is opened without blocking, so that a FIFO does not wait for a
// writer, looked at with fstat and kept only when it is a regular file; then it reads as
// usual, blocking.
plat_file* plat_fopen(const char* path, const char* mode) {
    if (mode[0] != 'r') {
        return reinterpret_cast<plat_file*>(std::fopen(path, mode));
    }
    const int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    const int fd = ::open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = not_regular_error(st.st_mode);
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    std::FILE* file = error == 0 ? ::fdopen(fd, mode) : nullptr;
    if (file == nullptr) {
        error = error != 0 ? error : errno;
        ::close(fd);
        errno = error;
    }
    return reinterpret_cast<plat_file*>(file);
}
size_t plat_fread(void* buf, size_t size, size_t count, plat_file* file) {
    return std::fread(buf, size, count, reinterpret_cast<FILE*>(file));
}
int plat_fseek(plat_file* file, long offset, int whence) {
    return std::fseek(reinterpret_cast<FILE*>(file), offset, whence);
}
char* plat_fgets(char* buf, int size, plat_file* file) {
    return std::fgets(buf, size, reinterpret_cast<FILE*>(file));
}
int plat_fclose(plat_file* file) {
    return std::fclose(reinterpret_cast<FILE*>(file));
}

uint32_t plat_reg_read(volatile uint32_t* window, uint32_t index) {
    return window[index];
}
void plat_reg_write(volatile uint32_t* window, uint32_t index, uint32_t value) {
    window[index] = value;
}

// nanosleep rather than usleep: usleep need not accept a second or more, and a signal must
// not cut a pause short.
void plat_usleep(uint32_t microseconds) {
    struct timespec left {
        static_cast<time_t>(microseconds / 1000000u),
            static_cast<long>(microseconds % 1000000u) * 1000L
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
void plat_sleep(uint32_t seconds) {
    struct timespec left {
        static_cast<time_t>(seconds), 0
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t plat_monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int64_t plat_utc_seconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int plat_host_name(char* buf, size_t size) {
    if (size == 0 || ::gethostname(buf, size) != 0) {
        return -1;
    }
    buf[size - 1] = '\0';
    return 0;
}

int plat_write_file_atomic(const char* path, const void* data, size_t size) {
    return host_write_file_atomic(path, data, size);
}
int plat_remove_output_file(const char* path) {
    return host_remove_output_file(path);
}
int plat_check_log_path(const char* path, char* why, size_t size) {
    return host_check_append_path(path, why, size);
}
int plat_check_output_path(const char* path, char* why, size_t size) {
    return host_check_output_path(path, why, size);
}

bool plat_same_output_file(const char* a, const char* b) {
    return host_same_output_file(a, b);
}

int plat_read_host_file(const char* path, char* buf, size_t size, size_t* length) {
    return host_read_file(path, buf, size, length);
}
int plat_set_aside_file(const char* path, const char* suffix) {
    return host_set_aside_file(path, suffix);
}
const char* plat_state_folder() {
    // The package makes the folder; on a machine without it no inventory is kept by default.
    constexpr const char* kStateFolder = "/var/lib/q7-control-unit";
    struct stat st {};
    return ::stat(kStateFolder, &st) == 0 && S_ISDIR(st.st_mode) ? kStateFolder : nullptr;
}

int plat_append_file_synced(const char* path, const void* data, size_t size) {
    return host_append_file_synced(path, data, size);
}

namespace {
constexpr const char* kUnitLockPath = "/run/lock/q7-control-unit.lock";
int unit_lock_fd = -1;  // open for the rest of the process: the lock lasts as long
}  // namespace

int plat_lock_unit(const char* record, char* holder, size_t size) {
    if (unit_lock_fd >= 0) {
        return 0;
    }
    return host_lock_file(kUnitLockPath, record, holder, size, &unit_lock_fd);
}
const char* plat_unit_lock_path() {
    return kUnitLockPath;
}
int plat_process_id() {
    return static_cast<int>(::getpid());
}

bool plat_stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void plat_stderr_write(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

namespace {

std::atomic<int (*)(int)> stop_handler{nullptr};
sigset_t stop_signals;

// The signal thread: the stop signals are blocked everywhere and taken here with sigwait,
// so the handler runs as ordinary code beside the program's threads.
void* wait_for_stop_signals(void*) {
    for (;;) {
        int signal_number = 0;
        if (::sigwait(&stop_signals, &signal_number) != 0) {
            continue;
        }
        const int status = stop_handler.load()(signal_number);
        if (status >= 0) {
            std::fflush(stdout);
            ::_exit(status);
        }
    }
}

}  // namespace

void plat_on_stop_signal(int (*handler)(int signal_number)) {
    if (stop_handler.exchange(handler) != nullptr) {
        return;  // the signal thread runs already
    }
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait_for_stop_signals, nullptr) == 0) {
        ::pthread_detach(thread);
        return;
    }
    // Without the thread nobody would ever take them: the stop signals are unblocked again
    // and keep their default action, ending the program as before this call.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    stop_handler.store(nullptr);
}

void* plat_malloc(size_t size) {
    return std::malloc(size);
}
void plat_free(void* ptr) {
    std::free(ptr);
}

void plat_mutex_lock(plat_mutex* mutex) {
    pthread_mutex_lock(&mutex->m);
}
void plat_mutex_unlock(plat_mutex* mutex) {
    pthread_mutex_unlock(&mutex->m);
}

int plat_thread_start(plat_thread* thread, void* (*fn)(void*), void* arg) {
    return pthread_create(&thread->handle, nullptr, fn, arg);
}
int plat_thread_join(plat_thread* thread) {
    return pthread_join(thread->handle, nullptr);
}

void plat_exit(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// Before main, so that the first line of every program already goes to the journal marked.
[[maybe_unused]] static const bool stdout_marked_for_journal = linux_mark_failures_for_journal();
