/*
 * Turns hex text into bytes and reverses byte buffers; s2hex walks the text two characters at a
 * time through twoc2hex and c2hex, and a bad character prints a line without stopping the
 * conversion.
 */
#include "util/pattern.h"

#include <cstdio>

namespace {
constexpr uint8_t kHexInvalid = 0xFF;
}

uint8_t c2hex(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c & 0x0Fu);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    printf("input value error: %c\n", c);
    return kHexInvalid;
}

uint8_t twoc2hex(uint8_t high, uint8_t low) {
    // Two statements keep the high character's message ahead of the low one's.
    const uint8_t h = c2hex(high);
    const uint8_t l = c2hex(low);
    // The 255 of a bad digit is not masked: '1' and 'g' give 0x10 XOR 0xFF = 0xEF.
    return static_cast<uint8_t>((h << 4) ^ l);
}

int32_t s2hex(uint8_t* dst, const char* src, int32_t inlen) {
    if (src == nullptr || inlen <= 0 || dst == nullptr) {
        printf("s2hex para error dst(%p), src(%p), inlen(%d)\n", static_cast<void*>(dst),
               static_cast<const void*>(src), inlen);
        return -1;
    }
    const int32_t pairs = inlen / 2;
    for (int32_t i = 0; i < pairs; ++i) {
        dst[i] = twoc2hex(static_cast<uint8_t>(src[2 * i]), static_cast<uint8_t>(src[2 * i + 1]));
    }
    if (inlen % 2 != 0) {
        // A lone last digit is the high nibble of a byte whose low nibble is 0.
        dst[pairs] = static_cast<uint8_t>(c2hex(static_cast<uint8_t>(src[inlen - 1])) << 4);
    }
    return pairs + inlen % 2;
}

void rev(uint8_t* buf, uint8_t len) {
    // With a length of 0, `len - 1u` below would wrap to 4294967295 and the swaps would run
    // outside the buffer.
    if (len == 0) {
        return;
    }
    for (uint32_t i = 0, j = len - 1u; i < j; ++i, --j) {
        const uint8_t tmp = buf[i];
        buf[i] = buf[j];
        buf[j] = tmp;
    }
}
