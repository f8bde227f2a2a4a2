/*
 * Computes three checksums over byte buffers: CRC5 and CRC8 bit by bit, highest bit first, and
 * CRC16 a byte at a time through two tables. The tables are built at compile time from the
 * reflected polynomial, so a call needs no setup, and no state is kept between calls.
 */
#include "util/crc.h"

namespace {

constexpr uint16_t kCrc16PolyReflected = 0xA001;
constexpr uint8_t kCrc5Poly = 0x05;
constexpr uint8_t kCrc5Init = 0x1F;
constexpr uint8_t kCrc5Mask = 0x1F;
constexpr uint8_t kCrc8Poly = 0x07;

// Runs each index through eight reflected shift/XOR steps and keeps the low byte (`high` is
// false) or the high byte (`high` is true) of the outcome.
constexpr std::array<uint8_t, 256> crc16_table(bool high) {
    std::array<uint8_t, 256> table{};
    for (uint16_t i = 0; i < 256; ++i) {
        uint16_t value = i;
        for (int step = 0; step < 8; ++step) {
            if ((value & 1u) != 0) {
                value = static_cast<uint16_t>((value >> 1) ^ kCrc16PolyReflected);
            } else {
                value = static_cast<uint16_t>(value >> 1);
            }
        }
        table[i] = static_cast<uint8_t>(high ? (value >> 8) : (value & 0xFFu));
    }
    return table;
}

}  // namespace

// Despite the H in its name, this table holds the low bytes: entry 1 is 0xC0C1, split into 0xC1
// here and 0xC0 in chCRCLTalbe. CRC16 relies on that pairing.
constexpr std::array<uint8_t, 256> chCRCHTalbe = crc16_table(false);
constexpr std::array<uint8_t, 256> chCRCLTalbe = crc16_table(true);

static_assert(chCRCHTalbe[0] == 0x00 && chCRCHTalbe[1] == 0xC1 && chCRCHTalbe[2] == 0x81 &&
              chCRCHTalbe[3] == 0x40);
static_assert(chCRCLTalbe[0] == 0x00 && chCRCLTalbe[1] == 0xC0 && chCRCLTalbe[2] == 0xC1 &&
              chCRCLTalbe[3] == 0x01);

uint8_t CRC5(const uint8_t* data, uint8_t bits) {
    uint8_t crc = kCrc5Init;
    for (uint32_t k = 0; k < bits; ++k) {
        // The length counts bits, not bytes: k = 9 reads data[1] shifted right by 6.
        const uint8_t d = static_cast<uint8_t>((data[k / 8] >> (7 - k % 8)) & 1u);
        const uint8_t feedback = static_cast<uint8_t>(d ^ (crc >> 4));
        crc = static_cast<uint8_t>((crc << 1) & kCrc5Mask);
        if (feedback != 0) {
            crc ^= kCrc5Poly;
        }
    }
    return crc;
}

uint16_t CRC16(const uint8_t* data, uint16_t len) {
    uint8_t hi = 0xFF;
    uint8_t lo = 0xFF;
    for (uint32_t k = 0; k < len; ++k) {
        const uint8_t index = static_cast<uint8_t>(lo ^ data[k]);
        // lo is updated first because it needs the old hi. A single byte 0xFF gives index 0, so lo
        // becomes 0xFF, hi 0x00 and the result 0x00FF.
        lo = static_cast<uint8_t>(chCRCHTalbe[index] ^ hi);
        hi = chCRCLTalbe[index];
    }
    return static_cast<uint16_t>((hi << 8) | lo);
}

uint8_t CRC8(const uint8_t* data, uint8_t len) {
    uint8_t crc = 0;
    for (uint32_t k = 0; k < len; ++k) {
        crc ^= data[k];
        for (int step = 0; step < 8; ++step) {
            // A lone byte 0x01 reaches 0x80 after seven shifts; the eighth drops that bit and
            // leaves 0x07.
            if ((crc & 0x80u) != 0) {
                crc = static_cast<uint8_t>((crc << 1) ^ kCrc8Poly);
            } else {
                crc = static_cast<uint8_t>(crc << 1);
            }
        }
    }
    return crc;
}
