#include "platform/host/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int host_write_file_atomic(const char* path, const void* data, size_t size) {
    // mkstemp makes the temporary file beside the target, so that rename stays within one
    // file system and replaces the target in one step.
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return -1;
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = ::fchmod(fd, 0644) == 0;
    while (ok && done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}
