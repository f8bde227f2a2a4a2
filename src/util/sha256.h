// SHA-256 of a file of the control unit, computed with the system's libmd.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_BYTES = 32;
constexpr size_t SHA256_HEX_BYTES = 2 * SHA256_DIGEST_BYTES + 1;  // with the terminator

// Reads the file at `path` whole and leaves its digest in lower-case hex (64 characters and
// a terminator) in `hex` and its length in *size: 0, or -1 when it could not be read.
int sha256_file_hex(const char* path, char (&hex)[SHA256_HEX_BYTES], int64_t* size);
