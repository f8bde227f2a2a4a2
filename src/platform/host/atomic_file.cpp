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

// What the last part of `path` is once its links are followed: 0 with *mode, ENOENT when
// nothing stands there (a new name or a link to one), or the stat's error.
int kind_of(const char* path, mode_t* mode) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return errno;
    }
    *mode = st.st_mode;
    return 0;
}

Verdict verdict_of_kind(const char* path) {
    mode_t mode = 0;
    switch (kind_of(path, &mode)) {
        case 0:
            break;
        case ENOENT:
            return {nullptr, 0};
        case ENAMETOOLONG:
            return {"the name is too long", ENAMETOOLONG};
        case EACCES:
            return {"its folder is not writable", EACCES};
        case ELOOP:
            return {"is a link that leads to itself", ELOOP};
        default:
            return {"its folder does not exist", ENOENT};  // ENOTDIR
    }
    if (S_ISDIR(mode)) {
        return {"is a directory", EISDIR};
    }
    if (!S_ISREG(mode)) {
        return {"is not a regular file", EINVAL};
    }
    return {nullptr, 0};
}

// How the file is written: replaced through a temporary file beside it, or appended to.
enum class Use { kReplaced, kAppended };

Verdict check(const char* path, std::string* target, Use use = Use::kReplaced) {
    if (path == nullptr || path[0] == '\0') {
        return {"the name is empty", ENOENT};
    }
    const std::string text(path);
    if (text.size() >= PATH_MAX) {
        return {"the name is too long", ENAMETOOLONG};
    }
    size_t base_at = 0;
    folder_of(text, &base_at);
    if (base_at == text.size()) {  // "DIR/": a folder's name, not a file's
        struct stat st {};
        return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)
                   ? Verdict{"is a directory", EISDIR}
                   : Verdict{"its folder does not exist", ENOENT};
    }
    if (text.size() - base_at > NAME_MAX) {
        return {"the name is too long", ENAMETOOLONG};
    }
    // A descriptor of the process (/dev/stdout, /proc/self/fd/1): a stream, even when it
    // leads to a file, which a rename over it would take from the program's own output.
    bool through_proc = false;
    *target = host_output_target(path, &through_proc);
    if (through_proc) {
        return {"is a stream of the program, not a file", EINVAL};
    }
    // A link is followed to what it names, which is judged as if it had been named itself.
    if (const Verdict kind = verdict_of_kind(path); kind.why != nullptr) {
        return kind;
    }
    if (target->empty()) {
        return {"is a link that leads to itself", ELOOP};
    }
    // A file that is appended to needs no room beside it; whether it can be written now is
    // told by the first append.
    if (use == Use::kAppended) {
        return {nullptr, 0};
    }
    const std::string folder = folder_of(*target, &base_at);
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
    if (host_temporary_name(target->c_str()).empty()) {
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

std::string host_output_target(const char* path, bool* through_proc) {
    std::string at(path);
    for (int hops = 0; hops < 40; ++hops) {
        if (through_proc != nullptr && at.rfind("/proc/", 0) == 0) {
            *through_proc = true;
        }
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return at;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) {
            return at;
        }
        link[n] = '\0';
        size_t base_at = 0;
        const std::string folder = folder_of(at, &base_at);
        at = link[0] == '/' ? std::string(link) : folder + "/" + link;
    }
    return std::string();
}

bool host_same_output_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    const bool a_there = ::stat(a, &sa) == 0;
    const bool b_there = ::stat(b, &sb) == 0;
    if (a_there || b_there) {
        return a_there && b_there && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    // Neither exists yet: the same name in the same folder, once links are followed.
    const auto where = [](const char* path) {
        const std::string target = host_output_target(path);
        size_t base_at = 0;
        const std::string folder = folder_of(target, &base_at);
        char real[PATH_MAX];
        if (::realpath(folder.c_str(), real) == nullptr) {
            return target;
        }
        return std::string(real) + "/" + target.substr(base_at);
    };
    return where(a) == where(b);
}

int host_check_output_path(const char* path, char* why, size_t size) {
    std::string target;
    const Verdict verdict = check(path, &target);
    if (verdict.why == nullptr) {
        return 0;
    }
    put_reason(verdict.why, why, size);
    return -1;
}

int host_check_append_path(const char* path, char* why, size_t size) {
    std::string target;
    const Verdict verdict = check(path, &target, Use::kAppended);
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
    std::string target;
    if (const Verdict verdict = check(path, &target); verdict.why != nullptr) {
        errno = verdict.error;
        return -1;
    }
    // mkstemp makes the temporary file beside the target (what a link names, so that the
    // link stays), so that rename stays within one file system and replaces it in one step.
    std::string temp = host_temporary_name(target.c_str());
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
        const Verdict kind = verdict_of_kind(target.c_str());
        if (kind.why != nullptr) {
            saved = kind.error;
            ok = false;
        }
    }
    if (ok && calls.rename(temp.c_str(), target.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    size_t base_at = 0;
    return sync_folder(folder_of(target, &base_at), calls);
}

int host_remove_output_file(const char* path) {
    bool through_proc = false;
    const std::string target = host_output_target(path, &through_proc);
    struct stat st {};
    if (target.empty() || through_proc || ::lstat(target.c_str(), &st) != 0) {
        if (target.empty() || through_proc) {
            errno = EINVAL;
        }
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (::unlink(target.c_str()) != 0) {
        return -1;
    }
    size_t base_at = 0;
    return sync_folder(folder_of(target, &base_at), kHostFileCalls);
}
