/*
 * Builds the frames a chip should be sent and works out the result each answer should give, for
 * the targets to hold against what the system did. A block answer goes from first_header through
 * the checksum, chip and command checks to ack_result. The functions keep no state between calls.
 */
#include "replies.h"

namespace fuzz {

uint8_t sum8(const uint8_t* bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum);
}

std::optional<size_t> first_header(const Bytes& bytes, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0x55 && bytes[i + 1] == 0xAA) {
            return i;
        }
    }
    return std::nullopt;
}

int ack_result(uint8_t status) {
    if (status & 0x80) {
        return -105;
    }
    if (status == 0 || (status >= 16 && status <= 20)) {
        return status;
    }
    return 99;
}

std::optional<uint32_t> reply_length(uint8_t code, uint8_t status) {
    switch (code) {
        case 0:
            return 7;
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
            return 6;
        case 4:
            // Bit 7 is not part of the count: status 0x83 counts 3, so the reply is 7 + 9 * 3 = 34
            // bytes.
            return 7 + 9 * (status & 0x7Fu);
        case 8:
            return 15;
        case 9:
        case 10:
            return 10;
        default:
            return std::nullopt;
    }
}

// The first failing check fixes the result, so their order matters. For chip 2 and command 6, 55
// AA 02 06 00 07 gives 0 and is recorded: its first five bytes sum to 0x107.
std::optional<BlockVerdict> judge_block_answer(const Bytes& answer, uint8_t chip, uint8_t command) {
    const std::optional<size_t> h = first_header(answer);
    if (!h) {
        return std::nullopt;
    }
    // An acknowledgement cut short by the end of the answer counts as a checksum error.
    if (*h + 6 > answer.size() || sum8(answer.data() + *h, 5) != answer[*h + 5]) {
        return BlockVerdict{-100, false};
    }
    if (answer[*h + 2] != chip) {
        return BlockVerdict{-103, false};
    }
    if (answer[*h + 3] != command) {
        return BlockVerdict{-104, false};
    }
    return BlockVerdict{ack_result(answer[*h + 4]), true};
}

Bytes init_frame(uint8_t chip) {
    Bytes f = {0xAA, 0x55, chip, 0x00, 0};
    f[4] = sum8(f.data(), 4);
    return f;
}

Bytes block_frame(uint8_t chip, uint8_t command, const uint8_t* data, size_t n) {
    Bytes f(261, 0);
    f[0] = 0xAA;
    f[1] = 0x55;
    f[2] = chip;
    f[3] = command;
    for (size_t i = 0; i < n && i < 256; ++i) {
        f[4 + i] = data[i];
    }
    // Covers the zero padding too, which adds nothing to the sum.
    f[260] = sum8(f.data(), 260);
    return f;
}

}  // namespace fuzz
