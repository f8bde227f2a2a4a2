// The reply stream parser of the hash-board test: one block of bytes from one channel, cut
// into TQ7251 replies.
#include <cstdio>
#include <cstring>

#include "board/Q7.h"
#include "chip/TQ7251.h"

namespace {

// Little-endian signed 32-bit value at p.
int32_t le_int32(const uint8_t* p) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

void mark_acknowledged(uint8_t channel, uint8_t chip, uint8_t code) {
    TQ7251_ack_record[channel][chip][code].store(0, std::memory_order_relaxed);
}

// What a good acknowledgement does: mark the command, store a temperature, print the line.
void on_good_ack(uint8_t channel, uint8_t chip, uint8_t code, const uint8_t* frame) {
    const char* done = nullptr;
    switch (code) {
        case TQ7251_CMD_INIT:
            mark_acknowledged(channel, chip, code);
            printf("\n--- UART%d, ASIC%d init ok version %d\n", channel, chip,
                   frame[TQ7251_REPLY_VALUE]);
            return;
        case TQ7251_CMD_NONCE_DIFF:
            done = "set nonce diff ok";
            break;
        case TQ7251_CMD_SEED:
            done = "set seed ok";
            break;
        case TQ7251_CMD_MESSAGE:
            done = "set message ok";
            break;
        case TQ7251_CMD_NONCE_INTERVAL:
            done = "set nonce interval ok";
            break;
        case TQ7251_CMD_BIN_WITHOUT_ENDING:
            done = "upgrade bin file without ending ok";
            break;
        case TQ7251_CMD_BIN_WITH_ENDING:
            done = "upgrade bin file with ending ok";
            break;
        case TQ7251_CMD_BOARD_TEMPERATURE:
        case TQ7251_CMD_ASIC_TEMPERATURE: {
            const bool board = code == TQ7251_CMD_BOARD_TEMPERATURE;
            const int32_t value = le_int32(frame + TQ7251_REPLY_VALUE);
            mark_acknowledged(channel, chip, code);
            const int entry = channel * 4 + chip * 2 + (board ? 0 : 1);
            TQ7251_temperature[entry].store(value, std::memory_order_relaxed);
            TQ7251_temperature_answers[entry].fetch_add(1, std::memory_order_relaxed);
            printf("\n--- UART%d, ASIC%d %s temperature is %d\n", channel, chip,
                   board ? "board" : "asic", value);
            return;
        }
        default:  // the test command: check_ack has recorded it already
            return;
    }
    mark_acknowledged(channel, chip, code);
    printf("\n--- UART%d, ASIC%d %s\n", channel, chip, done);
}

}  // namespace

uint32_t check_Q7_return_data(uint8_t channel, const uint8_t* bytes, uint32_t length) {
    // The records hold channels 0 to 15 only, and the work buffer its fixed size: a block
    // beyond either is refused whole rather than written out of bounds.
    if (length > Q7_RETURN_DATA_MAX) {
        printf("\n!!! %s: UART%d receive data length %u is more than %u, refused !!!\n\n", __func__,
               channel, length, Q7_RETURN_DATA_MAX);
        return length;
    }
    if (channel >= TQ7251_CHANNELS) {
        printf("\n!!! %s: UART%d has no records, refused !!!\n\n", __func__, channel);
        return length;
    }

    uint8_t work[Q7_RETURN_DATA_MAX];
    memset(work, 0, sizeof work);
    if (length > 0) {
        memcpy(work, bytes, length);
    }
    const uint32_t fill = length;
    uint32_t pos = 0;

    while (pos < fill) {
        const int found = TQ7251_find_header(work + pos, fill - pos);
        if (found < 0) {
            break;
        }
        const uint32_t start = pos + static_cast<uint32_t>(found);
        const uint8_t* frame = work + start;
        const uint32_t have = fill - start;

        // Cut the frame by its command code; a frame whose length bytes have not arrived
        // yet is incomplete.
        uint32_t frame_length = 0;
        bool complete = have > TQ7251_REPLY_CODE;
        uint8_t code = 0;
        if (complete) {
            code = frame[TQ7251_REPLY_CODE];
            if (code > TQ7251_CMD_LAST) {
                printf("\n!!!%s: Not support this commnad: %d\n\n", __func__, code);
                // Go on behind the code byte, unless chip and code bytes are themselves a
                // header (a stray 55 AA right before a frame): that frame is not skipped.
                const bool header_at_chip = frame[TQ7251_REPLY_CHIP] == TQ7251_REPLY_HEADER_0 &&
                                            code == TQ7251_REPLY_HEADER_1;
                pos = start + (header_at_chip ? 2 : 3);
                continue;
            }
            if (code == TQ7251_CMD_STATUS) {
                complete = have > TQ7251_REPLY_STATUS;
                if (complete) {
                    frame_length = TQ7251_NONCE_REPLY_BASE +
                                   TQ7251_NONCE_ENTRY_BYTES *
                                       (frame[TQ7251_REPLY_STATUS] & TQ7251_NONCE_COUNT_MASK);
                }
            } else {
                frame_length = TQ7251_REPLY_LEN[code];
            }
        }
        if (!complete || frame_length > have) {
            printf("\n!!! %s: the left data is not enough of ack or nonce !!!\n\n", __func__);
            break;
        }

        const uint8_t chip = frame[TQ7251_REPLY_CHIP];
        if (TQ7251_checksum(frame, frame_length - 1) != frame[frame_length - 1]) {
            printf("\n!!! %s: Receive data crc error !!!\n\n", __func__);
            printf("\n!!! %s: UART%d ASIC%d command:%d ack crc error!!!\n\n", __func__, channel,
                   chip, code);
            pos = start + 2;  // a header inside the damaged frame may start the next one
            continue;
        }
        if (chip >= TQ7251_CHIPS) {
            printf("\n!!! %s: UART%d receive data is from %d TQ3320 !!!\n\n", __func__, channel,
                   chip);
            pos = start + 2;
            continue;
        }

        if (code == TQ7251_CMD_STATUS) {
            if (TQ7251_check_nonce(channel, chip, work, start, start + frame_length) != 0) {
                printf("\n!!! %s: UART%d ASIC%d check nonce error !!!\n\n", __func__, channel,
                       chip);
            }
        } else {
            const int r = TQ7251_check_ack(channel, chip, code, frame[TQ7251_REPLY_STATUS]);
            if (r != 0) {
                printf("\n!!! %s: UART%d ASIC%d command:%d ack error, ret = %d !!!\n\n", __func__,
                       channel, chip, code, r);
            } else {
                on_good_ack(channel, chip, code, frame);
            }
        }
        pos = start + frame_length;
    }
    return fill - pos;
}
