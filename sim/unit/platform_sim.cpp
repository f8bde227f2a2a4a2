// The platform layer on the simulated control unit: every call lands in the active world.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/host/read_file.h"
#include "platform/host/atomic_file.h"
#include "platform/host/append_file.h"
#include "platform/platform.h"
#include "unit/world.h"

using sim::World;

namespace {
// One platform call: the world it lands in, held for the call's length (the world-wide lock
// in real-time mode, nothing under the baton).
struct Call {
    World& world = World::current();
    sim::CallGuard guard{world.scheduler()};
};
}  // namespace

int plat_open(const char* path, int flags) {
    return Call().world.devices().open(path, flags);
}
int plat_close(int fd) {
    return Call().world.devices().close(fd);
}
long plat_read(int fd, void* buf, size_t count) {
    return Call().world.devices().read(fd, buf, count);
}
long plat_write(int fd, const void* buf, size_t count) {
    return Call().world.devices().write(fd, buf, count);
}
long plat_lseek(int fd, long offset, int whence) {
    return Call().world.devices().lseek(fd, offset, whence);
}

void* plat_mmap(int fd, size_t length) {
    void* p = Call().world.devices().mmap(fd, length);
    return p == MAP_FAILED ? PLAT_MAP_FAILED : p;
}
int plat_munmap(void* addr, size_t length) {
    return Call().world.devices().munmap(addr, length);
}
namespace {
// As on the control unit: only a regular file is read as a file; a directory, a FIFO or a
// device node at its path is refused with the errno given here.
int not_regular_error(sim::FileKind kind) {
    return kind == sim::FileKind::kDirectory ? EISDIR : EINVAL;
}
}  // namespace

int plat_stat_size(const char* path, int64_t* size) {
    Call call;
    auto& devices = call.world.devices();
    const auto kind = devices.kind(path);
    if (!kind) {
        return -1;
    }
    if (*kind != sim::FileKind::kRegular) {
        errno = not_regular_error(*kind);
        return -1;
    }
    return devices.stat_size(path, size);
}

// A buffered file is a stream of the simulated file system, owned by the world's devices.
// One opened for reading is opened without blocking (a FIFO would wait for a writer) and
// kept only when it is a regular file, as on the control unit.
plat_file* plat_fopen(const char* path, const char* mode) {
    int flags = O_RDONLY;
    if (mode[0] == 'w' || mode[0] == 'a') {
        flags = O_WRONLY;
    }
    if (mode[1] == '+') {
        flags = O_RDWR;
    }
    Call call;
    auto& devices = call.world.devices();
    if (mode[0] != 'r') {
        return devices.fopen(path, flags);
    }
    plat_file* file = devices.fopen(path, flags | O_NONBLOCK);
    if (file == nullptr) {
        return nullptr;
    }
    const sim::FileKind kind = *devices.fd_kind(devices.stream_fd(file));
    if (kind != sim::FileKind::kRegular) {
        devices.fclose(file);
        errno = not_regular_error(kind);
        return nullptr;
    }
    return file;
}

size_t plat_fread(void* buf, size_t size, size_t count, plat_file* file) {
    if (size == 0 || count == 0) {
        return 0;
    }
    Call call;
    auto& devices = call.world.devices();
    const int fd = devices.stream_fd(file);
    auto* out = static_cast<uint8_t*>(buf);
    size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        long n = devices.read(fd, out + done, total - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done / size;
}

int plat_fseek(plat_file* file, long offset, int whence) {
    Call call;
    auto& devices = call.world.devices();
    return devices.lseek(devices.stream_fd(file), offset, whence) < 0 ? -1 : 0;
}

char* plat_fgets(char* buf, int size, plat_file* file) {
    if (size <= 0) {
        return nullptr;
    }
    Call call;
    auto& devices = call.world.devices();
    const int fd = devices.stream_fd(file);
    int used = 0;
    while (used < size - 1) {
        char c;
        if (devices.read(fd, &c, 1) != 1) {
            break;
        }
        buf[used++] = c;
        if (c == '\n') {
            break;
        }
    }
    if (used == 0) {
        return nullptr;
    }
    buf[used] = '\0';
    return buf;
}

int plat_fclose(plat_file* file) {
    return Call().world.devices().fclose(file);
}

namespace {
void check_window(World& world, volatile uint32_t* window) {
    if (window == nullptr || window != world.devices().window()) {
        throw sim::Stopped{sim::Stopped::Reason::kCrash,
                           "register access through a window that is not mapped"};
    }
}
}  // namespace

uint32_t plat_reg_read(volatile uint32_t* window, uint32_t index) {
    Call call;
    World& world = call.world;
    check_window(world, window);
    return world.fpga().read(index);
}

void plat_reg_write(volatile uint32_t* window, uint32_t index, uint32_t value) {
    Call call;
    World& world = call.world;
    check_window(world, window);
    world.fpga().write(index, value);
}

// Sleeps, locks, threads and the exit go to the scheduler, which takes the world itself and
// lets it go while the caller waits.
namespace {
// A sleep that reaches the scenario's stop signal is cut there: the sleeping thread takes
// the signal, runs the program's handler as ordinary code and ends the run with its status
// (128 + the signal's number without a handler, as a process killed by it); a handler that
// declines lets the rest of the sleep go on.
void sleep_taking_signals(uint64_t ns) {
    World& world = World::current();
    std::optional<sim::Scenario::StopSignal> signal;
    uint64_t now = 0;
    {
        Call call;
        signal = call.world.claim_stop_signal(ns);
        now = call.world.clock().now_ns();
    }
    if (!signal) {
        world.scheduler().sleep_ns(ns);
        return;
    }
    const uint64_t before = signal->at_ns > now ? signal->at_ns - now : 0;
    world.scheduler().sleep_ns(before);
    const World::StopHandler handler = world.stop_handler();
    const int status = handler != nullptr ? handler(signal->number) : 128 + signal->number;
    if (status >= 0) {
        std::fflush(stdout);
        world.scheduler().exit(status);
    }
    world.scheduler().sleep_ns(ns - before);
}
}  // namespace

void plat_usleep(uint32_t microseconds) {
    sleep_taking_signals(uint64_t{microseconds} * sim::kNsPerUs);
}
void plat_sleep(uint32_t seconds) {
    sleep_taking_signals(uint64_t{seconds} * sim::kNsPerS);
}

uint64_t plat_monotonic_ns() {
    return Call().world.clock().now_ns();
}
int64_t plat_utc_seconds() {
    return sim::kUtcEpochSeconds +
           static_cast<int64_t>(Call().world.clock().now_ns() / sim::kNsPerS);
}

int plat_host_name(char* buf, size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::string& name = Call().world.scenario().host_name;
    const size_t n = std::min(name.size(), size - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return 0;
}

namespace {
// The host's disk as the disk-full fault makes it: the temporary file is made, but no byte
// fits on it.
ssize_t write_to_full_disk(int /*fd*/, const void* /*buf*/, size_t /*count*/) {
    errno = ENOSPC;
    return -1;
}
constexpr HostFileCalls kFullDisk = {write_to_full_disk, ::fsync, ::rename};
// A disk that fills during a write: the first half of the bytes fits, then no more.
ssize_t write_until_full(int fd, const void* buf, size_t count) {
    const ssize_t n = count > 1 ? ::write(fd, buf, count / 2) : 0;
    if (n < 0) {
        return n;
    }
    if (n == 0) {
        errno = ENOSPC;
        return -1;
    }
    return n;
}
constexpr HostFileCalls kFillingDisk = {write_until_full, ::fsync, ::rename};
}  // namespace

// A file of the host, not of the simulated file system: tests and tools read it.
int plat_write_file_atomic(const char* path, const void* data, size_t size) {
    Call call;
    const bool takes = call.world.disk_takes_write();
    const bool full = !takes || call.world.scenario().has_fault(sim::Fault::Kind::kDiskFull);
    return host_write_file_atomic(path, data, size, full ? kFullDisk : kHostFileCalls);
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

int plat_lock_unit(const char* record, char* holder, size_t size) {
    return Call().world.lock_unit(record, holder, size);
}
const char* plat_unit_lock_path() {
    return Call().world.unit_lock_path().c_str();
}
int plat_process_id() {
    return static_cast<int>(::getpid());
}

// Files of the host, as the result files are.
int plat_read_host_file(const char* path, char* buf, size_t size, size_t* length) {
    return host_read_file(path, buf, size, length);
}
int plat_set_aside_file(const char* path, const char* suffix) {
    return host_set_aside_file(path, suffix);
}
const char* plat_state_folder() {
    // A fact of the scenario, read at no moment of the simulated unit.
    const std::string& folder = sim::World::current().scenario().state_dir;
    return folder.empty() ? nullptr : folder.c_str();
}

int plat_append_file_synced(const char* path, const void* data, size_t size) {
    const bool takes = Call().world.disk_takes_write();
    return host_append_file_synced(path, data, size, takes ? kHostFileCalls : kFillingDisk);
}

bool plat_stderr_is_terminal() {
    return Call().world.scenario().stderr_terminal;
}
void plat_stderr_write(const char* text) {
    Call call;
    call.world.note_stderr(text);
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void plat_on_stop_signal(int (*handler)(int signal_number)) {
    Call().world.set_stop_handler(handler);
}

void* plat_malloc(size_t size) {
    return Call().world.allocate(size);
}
void plat_free(void* ptr) {
    Call().world.release(ptr);
}

void plat_mutex_lock(plat_mutex* mutex) {
    World::current().lock(mutex);
}
void plat_mutex_unlock(plat_mutex* mutex) {
    World::current().unlock(mutex);
}

int plat_thread_start(plat_thread* thread, void* (*fn)(void*), void* arg) {
    World& world = World::current();
    const int started = world.scheduler().start(fn, arg, &thread->handle);
    if (started == 0) {
        world.note_thread_started();
    }
    return started;
}
int plat_thread_join(plat_thread* thread) {
    World& world = World::current();
    const int joined = world.scheduler().join(thread->handle);
    if (joined == 0) {
        world.note_thread_joined();
    }
    return joined;
}

void plat_exit(int status) {
    World::current().scheduler().exit(status);
}
