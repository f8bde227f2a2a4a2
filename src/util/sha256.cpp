/*
 * Hashes a file in 4096-byte chunks, so memory use does not grow with its size, then spells the
 * digest out as hex.
 */
#include "util/sha256.h"

#include <sys/types.h>

#include <sha2.h>

#include <cstdio>

#include "platform/platform.h"

int sha256_file_hex(const char* path, char (&hex)[SHA256_HEX_BYTES], int64_t* size) {
    plat_file* file = plat_fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    SHA2_CTX context;
    SHA256Init(&context);
    uint8_t chunk[4096];
    int64_t total = 0;
    for (;;) {
        const size_t got = plat_fread(chunk, 1, sizeof chunk, file);
        if (got == 0) {
            break;
        }
        SHA256Update(&context, chunk, got);
        total += static_cast<int64_t>(got);
    }
    plat_fclose(file);
    uint8_t digest[SHA256_DIGEST_BYTES];
    SHA256Final(digest, &context);
    for (size_t i = 0; i < SHA256_DIGEST_BYTES; ++i) {
        // Size 3 leaves room for two digits and a terminator, which the next pair overwrites; the
        // last lands at index 64.
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    *size = total;
    return 0;
}
