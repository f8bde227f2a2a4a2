#include "platform/host/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int host_append_file_synced(const char* path, const void* data, size_t size) {
    // O_NOFOLLOW and O_NONBLOCK: a link is not followed and a FIFO does not hang the open;
    // only a regular file is written.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const ssize_t written = ::write(fd, data, size);
    const int saved = written < 0 ? errno : 0;
    const bool whole = written >= 0 && static_cast<size_t>(written) == size;
    const bool synced = whole && ::fsync(fd) == 0;
    const int sync_error = errno;
    ::close(fd);
    if (!whole) {
        errno = saved != 0 ? saved : ENOSPC;
        return -1;
    }
    if (!synced) {
        errno = sync_error;
        return -1;
    }
    return 0;
}
