/*
 * Checks the firmware image and words the outcome for a person. Q7_read_image looks at the size,
 * then hashes the file, and turns the first failure into a reason. Q7_report_image takes that
 * reason, and null selects the success line.
 */
#include "run/image.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/TQ7251.h"
#include "platform/platform.h"
#include "util/sha256.h"

namespace {

// The reason a path could not be read as the image, in words a person reads.
const char* reason_of(int error) {
    switch (error) {
        case ENOENT:
            return "it does not exist";
        case EISDIR:
            return "it is a directory, not a file";
        case EINVAL:
            return "it is not a regular file";
        case EACCES:
            return "it may not be read (permission denied)";
        default:
            return strerror(error);
    }
}

}  // namespace

int Q7_read_image(Q7_result_image* image, const char** why) {
    *image = {TQ7251_UPGRADE_FILE, false, 0, {}};
    int64_t size = 0;
    const char* reason = nullptr;
    static char too_large[64];  // outlives the call, as `why` may point to it
    // The size is taken first, so an empty or oversized file is refused without being read. errno
    // has to be read straight after the failing call, before another library call can change it.
    if (plat_stat_size(TQ7251_UPGRADE_FILE, &size) != 0) {
        reason = reason_of(errno);
    } else if (size == 0) {
        reason = "it is empty";
    } else if (size > TQ7251_UPGRADE_MAX_BYTES) {
        snprintf(too_large, sizeof too_large, "it is larger than %" PRId64 " bytes",
                 TQ7251_UPGRADE_MAX_BYTES);
        reason = too_large;
    } else if (sha256_file_hex(TQ7251_UPGRADE_FILE, image->sha256, &image->size) != 0) {
        reason = reason_of(errno);
    } else if (image->size == 0) {
        // The file can shrink between the size check and the hash, so the number of bytes hashed
        // is tested again.
        reason = "it is empty";
    }
    if (reason != nullptr) {
        *image = {TQ7251_UPGRADE_FILE, false, 0, {}};
        *why = reason;
        return -1;
    }
    image->read = true;
    *why = nullptr;
    return 0;
}

void Q7_report_image(const char* program, const char* run_name, const Q7_result_image& image,
                     const char* why) {
    if (why != nullptr) {
        char line[256];
        snprintf(line, sizeof line,
                 "%s: the firmware image %s cannot be used: %s; nothing was powered\n", program,
                 image.path, why);
        // Standard output is flushed first so that lines already printed come before the error
        // when both streams go to one place.
        fflush(stdout);
        plat_stderr_write(line);
        return;
    }
    printf("\n--- %s: firmware image %s, %" PRId64 " bytes, SHA-256 %s\n", run_name, image.path,
           image.size, image.sha256);
}
