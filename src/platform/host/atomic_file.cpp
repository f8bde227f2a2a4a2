#include "platform/host/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const HostFileCalls kHostFileCalls = {::write, ::fsync, ::rename};

namespace {

constexpr const char kTemporarySuffix[] = ".XXXXXX";
constexpr size_t kSuffixBytes = sizeof kTemporarySuffix - 1;

struct Verdict {
    const char* why;  // null: the path can be written
    int error;        // the errno a write refused for it sets
};

// The folder part of a path ("." for none, "/" for the root) and the offset of its last part.
std::string folder_of(const std::string& path, size_t* base_at) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *base_at = 0;
        return ".";
    }
    *base_at = slash + 1;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What an existing path is, through lstat: a link is taken as it is, never followed.
Verdict existing_kind(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        switch (errno) {
            case ENOENT:
                return {nullptr, 0};
            case ENAMETOOLONG:
                return {"the name is too long", ENAMETOOLONG};
            case EACCES:
                return {"its folder is not writable", EACCES};
            default:
                return {"its folder does not exist", ENOENT};  // ENOTDIR, ELOOP
        }
    }
    if (S_ISDIR(st.st_mode)) {
        return {"is a directory", EISDIR};
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return {"is not a regular file", EINVAL};
    }
    return {nullptr, 0};
}

Verdict check(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return {"the name is empty", ENOENT};
    }
    const std::string text(path);
    if (text.size() >= PATH_MAX) {
        return {"the name is too long", ENAMETOOLONG};
    }
    size_t base_at = 0;
    const std::string folder = folder_of(text, &base_at);
    if (base_at == text.size()) {  // "DIR/": a folder's name, not a file's
        struct stat st {};
        return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)
                   ? Verdict{"is a directory", EISDIR}
                   : Verdict{"its folder does not exist", ENOENT};
    }
    if (text.size() - base_at > NAME_MAX) {
        return {"the name is too long", ENAMETOOLONG};
    }
    if (const Verdict kind = existing_kind(path); kind.why != nullptr) {
        return kind;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return errno == EACCES ? Verdict{"its folder is not writable", EACCES}
                               : Verdict{"its folder does not exist", ENOENT};
    }
    if (!S_ISDIR(st.st_mode)) {
        return {"its folder does not exist", ENOENT};
    }
    // With the rights the write itself has (the effective ones): root may write into a
    // folder of mode 0555, nobody into one on a read-only file system.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return {"its folder is not writable", EACCES};
    }
    if (host_temporary_name(path).empty()) {
        return {"the name is too long", ENAMETOOLONG};
    }
    return {nullptr, 0};
}

void put_reason(const char* why, char* out, size_t size) {
    if (out != nullptr && size > 0) {
        std::snprintf(out, size, "%s", why);
    }
}

// Flushes the folder of `path`, so that the rename itself survives a power loss. A file
// system that cannot flush a folder (EINVAL) has nothing to flush.
int sync_folder(const std::string& folder, const HostFileCalls& calls) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int synced = calls.fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced == 0 || saved == EINVAL ? 0 : -1;
}

}  // namespace

int host_check_output_path(const char* path, char* why, size_t size) {
    const Verdict verdict = check(path);
    if (verdict.why == nullptr) {
        return 0;
    }
    put_reason(verdict.why, why, size);
    return -1;
}

std::string host_temporary_name(const char* path) {
    const std::string text(path);
    size_t base_at = 0;
    folder_of(text, &base_at);
    size_t keep = text.size() - base_at;  // of the last part
    if (keep + kSuffixBytes > NAME_MAX) {
        keep = NAME_MAX - kSuffixBytes;
    }
    const size_t whole = base_at + keep + kSuffixBytes;
    if (whole >= PATH_MAX) {
        const size_t over = whole - (PATH_MAX - 1);
        if (over > keep) {
            return std::string();
        }
        keep -= over;
    }
    return text.substr(0, base_at + keep) + kTemporarySuffix;
}

int host_write_file_atomic(const char* path, const void* data, size_t size,
                           const HostFileCalls& calls) {
    if (const Verdict verdict = check(path); verdict.why != nullptr) {
        errno = verdict.error;
        return -1;
    }
    // mkstemp makes the temporary file beside the target, so that rename stays within one
    // file system and replaces the target in one step.
    std::string temp = host_temporary_name(path);
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return -1;
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = ::fchmod(fd, 0644) == 0;
    while (ok && done < size) {
        const ssize_t n = calls.write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            errno = ENOSPC;  // a write that takes nothing: the disk has no room
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && calls.fsync(fd) == 0;
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        saved = errno;
        ok = false;
    }
    if (ok) {
        // The target is looked at again just before it is replaced.
        const Verdict kind = existing_kind(path);
        if (kind.why != nullptr) {
            saved = kind.error;
            ok = false;
        }
    }
    if (ok && calls.rename(temp.c_str(), path) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    size_t base_at = 0;
    return sync_folder(folder_of(path, &base_at), calls);
}
