// What the chip protocol says received bytes mean, written out from the protocol's own
// tables apart from the system's code: the targets judge the system's answer handling by it.
#pragma once

#include <cstdint>
#include <optional>

#include "input.h"

namespace fuzz {

// Low 8 bits of the sum of `n` bytes.
uint8_t sum8(const uint8_t* bytes, size_t n);

// Index of the first 55 AA pair lying wholly in `bytes` from `from` on.
std::optional<size_t> first_header(const Bytes& bytes, size_t from = 0);

// The result an acknowledgement status gives: 0, 16 to 20, 99, or -105 for bit 7 set.
int ack_result(uint8_t status);

// Length of the reply to command `code` whose byte 4 is `status` (for the status command's
// nonce reply, 7 + 9 * its count); nullopt for a code that has no reply.
std::optional<uint32_t> reply_length(uint8_t code, uint8_t status);

// What a firmware-block exchange for (chip, command) must conclude from the last answer it
// read: the result, and whether the status got as far as the acknowledgement record.
// nullopt when the answer holds no header, so that the exchange may not end on it.
struct BlockVerdict {
    int result;
    bool recorded;
};
std::optional<BlockVerdict> judge_block_answer(const Bytes& answer, uint8_t chip, uint8_t command);

// Command frames as they must reach the wire.
Bytes init_frame(uint8_t chip);
// A firmware block frame: 261 bytes, the n data bytes (1 to 256) padded with zeros.
Bytes block_frame(uint8_t chip, uint8_t command, const uint8_t* data, size_t n);

}  // namespace fuzz
