/*
 * Reads a bounded regular file into the caller's buffer, and renames a file out of the way within
 * its folder. Both report failure as -1 with errno.
 */
#include "platform/host/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int host_read_file(const char* path, char* buf, size_t size, size_t* length) {
    // O_NONBLOCK: a FIFO named here must not hold the program before it is refused.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself failed, st is still zeroed, so the error becomes EINVAL.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    size_t used = 0;
    for (;;) {
        char extra = 0;
        // Once the buffer is full, a one-byte probe tells an exact fit from a larger file. With
        // size 4, a 4-byte file fills buf, the probe reads 0 and the call succeeds; a 5-byte file
        // gives the probe 1 byte and ends in EFBIG.
        char* to = used < size ? buf + used : &extra;
        const size_t room = used < size ? size - used : 1;
        const ssize_t n = ::read(fd, to, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (used >= size) {
            ::close(fd);
            errno = EFBIG;  // a byte beyond the bound: the file is larger than any it may be
            return -1;
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    *length = used;
    return 0;
}

int host_set_aside_file(const char* path, const char* suffix) {
    const std::string aside = std::string(path) + suffix;
    if (aside.size() >= PATH_MAX || ::rename(path, aside.c_str()) != 0) {
        if (aside.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
        }
        return -1;
    }
    // "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
    const std::string folder = [&] {
        const std::string p(path);
        const size_t slash = p.rfind('/');
        return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
    }();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened, so a folder that cannot be opened or flushed does not
    // change the result.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}
