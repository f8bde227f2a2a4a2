// The hex helpers on any text.
//
// Input: a byte choosing the call of s2hex (bits 0-1: the whole text, a length of 0 or less
// from the next byte, a null destination, a null text), then the text.
// Invariant: c2hex gives the digit value of each hex digit and 255 for every other character;
// twoc2hex and s2hex combine those values as (high * 16) XOR low, an odd last character as
// its value * 16; a text of hex digits reads back as the same digits, and s2hex returns the
// bytes written, (n + 1) / 2; refused arguments give -1 and write nothing. rev reverses
// exactly the first length % 256 bytes, and twice gives the bytes back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.h"
#include "input.h"
#include "util/pattern.h"

using namespace fuzz;

namespace {

uint8_t digit_value(uint8_t c) {
    const std::string digits = "0123456789abcdef";
    const size_t at = digits.find(static_cast<char>(std::tolower(c)));
    return at == std::string::npos ? 0xFF : static_cast<uint8_t>(at);
}

uint8_t pair_value(uint8_t high, uint8_t low) {
    return static_cast<uint8_t>(digit_value(high) << 4 ^ digit_value(low));
}

void check_s2hex(uint8_t how, Input& in) {
    const uint8_t negative = in.u8();
    const Bytes text = in.rest();
    const char* src = reinterpret_cast<const char*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    Bytes dst((text.size() + 1) / 2);
    uint8_t* to = dst.data();
    Bytes spare(4, 0xEE);
    switch (how & 3) {
        case 1:
            n = -static_cast<int32_t>(negative);
            to = spare.data();
            break;
        case 2:
            to = nullptr;
            break;
        case 3:
            src = nullptr;
            to = spare.data();
            break;
        default:
            break;
    }
    if (n <= 0 || src == nullptr || to == nullptr) {
        FUZZ_CHECK(s2hex(to, src, n) == -1, "refused arguments (length %d) did not give -1", n);
        FUZZ_CHECK(spare == Bytes(4, 0xEE), "refused arguments wrote bytes");
        return;
    }
    const int32_t written = s2hex(to, src, n);
    FUZZ_CHECK(written == (n + 1) / 2, "%d characters gave %d bytes", n, written);
    bool all_digits = true;
    for (int32_t i = 0; i < n; ++i) {
        all_digits = all_digits && digit_value(text[i]) != 0xFF;
    }
    for (int32_t i = 0; i < n / 2; ++i) {
        FUZZ_CHECK(dst[i] == pair_value(text[2 * i], text[2 * i + 1]),
                   "byte %d is 0x%02x for characters 0x%02x 0x%02x", i, dst[i], text[2 * i],
                   text[2 * i + 1]);
    }
    if (n % 2 != 0) {
        FUZZ_CHECK(dst[n / 2] == static_cast<uint8_t>(digit_value(text[n - 1]) << 4),
                   "the odd last character 0x%02x gave 0x%02x", text[n - 1], dst[n / 2]);
    }
    if (all_digits) {
        std::string back;
        char hex[3];
        for (uint8_t b : dst) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            back += hex;
        }
        std::string lower;
        for (uint8_t c : text) {
            lower += static_cast<char>(std::tolower(c));
        }
        if (n % 2 != 0) {
            lower += '0';
        }
        FUZZ_CHECK(back == lower, "hex text %s read back as %s", lower.c_str(), back.c_str());
    }
}

void check_rev(const Bytes& text) {
    Bytes buf = text;
    const auto len = static_cast<uint8_t>(text.size());
    rev(buf.data(), len);
    for (size_t i = 0; i < buf.size(); ++i) {
        const uint8_t want = i < len ? text[len - 1 - i] : text[i];
        FUZZ_CHECK(buf[i] == want, "byte %zu after reversing %u of %zu bytes", i, len, text.size());
    }
    rev(buf.data(), len);
    FUZZ_CHECK(buf == text, "reversing twice did not give the bytes back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t how = in.u8();
    const Bytes all(data, data + size);
    for (uint8_t c : all) {
        FUZZ_CHECK(c2hex(c) == digit_value(c), "c2hex(0x%02x) is %d", c, c2hex(c));
    }
    if (size >= 2) {
        FUZZ_CHECK(twoc2hex(data[0], data[1]) == pair_value(data[0], data[1]),
                   "twoc2hex(0x%02x, 0x%02x)", data[0], data[1]);
    }
    check_rev(all);
    check_s2hex(how, in);
    return 0;
}
