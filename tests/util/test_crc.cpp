/*
 * Checks CRC5, CRC8 and CRC16 against several kinds of evidence: fixed check values, a slow
 * bitwise model, the rule behind the CRC16 tables and values from another library. Table-driven
 * cases go through run, which picks a wrapper by Algo, and the wrapper narrows a 32-bit count to
 * the width the tested function takes. The random tests call the functions directly and compare
 * CRC values with reference_crc, which works bit by bit without calling them. The random
 * generators have fixed seeds, so a failing round can be repeated.
 */
#include "util/crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <type_traits>
#include <vector>

#include "named_cases.h"

namespace {

using cases::PrintTo;

// The count widths are part of the interface: a caller's wider count arrives cut.
static_assert(std::is_same_v<decltype(&CRC5), uint8_t (*)(const uint8_t*, uint8_t)>);
// With a 16-bit count CRC16 can cover up to 65535 bytes, while the 8-bit counts stop at 255.
static_assert(std::is_same_v<decltype(&CRC16), uint16_t (*)(const uint8_t*, uint16_t)>);
static_assert(std::is_same_v<decltype(&CRC8), uint8_t (*)(const uint8_t*, uint8_t)>);

const uint8_t* bytes(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

// ---- Independent bit-by-bit reference built from the catalogue parameters ----------------

struct CrcModel {
    // Must stay below 32, because reference_crc shifts 1u left by it to build the mask.
    int width;
    uint32_t poly;  // normal (unreflected) form
    uint32_t init;
    bool refin;
    bool refout;
    uint32_t xorout;
};

constexpr CrcModel kCrc5Model{5, 0x05, 0x1F, false, false, 0};
// The polynomial stays in normal form although this CRC is reflected. Mirrored over 16 bits,
// 0x8005 becomes 0xA001, the constant that the table test shifts with.
constexpr CrcModel kModbusModel{16, 0x8005, 0xFFFF, true, true, 0};
constexpr CrcModel kSmbusModel{8, 0x07, 0x00, false, false, 0};

// Mirrors the low `width` bits and drops any above them. With width 5, 0x06 (00110) becomes 0x0C
// (01100).
uint32_t reflect(uint32_t value, int width) {
    uint32_t out = 0;
    for (int b = 0; b < width; ++b) {
        if ((value >> b) & 1u) {
            out |= 1u << (width - 1 - b);
        }
    }
    return out;
}

// Feeds `bits` bits of `data` through a plain shift register; with `refin` each byte is fed
// least significant bit first.
uint32_t reference_crc(const CrcModel& m, const uint8_t* data, uint32_t bits) {
    // For width 5 the mask is 0x1F and the top bit is 0x10. The mask keeps the register inside its
    // width after each left shift.
    const uint32_t mask = (1u << m.width) - 1u;
    const uint32_t top = 1u << (m.width - 1);
    uint32_t reg = m.init;
    for (uint32_t k = 0; k < bits; ++k) {
        // Without refin, k = 12 selects bit 3 of byte 1, since 7 - 12 % 8 is 3. The loop may stop
        // in the middle of a byte, which the CRC5 counts need.
        const uint32_t pos = m.refin ? k % 8 : 7 - k % 8;
        const uint32_t d = (data[k / 8] >> pos) & 1u;
        // The top bit has to be read before the shift, which pushes it out of the register. Since
        // the data bit is mixed in here, no zero bits have to be appended to the message.
        const uint32_t feedback = d ^ ((reg & top) != 0 ? 1u : 0u);
        reg = (reg << 1) & mask;
        if (feedback != 0) {
            reg ^= m.poly;
        }
    }
    // The register shifts left even for reflected models, so their result has to be mirrored once
    // at the end.
    if (m.refout) {
        reg = reflect(reg, m.width);
    }
    return (reg ^ m.xorout) & mask;
}

// ---- Calls with wide counts, narrowed implicitly as at a caller's site -------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
uint8_t crc5_wide(const uint8_t* data, uint32_t bits) {
    // The implicit conversion keeps the count modulo 256, so 269 bits arrive as 13. An explicit
    // cast or a check here would defeat the width tests.
    return CRC5(data, bits);
}
uint16_t crc16_wide(const uint8_t* data, uint32_t len) {
    return CRC16(data, len);
}
uint8_t crc8_wide(const uint8_t* data, uint32_t len) {
    return CRC8(data, len);
}
#pragma GCC diagnostic pop

enum class Algo { Crc5, Crc16, Crc8 };

// Widens each result to uint32_t so that one case table can serve all three functions. The final
// return is reached only for a value that is not an enumerator.
uint32_t run(Algo algo, const uint8_t* data, uint32_t count) {
    switch (algo) {
        case Algo::Crc5:
            return crc5_wide(data, count);
        case Algo::Crc16:
            return crc16_wide(data, count);
        case Algo::Crc8:
            return crc8_wide(data, count);
    }
    return 0;
}

// ---- Check values and worked values ------------------------------------------------------

struct KnownCase {
    const char* label;
    Algo algo;
    const char* data;  // nullptr where the count is 0: the data must not be read
    uint32_t count;    // bits for CRC5, bytes otherwise
    uint32_t expected;
};

// The two 13-bit rows differ only in the low three bits of the second byte, which lie past the
// count, so both expect 0x14. The zero-count rows expect the initial register value.
constexpr KnownCase kKnownCases[] = {
    {"CRC5 over no bits", Algo::Crc5, nullptr, 0, 0x1F},
    {"CRC5 over abc", Algo::Crc5, "abc", 24, 0x08},
    {"CRC5 over 123456789", Algo::Crc5, "123456789", 72, 0x0F},
    {"CRC5 over 13 bits of FF FF", Algo::Crc5, "\xFF\xFF", 13, 0x14},
    {"CRC5 over 13 bits of FF F8", Algo::Crc5, "\xFF\xF8", 13, 0x14},
    {"CRC16 check value", Algo::Crc16, "123456789", 9, 0x4B37},
    {"CRC16 over abc", Algo::Crc16, "abc", 3, 0x5749},
    {"CRC16 over no bytes", Algo::Crc16, nullptr, 0, 0xFFFF},
    {"CRC8 check value", Algo::Crc8, "123456789", 9, 0xF4},
    {"CRC8 over abc", Algo::Crc8, "abc", 3, 0x5F},
    {"CRC8 over no bytes", Algo::Crc8, nullptr, 0, 0x00},
};

class CrcKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(CrcKnown, Value) {
    const KnownCase& c = GetParam();
    const uint8_t* data = c.data == nullptr ? nullptr : bytes(c.data);
    EXPECT_EQ(run(c.algo, data, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(, CrcKnown, ::testing::ValuesIn(kKnownCases), cases::ByLabel());

// ---- Count widths ------------------------------------------------------------------------

struct WidthCase {
    const char* label;
    Algo algo;
    uint32_t wide_count;
    uint32_t effective_count;
};

// The effective count is the wide count modulo 256, or modulo 65536 for CRC16: 261 - 256 = 5 and
// 65539 - 65536 = 3.
constexpr WidthCase kWidthCases[] = {
    {"CRC8 asked for 256 bytes covers none", Algo::Crc8, 256, 0},
    {"CRC8 asked for 261 bytes covers 5", Algo::Crc8, 261, 5},
    {"CRC16 asked for 65536 bytes covers none", Algo::Crc16, 65536, 0},
    {"CRC16 asked for 65539 bytes covers 3", Algo::Crc16, 65539, 3},
    {"CRC5 asked for 256 bits covers none", Algo::Crc5, 256, 0},
    {"CRC5 asked for 269 bits covers 13", Algo::Crc5, 269, 13},
};

// 64 bytes that differ from each other.
std::array<uint8_t, 64> width_buffer() {
    std::array<uint8_t, 64> buf{};
    for (size_t i = 0; i < buf.size(); ++i) {
        // 37 is odd, so i * 37 gives a different low byte for each index here, and the XOR keeps
        // them different. The first two bytes are 0xA5 and 0x80.
        buf[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
    }
    return buf;
}

class CrcCount : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CrcCount, ArrivesCutToItsWidth) {
    const WidthCase& c = GetParam();
    const std::array<uint8_t, 64> buf = width_buffer();
    // The buffer has just 64 bytes, so the byte-count rows stay in bounds only because the count
    // is cut. A row with a larger effective count needs a larger buffer.
    EXPECT_EQ(run(c.algo, buf.data(), c.wide_count), run(c.algo, buf.data(), c.effective_count));
}

INSTANTIATE_TEST_SUITE_P(, CrcCount, ::testing::ValuesIn(kWidthCases), cases::ByLabel());

// The parameterized test above compares two calls with each other, so an error common to both
// would pass there. Fixed values close that gap for a count of zero.
TEST(Crc, CountsCutToZeroGiveTheInitialValue) {
    const std::array<uint8_t, 64> buf = width_buffer();
    EXPECT_EQ(crc8_wide(buf.data(), 256), 0u);
    EXPECT_EQ(crc16_wide(buf.data(), 65536), 0xFFFFu);
    EXPECT_EQ(crc5_wide(buf.data(), 256), 0x1Fu);
}

// ---- CRC5 partial bytes ------------------------------------------------------------------

// For every bit count, changing a bit past the count leaves the result alone, and changing
// the last counted bit changes it (a CRC catches every single-bit error).
TEST(Crc5, ReadsExactlyTheCountedBits) {
    std::mt19937 rng(0xC5C5u);
    // 33 bytes hold 264 bits, so even the largest count, 255, leaves uncounted bits to flip.
    std::array<uint8_t, 33> buf{};
    for (uint8_t& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    for (uint32_t bits = 1; bits <= 255; ++bits) {
        SCOPED_TRACE(bits);
        const uint8_t base = CRC5(buf.data(), static_cast<uint8_t>(bits));
        // Twelve positions cover the rest of a partly counted byte and reach into the next one.
        // The second condition keeps k inside the buffer when the count nears 255.
        for (uint32_t k = bits; k < bits + 12 && k < buf.size() * 8; ++k) {
            std::array<uint8_t, 33> changed = buf;
            // Bits are numbered from the most significant end, so bit 13 is mask 0x04 of byte 1.
            changed[k / 8] ^= static_cast<uint8_t>(0x80u >> (k % 8));
            EXPECT_EQ(CRC5(changed.data(), static_cast<uint8_t>(bits)), base) << "bit " << k;
        }
        std::array<uint8_t, 33> changed = buf;
        const uint32_t last = bits - 1;
        changed[last / 8] ^= static_cast<uint8_t>(0x80u >> (last % 8));
        EXPECT_NE(CRC5(changed.data(), static_cast<uint8_t>(bits)), base);
    }
}

// ---- CRC16 tables ------------------------------------------------------------------------

TEST(Crc16, TablesFollowTheirRule) {
    for (uint32_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        uint32_t value = i;
        for (int step = 0; step < 8; ++step) {
            // Eight right shifts process one index byte. Index 1 goes through 0xA001 and 0xF001
            // and ends at 0xC0C1.
            value = (value & 1u) != 0 ? (value >> 1) ^ 0xA001u : value >> 1;
        }
        // chCRCHTalbe holds the low byte of the value and chCRCLTalbe the high byte. For index 1
        // these are 0xC1 and 0xC0.
        EXPECT_EQ(chCRCHTalbe[i], value & 0xFFu);
        EXPECT_EQ(chCRCLTalbe[i], value >> 8);
    }
    EXPECT_EQ(
        (std::array<uint8_t, 4>{chCRCHTalbe[0], chCRCHTalbe[1], chCRCHTalbe[2], chCRCHTalbe[3]}),
        (std::array<uint8_t, 4>{0x00, 0xC1, 0x81, 0x40}));
    EXPECT_EQ(
        (std::array<uint8_t, 4>{chCRCLTalbe[0], chCRCLTalbe[1], chCRCLTalbe[2], chCRCLTalbe[3]}),
        (std::array<uint8_t, 4>{0x00, 0xC0, 0xC1, 0x01}));
}

// A Modbus frame carries the low byte first; a frame with its CRC appended checks to zero.
TEST(Crc16, FrameWithAppendedCrcChecksToZero) {
    std::mt19937 rng(0x16u);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 259, so some frames can exceed an 8-bit count. The empty frame
        // works too: its CRC is 0xFFFF, and the two bytes FF FF then bring the register to zero.
        std::vector<uint8_t> frame(rng() % 260);
        for (uint8_t& b : frame) {
            b = static_cast<uint8_t>(rng());
        }
        const uint16_t crc = CRC16(frame.data(), static_cast<uint16_t>(frame.size()));
        frame.push_back(static_cast<uint8_t>(crc & 0xFFu));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        EXPECT_EQ(CRC16(frame.data(), static_cast<uint16_t>(frame.size())), 0u);
    }
}

// ---- Comparison with independent references ----------------------------------------------

TEST(Crc, MatchesBitwiseReferenceOnRandomBuffers) {
    std::mt19937 rng(0x5EEDu);
    std::vector<uint8_t> buf(65535);
    for (uint8_t& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    for (int round = 0; round < 500; ++round) {
        // The largest offset plus the largest length is 1023 + 1499, well within the buffer.
        // Varying the offset also varies the alignment of the data pointer.
        const size_t offset = rng() % 1024;
        const uint8_t* data = buf.data() + offset;
        const auto bits = static_cast<uint8_t>(rng());
        const auto len8 = static_cast<uint8_t>(rng());
        const auto len16 = static_cast<uint16_t>(rng() % 1500);
        SCOPED_TRACE(round);
        const uint8_t crc5 = CRC5(data, bits);
        EXPECT_LE(crc5, 0x1F);
        EXPECT_EQ(crc5, reference_crc(kCrc5Model, data, bits));
        // The reference counts bits, so byte lengths are multiplied by 8.
        EXPECT_EQ(CRC8(data, len8), reference_crc(kSmbusModel, data, len8 * 8u));
        EXPECT_EQ(CRC16(data, len16), reference_crc(kModbusModel, data, len16 * 8u));
    }
    // Random rounds may miss the largest counts, so both are checked explicitly.
    EXPECT_EQ(CRC8(buf.data(), 255), reference_crc(kSmbusModel, buf.data(), 255 * 8u));
    EXPECT_EQ(CRC16(buf.data(), 65535), reference_crc(kModbusModel, buf.data(), 65535 * 8u));
}

// Golden values produced once by python3-crcmod (CRC-16/MODBUS: poly 0x18005, init 0xFFFF,
// reflected, xorout 0; CRC-8/SMBUS: poly 0x107, init 0, unreflected, xorout 0) over buffers
// from random.Random(0x51C7).
struct GoldenCase {
    std::string_view hex;
    uint16_t modbus;
    uint8_t smbus;
};

constexpr GoldenCase kGolden[] = {
    {"EC", 0xCDBE, 0x8A},
    {"422D", 0x0DF1, 0xB2},
    {"59B525", 0x9816, 0xEB},
    {"BFD480A837C447", 0x5DC5, 0xE5},
    {"5D87BD970EC0EAF014A9FB81654519AD", 0x6216, 0x27},
    {"AC342364546BD0950D73FC4791D045C707D9227CFD719ECCD0289BC5715420", 0x5BE8, 0xFB},
    {"814B539C821E8262BBF4C4FACBE498D1BDC477F9B240903264963A14F0B913AB15916E35B43D5C2D071EEA67"
     "3A66DBE9",
     0xB8B4, 0xD4},
};

std::vector<uint8_t> parse_hex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        // Accepts digits and upper-case letters only, so new golden strings must be written that
        // way.
        return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    };
    std::vector<uint8_t> out;
    // A lone last digit is skipped, which leaves the size check in the golden test to report an
    // odd-length string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

TEST(Crc, MatchesCrcmodGoldenValues) {
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> data = parse_hex(c.hex);
        // An assertion rather than an expectation, because CRCs over wrongly parsed data would
        // tell nothing.
        ASSERT_EQ(data.size() * 2, c.hex.size());
        EXPECT_EQ(CRC16(data.data(), static_cast<uint16_t>(data.size())), c.modbus);
        EXPECT_EQ(CRC8(data.data(), static_cast<uint8_t>(data.size())), c.smbus);
    }
}

}  // namespace
