#include "platform/linux/journal_stdout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Where the next byte stands: at the start of a line or within one.
bool at_line_start = true;

bool write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The stream's writer: the bytes as they come, with "<3>" before a line's first '!'. Called
// under the stream's lock, so the position is the stream's alone.
ssize_t write_marked(void*, const char* buf, size_t size) {
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        if (at_line_start && buf[i] == '!') {
            if (!write_all(buf + from, i - from) || !write_all("<3>", 3)) {
                return -1;
            }
            from = i;
        }
        at_line_start = buf[i] == '\n';
    }
    return write_all(buf + from, size - from) ? static_cast<ssize_t>(size) : -1;
}

// JOURNAL_STREAM is "DEVICE:INODE", both decimal.
bool stdout_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const uint64_t device = std::strtoull(named, &end, 10);
    if (errno != 0 || end == named || *end != ':') {
        return false;
    }
    const char* inode_text = end + 1;
    const uint64_t inode = std::strtoull(inode_text, &end, 10);
    if (errno != 0 || end == inode_text || *end != '\0') {
        return false;
    }
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
           static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace

bool linux_mark_failures_for_journal() {
    if (!stdout_is_journal()) {
        return false;
    }
    const cookie_io_functions_t calls{nullptr, write_marked, nullptr, nullptr};
    std::FILE* marked = ::fopencookie(nullptr, "w", calls);
    if (marked == nullptr) {
        return false;
    }
    std::fflush(stdout);
    ::setvbuf(marked, nullptr, _IOLBF, 0);
    at_line_start = true;
    stdout = marked;
    return true;
}
