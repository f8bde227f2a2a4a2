// Hex text to bytes, two characters per byte, and in-place byte reversal. Stateless and
// allocation-free; bad input is reported on standard output.
#pragma once

#include <cstdint>

// Digit value 0 to 15 of a hex character; 255 (after "input value error: %c\n") otherwise.
uint8_t c2hex(uint8_t c);

// (c2hex(high) * 16) XOR c2hex(low), kept to 8 bits.
uint8_t twoc2hex(uint8_t high, uint8_t low);

// Converts exactly `inlen` characters of `src` (no terminator needed) into (inlen + 1) / 2
// bytes at `dst`; an odd last character fills the high nibble only. Returns the byte count,
// or -1 (after a parameter error line) for null pointers or a length of 0 or less.
int32_t s2hex(uint8_t* dst, const char* src, int32_t inlen);

// Reverses the first `len` bytes of `buf` in place.
void rev(uint8_t* buf, uint8_t len);
