#include "platform/host/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int host_append_file_synced(const char* path, const void* data, size_t size,
                            const HostFileCalls& calls) {
    // A link is followed to what it names; only a regular file (or a new one) is written, and
    // anything else is refused before it is opened. O_NONBLOCK: should a FIFO get there in
    // between, the open does not hang on it.
    struct stat before {};
    if (::stat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const ssize_t written = calls.write(fd, data, size);
    const int saved = written < 0 ? errno : 0;
    const bool whole = written >= 0 && static_cast<size_t>(written) == size;
    if (!whole) {
        // The bytes that did go are taken back: st.st_size is where this record began.
        if (::ftruncate(fd, st.st_size) == 0) {
            ::fsync(fd);
        }
        ::close(fd);
        errno = saved != 0 ? saved : ENOSPC;
        return -1;
    }
    const bool synced = calls.fsync(fd) == 0;
    const int sync_error = errno;
    ::close(fd);
    if (!synced) {
        errno = sync_error;
        return -1;
    }
    return 0;
}
