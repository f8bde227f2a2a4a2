#include "platform/host/unit_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int host_lock_file(const char* path, const char* record, char* holder, size_t size, int* fd) {
    if (size > 0) {
        holder[0] = '\0';
    }
    // Read and write to leave the record; read alone where another user made the file (a
    // folder with the sticky bit such as /run/lock): the lock holds all the same.
    bool writable = true;
    int f = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (f < 0 && errno == EACCES) {
        writable = false;
        f = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (f < 0) {
        return -1;
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(f);
            errno = error;
            return -1;
        }
        const ssize_t n = size > 1 ? ::pread(f, holder, size - 1, 0) : 0;
        if (size > 0) {
            holder[n > 0 ? n : 0] = '\0';
        }
        ::close(f);
        return 1;
    }
    if (writable) {
        const size_t length = std::strlen(record);
        if (::ftruncate(f, 0) != 0 || ::pwrite(f, record, length, 0) != static_cast<ssize_t>(length)) {
            // The lock is taken all the same; a holder without a record is told as such.
        }
    }
    *fd = f;
    return 0;
}
