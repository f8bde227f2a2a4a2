// The platform layer on the control unit's Linux: plain system calls and the C library.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

int plat_stat_size(const char* path, int64_t* size) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return -1;
    }
    *size = st.st_size;
    return 0;
}

plat_file* plat_fopen(const char* path, const char* mode) {
    return reinterpret_cast<plat_file*>(std::fopen(path, mode));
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
