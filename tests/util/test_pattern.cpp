/*
 * Checks the hex conversions and the in-place byte reversal, including what the conversions print
 * on bad input. Each conversion call runs between start_capture and end_capture, and its
 * expectations come after the capture ends, so that failure messages do not mix with the text
 * under test. Buffers are prefilled with known bytes, which lets the tests notice writes outside
 * the expected range as well as wrong results. Lengths for rev pass through a wrapper that narrows
 * them as an ordinary call would.
 */
#include "util/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "named_cases.h"

namespace {

using cases::PrintTo;

static_assert(std::is_same_v<decltype(&c2hex), uint8_t (*)(uint8_t)>);
static_assert(std::is_same_v<decltype(&twoc2hex), uint8_t (*)(uint8_t, uint8_t)>);
// The signed result leaves room for -1 as the error value beside the count of bytes written.
static_assert(std::is_same_v<decltype(&s2hex), int32_t (*)(uint8_t*, const char*, int32_t)>);
static_assert(std::is_same_v<decltype(&rev), void (*)(uint8_t*, uint8_t)>);

// No row of kHexCases expects this byte as output, so finding it means the position was left
// alone. Keep that true when adding rows.
constexpr uint8_t kSentinel = 0xEE;

// Flushing first keeps text already buffered in stdout out of the capture. Captures cannot be
// nested, so each start needs its end before the next one.
void start_capture() {
    fflush(stdout);
    testing::internal::CaptureStdout();
}

// The flush pushes out text still held in the stdio buffer, which would otherwise be absent from
// the returned string.
std::string end_capture() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string bytes_of(std::string_view s) {
    return std::string(s);
}

// ---- Conversions: results, bytes written and the exact lines printed ---------------------

enum class Op { C2hex, Twoc2hex, S2hex };

struct HexCase {
    const char* label;
    Op op;
    std::string_view text;  // the characters handed over; s2hex gets exactly text.size()
    int32_t result;         // value returned
    std::string_view out;   // bytes s2hex must write (the rest of the destination stays)
    std::string_view printed;
};

// Rows with a bad digit expect the shifted high digit XORed with the low one, a bad digit counting
// as 255. For 3z that is 0x30 ^ 0xFF = 0xCF, where an OR would give 0xFF; for x5 the high part is
// cut to 0xF0, giving 0xF5.
constexpr HexCase kHexCases[] = {
    {"c2hex of 7", Op::C2hex, "7", 7, "", ""},
    {"c2hex of upper-case F", Op::C2hex, "F", 15, "", ""},
    {"c2hex of lower-case f", Op::C2hex, "f", 15, "", ""},
    {"c2hex of g", Op::C2hex, "g", 255, "", "input value error: g\n"},
    {"twoc2hex of a B", Op::Twoc2hex, "aB", 0xAB, "", ""},
    {"twoc2hex of 0 0", Op::Twoc2hex, "00", 0x00, "", ""},
    {"twoc2hex of 9 f", Op::Twoc2hex, "9f", 0x9F, "", ""},
    {"twoc2hex bad high", Op::Twoc2hex, "x5", 0xF5, "", "input value error: x\n"},
    {"twoc2hex bad low", Op::Twoc2hex, "3z", 0xCF, "", "input value error: z\n"},
    {"twoc2hex both bad, high reported first", Op::Twoc2hex, "G-", 0x0F, "",
     "input value error: G\ninput value error: -\n"},
    {"s2hex even text", Op::S2hex, "1a2B", 2, "\x1A\x2B", ""},
    {"s2hex odd text pads a zero digit silently", Op::S2hex, "abc", 2, "\xAB\xC0", ""},
    {"s2hex single digit", Op::S2hex, "7", 1, "\x70", ""},
    {"s2hex reads only the given length", Op::S2hex, std::string_view("1a2B", 2), 1, "\x1A", ""},
    {"s2hex bad digit in a pair", Op::S2hex, "1g", 1, "\xEF", "input value error: g\n"},
    {"s2hex bad odd last digit", Op::S2hex, "abz", 2, "\xAB\xF0", "input value error: z\n"},
    {"s2hex upper and lower case", Op::S2hex, "FFfe0109", 4, "\xFF\xFE\x01\x09", ""},
};

class Conversion : public ::testing::TestWithParam<HexCase> {};

TEST_P(Conversion, ResultBytesAndLines) {
    const HexCase& c = GetParam();
    std::array<uint8_t, 8> dst{};
    dst.fill(kSentinel);
    // The text is copied into an unterminated buffer: nothing may read past its length.
    std::array<char, 16> text{};
    // The filler is itself a valid digit, so reading too far changes the result instead of passing
    // unnoticed: abc would give a second byte of 0xC5 rather than 0xC0.
    text.fill('5');
    // Rows may hold at most 16 characters of text and 8 bytes of output, the sizes of the two
    // buffers.
    std::copy(c.text.begin(), c.text.end(), text.begin());
    const auto ch = [&](size_t i) { return static_cast<uint8_t>(text[i]); };

    start_capture();
    int32_t result = 0;
    switch (c.op) {
        case Op::C2hex:
            result = c2hex(ch(0));
            break;
        case Op::Twoc2hex:
            result = twoc2hex(ch(0), ch(1));
            break;
        case Op::S2hex:
            result = s2hex(dst.data(), text.data(), static_cast<int32_t>(c.text.size()));
            break;
    }
    const std::string printed = end_capture();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, bytes_of(c.printed));
    const std::string written(dst.begin(), dst.begin() + c.out.size());
    EXPECT_EQ(written, bytes_of(c.out));
    // For c2hex and twoc2hex the expected output is empty, so all eight bytes must still hold the
    // sentinel.
    for (size_t i = c.out.size(); i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], kSentinel) << "byte " << i << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(, Conversion, ::testing::ValuesIn(kHexCases), cases::ByLabel());

// Every one of the 256 character codes: the 22 hex digits map to their values silently, all
// others give 255 and print their own character.
TEST(Pattern, C2hexOverEveryCharacter) {
    constexpr std::string_view lower = "0123456789abcdef";
    constexpr std::string_view upper = "0123456789ABCDEF";
    for (uint32_t code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const char c = static_cast<char>(code);
        // Codes from 128 up may turn negative here, depending on the platform's char, but they
        // still match no digit.
        size_t digit = lower.find(c);
        if (digit == std::string_view::npos) {
            // Only A to F can be found here, because the first search already covers 0 to 9. The
            // position in either string is the digit's value.
            digit = upper.find(c);
        }
        start_capture();
        const uint8_t value = c2hex(static_cast<uint8_t>(code));
        const std::string printed = end_capture();
        if (digit == std::string_view::npos) {
            EXPECT_EQ(value, 255);
            // Joining strings keeps a zero character, so for code 0 the printed line must contain
            // that byte too.
            EXPECT_EQ(printed, std::string("input value error: ") + c + "\n");
        } else {
            EXPECT_EQ(value, digit);
            EXPECT_EQ(printed, "");
        }
    }
}

// ---- s2hex parameter errors --------------------------------------------------------------

struct ParamCase {
    const char* label;
    bool null_dst;
    bool null_src;
    int32_t inlen;
};

constexpr ParamCase kParamCases[] = {
    {"length 0", false, false, 0},       {"negative length", false, false, -3},
    {"null text", false, true, 4},       {"null destination", true, false, 4},
    {"everything wrong", true, true, 0},
};

class S2hexParameters : public ::testing::TestWithParam<ParamCase> {};

TEST_P(S2hexParameters, AreRejected) {
    const ParamCase& c = GetParam();
    std::array<uint8_t, 4> buf{};
    buf.fill(kSentinel);
    uint8_t* dst = c.null_dst ? nullptr : buf.data();
    const char* src = c.null_src ? nullptr : "1234";

    char expected[128];
    // The text of %p depends on the platform, so the expected line is formatted from the same
    // pointers that s2hex receives.
    snprintf(expected, sizeof expected, "s2hex para error dst(%p), src(%p), inlen(%d)\n",
             static_cast<void*>(dst), static_cast<const void*>(src), c.inlen);

    start_capture();
    const int32_t result = s2hex(dst, src, c.inlen);
    const std::string printed = end_capture();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, expected);
    // Runs for null destinations as well, where buf was never handed over and the check holds
    // trivially.
    for (uint8_t b : buf) {
        EXPECT_EQ(b, kSentinel);
    }
}

INSTANTIATE_TEST_SUITE_P(, S2hexParameters, ::testing::ValuesIn(kParamCases), cases::ByLabel());

// ---- rev ---------------------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
// A caller's wider length, narrowed implicitly at the call.
void rev_wide(uint8_t* buf, uint32_t len) {
    rev(buf, len);
}
#pragma GCC diagnostic pop

struct RevCase {
    const char* label;
    uint32_t len;       // length handed over, before narrowing
    uint32_t reversed;  // how many leading bytes end up reversed
};

// Lengths 0 and 1 both count as nothing reversed, since turning a single byte round changes
// nothing. The last two rows follow from the 8-bit length: 261 - 256 = 5.
constexpr RevCase kRevCases[] = {
    {"length 0", 0, 0},           {"single byte", 1, 0},        {"two bytes", 2, 2},
    {"five bytes", 5, 5},         {"six bytes", 6, 6},          {"255 bytes", 255, 255},
    {"256 arrives as 0", 256, 0}, {"261 arrives as 5", 261, 5},
};

class Rev : public ::testing::TestWithParam<RevCase> {};

TEST_P(Rev, ReversesTheLeadingBytesInPlace) {
    const RevCase& c = GetParam();
    // 300 bytes exceed the longest length in the table, so a length that was not cut would stay in
    // bounds and show up as a mismatch.
    std::array<uint8_t, 300> buf{};
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i + 1);
    }
    std::array<uint8_t, 300> expected = buf;
    std::reverse(expected.begin(), expected.begin() + c.reversed);
    rev_wide(buf.data(), c.len);
    // Comparing whole arrays also proves that the bytes after the reversed part did not move.
    EXPECT_EQ(buf, expected);
}

INSTANTIATE_TEST_SUITE_P(, Rev, ::testing::ValuesIn(kRevCases), cases::ByLabel());

// Spells out the expected order by hand, without relying on std::reverse. With an odd length the
// middle byte stays in place.
TEST(Pattern, RevOfFiveBytes) {
    std::array<uint8_t, 5> five{1, 2, 3, 4, 5};
    rev(five.data(), 5);
    EXPECT_EQ(five, (std::array<uint8_t, 5>{5, 4, 3, 2, 1}));
}

}  // namespace
