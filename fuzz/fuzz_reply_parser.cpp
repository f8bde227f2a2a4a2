// The reply stream parser with any channel and block.
//
// Input: a first byte whose bit 7 chooses the mode and whose low bits give the channel.
// - Any bytes (bit 7 clear; channel = bits 0-4, so 0 to 31): a byte that fills the records
//   beforehand and chooses how many bytes of noise to put in front, then the block.
//   Invariant: a channel without records or a block beyond the work buffer is refused whole;
//   otherwise the result is at most the block's length, and every record entry that changed
//   belongs to the channel and is backed by a well-formed reply inside the block (header,
//   chip 0 or 1, that command, a length that fits, its checksum) whose status gives the new
//   value, every temperature by such a reply with status 0 and that value; total_tm grows by
//   8 per nonce at most. The same block behind noise without a 0x55 gives the same records
//   and leaves the same bytes (all of them, noise included, when the scan never moved on).
// - Well-formed replies (bit 7 set; channel = bits 0-3): descriptors of replies, each a byte
//   (bit 0 the chip, bits 1-4 the command modulo 11, bits 5-7 how many bytes of noise go in
//   front), the status byte and the reply's own bytes; a reply that the input cuts short ends
//   the block. Invariant: every reply is handled once and in order, so the records hold
//   what the last reply of each chip and command said, and the result counts the bytes after
//   the last whole reply.
#include <array>
#include <cstddef>
#include <cstdint>

#include "board/Q7.h"
#include "check.h"
#include "chip/TQ7251.h"
#include "input.h"
#include "replies.h"
#include "system_state.h"

using namespace fuzz;

namespace {

constexpr size_t kWorkBytes = 3072;

struct Records {
    std::array<int32_t, 16 * 2 * 16> ack{};
    std::array<int32_t, 64> temperature{};
    int32_t tm = 0;

    static Records now() {
        Records r;
        for (int c = 0; c < 16; ++c) {
            for (int chip = 0; chip < 2; ++chip) {
                for (int k = 0; k < 16; ++k) {
                    r.ack[c * 32 + chip * 16 + k] = TQ7251_ack_record[c][chip][k].load();
                }
            }
        }
        for (int i = 0; i < 64; ++i) {
            r.temperature[i] = TQ7251_temperature[i].load();
        }
        r.tm = total_tm.load();
        return r;
    }
    bool operator==(const Records&) const = default;
};

void set_records(const Records& r) {
    for (int c = 0; c < 16; ++c) {
        for (int chip = 0; chip < 2; ++chip) {
            for (int k = 0; k < 16; ++k) {
                TQ7251_ack_record[c][chip][k].store(r.ack[c * 32 + chip * 16 + k]);
            }
        }
    }
    for (int i = 0; i < 64; ++i) {
        TQ7251_temperature[i].store(r.temperature[i]);
    }
    total_tm.store(r.tm);
}

int32_t le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

// A well-formed reply of `chip` to `code` at offset o of the block.
bool reply_at(const Bytes& b, size_t o, int chip, int code) {
    if (o + 5 > b.size() || b[o] != 0x55 || b[o + 1] != 0xAA || b[o + 2] != chip ||
        b[o + 3] != code) {
        return false;
    }
    const std::optional<uint32_t> length = reply_length(b[o + 3], b[o + 4]);
    return length && o + *length <= b.size() &&
           sum8(b.data() + o, *length - 1) == b[o + *length - 1];
}

bool ack_backed(const Bytes& b, int chip, int code, int32_t value) {
    for (size_t o = 0; o < b.size(); ++o) {
        if (reply_at(b, o, chip, code) && ack_result(b[o + 4]) == value) {
            return true;
        }
    }
    return false;
}

bool temperature_backed(const Bytes& b, int chip, int code, int32_t value) {
    for (size_t o = 0; o < b.size(); ++o) {
        if (reply_at(b, o, chip, code) && b[o + 4] == 0 && le32(b.data() + o + 5) == value) {
            return true;
        }
    }
    return false;
}

Bytes noise(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint8_t>(i * 37 + 0xA5);
        out[i] = v == 0x55 ? 0xAA : v;
    }
    return out;
}

void any_bytes(uint8_t channel, Input& in) {
    const uint8_t setup = in.u8();
    const Bytes block = in.rest();
    Records before;
    before.ack.fill(static_cast<int8_t>(setup));
    before.tm = setup;
    set_records(before);

    const uint32_t left =
        check_Q7_return_data(channel, block.data(), static_cast<uint32_t>(block.size()));
    const Records after = Records::now();
    if (channel >= 16 || block.size() > kWorkBytes) {
        FUZZ_CHECK(left == block.size() && after == before,
                   "a refused block of %zu bytes on channel %d left %u and changed the records",
                   block.size(), channel, left);
        return;
    }
    FUZZ_CHECK(left <= block.size(), "%u bytes left of %zu", left, block.size());
    for (int i = 0; i < 16 * 2 * 16; ++i) {
        if (after.ack[i] == before.ack[i]) {
            continue;
        }
        const int c = i / 32, chip = i / 16 % 2, code = i % 16;
        FUZZ_CHECK(
            c == channel && code <= 10 && code != 4 && ack_backed(block, chip, code, after.ack[i]),
            "ack record [%d][%d][%d] became %d without a reply that says so", c, chip, code,
            after.ack[i]);
    }
    for (int i = 0; i < 64; ++i) {
        if (after.temperature[i] == before.temperature[i]) {
            continue;
        }
        const int c = i / 4, chip = i / 2 % 2, code = i % 2 == 0 ? 9 : 10;
        FUZZ_CHECK(c == channel && temperature_backed(block, chip, code, after.temperature[i]),
                   "temperature %d became %d without a reply that says so", i,
                   after.temperature[i]);
    }
    const int64_t grown = int64_t{after.tm} - before.tm;
    FUZZ_CHECK(grown >= 0 && grown % 8 == 0 && grown / 8 <= static_cast<int64_t>(block.size() / 9),
               "total_tm grew by %lld for %zu bytes", static_cast<long long>(grown), block.size());

    const Bytes pad = noise(setup % 8);
    if (block.size() + pad.size() <= kWorkBytes) {
        Bytes padded = pad;
        padded.insert(padded.end(), block.begin(), block.end());
        set_records(before);
        const uint32_t left_padded =
            check_Q7_return_data(channel, padded.data(), static_cast<uint32_t>(padded.size()));
        // The scan stops where it stands: a block it never moved on in is left whole.
        const size_t want_left = left == block.size() ? padded.size() : left;
        FUZZ_CHECK(left_padded == want_left && Records::now() == after,
                   "noise in front changed the outcome (%u bytes left, %u before)", left_padded,
                   left);
    }
}

void well_formed(uint8_t channel, Input& in) {
    Records want;
    want.ack.fill(-1);
    set_records(want);
    Bytes block;
    size_t whole = 0;  // the end of the last whole reply
    while (!in.empty()) {
        const uint8_t d = in.u8();
        const uint8_t chip = d & 1;
        const auto code = static_cast<uint8_t>((d >> 1 & 0x0F) % 11);
        const Bytes gap = noise(d >> 5);
        Bytes reply = {0x55, 0xAA, chip, code};
        const bool has_status = !in.empty();
        const uint8_t status = in.u8();
        const uint32_t length = *reply_length(code, status);
        if (has_status) {
            reply.push_back(status);
            const Bytes body = in.bytes(length - 6);
            reply.insert(reply.end(), body.begin(), body.end());
        }
        const bool complete = reply.size() == length - 1;
        if (complete) {
            reply.push_back(sum8(reply.data(), reply.size()));
        }
        if (block.size() + gap.size() + reply.size() > kWorkBytes) {
            break;
        }
        block.insert(block.end(), gap.begin(), gap.end());
        block.insert(block.end(), reply.begin(), reply.end());
        if (!complete) {
            break;
        }
        whole = block.size();
        if (code == 4) {
            const uint32_t n = status & 0x7F;
            if ((status & 0x80) != 0) {
                want.tm += static_cast<int32_t>(8 * n);
            }
            continue;
        }
        const int r = ack_result(status);
        want.ack[channel * 32 + chip * 16 + code] = r;
        if (r == 0 && (code == 9 || code == 10)) {
            want.temperature[channel * 4 + chip * 2 + (code - 9)] = le32(reply.data() + 5);
        }
    }

    const uint32_t left =
        check_Q7_return_data(channel, block.data(), static_cast<uint32_t>(block.size()));
    FUZZ_CHECK(left == block.size() - whole, "%u bytes left, %zu after the last whole reply", left,
               block.size() - whole);
    const Records got = Records::now();
    for (int i = 0; i < 16 * 2 * 16; ++i) {
        FUZZ_CHECK(got.ack[i] == want.ack[i], "ack record [%d][%d][%d] is %d, the replies say %d",
                   i / 32, i / 16 % 2, i % 16, got.ack[i], want.ack[i]);
    }
    FUZZ_CHECK(got.temperature == want.temperature, "a temperature is not the last one reported");
    FUZZ_CHECK(got.tm == want.tm, "total_tm is %d, the nonce replies say %d", got.tm, want.tm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    reset_system_state();
    const uint8_t mode = in.u8();
    if ((mode & 0x80) != 0) {
        well_formed(mode & 0x0F, in);
    } else {
        any_bytes(mode & 0x1F, in);
    }
    return 0;
}
