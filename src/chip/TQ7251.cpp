/*
 * Builds the chip's command frames and hands them to the UART, and turns the status and nonce
 * fields of replies into result codes and shared records. The senders differ only in command code
 * and payload, and return what uart_send gives without touching a record. The records change when
 * a caller passes a reply's fields to TQ7251_check_ack or a whole reply to TQ7251_check_nonce.
 * Each record entry is a relaxed atomic, whole by itself, so entries read one after another need
 * not belong to the same moment.
 */
#include "chip/TQ7251.h"

#include <cstdio>
#include <cstring>

#include "fpga/uart.h"

// Zero is also the value of an acknowledged command, so an entry says nothing about a command
// until -1 has been stored in it before the wait.
std::atomic<int32_t> TQ7251_ack_record[TQ7251_CHANNELS][TQ7251_CHIPS][TQ7251_COMMANDS] = {};
// Two entries for each chip: channel 3, chip 1 has its board temperature at 3 * 4 + 1 * 2 = 14 and
// its chip temperature at 15. The last index is 15 * 4 + 2 + 1 = 63.
std::atomic<int32_t> TQ7251_temperature[TQ7251_TEMPERATURES] = {};
std::atomic<int32_t> TQ7251_temperature_answers[TQ7251_TEMPERATURES] = {};
std::atomic<int32_t> total_tm{0};
std::atomic<int32_t> TQ7251_nonces[TQ7251_CHANNELS][TQ7251_CHIPS] = {};

namespace {

constexpr int32_t kTmPerNonce = 8;

// The acknowledgement statuses a chip reports, each its own result, with their lines (none
// for success). Any other status without bit 7 is one the system does not know.
struct AckStatus {
    uint8_t status;
    // Used directly as a printf format, so a text must hold exactly one %s, for the function's
    // name.
    const char* message;
};
constexpr AckStatus kAckStatuses[] = {
    {TQ7251_ACK_OK, nullptr},
    {TQ7251_ACK_CRC_ERROR, "\n!!! %s: TQ7251 received data crc error!!! \n\n"},
    {TQ7251_ACK_NO_MEMORY, "\n!!! %s: TQ7251 not enough memory!!! \n\n"},
    {TQ7251_ACK_LOCAL_MEMORY, "\n!!! %s: TQ7251 local memory not enough!!! \n\n"},
    {TQ7251_ACK_PARAMETER_ERROR, "\n!!! %s: TQ7251 command parameter error!!! \n\n"},
    {TQ7251_ACK_INDEX_ERROR, "\n!!! %s: TQ7251 command index error!!! \n\n"},
};

// Builds the frame, sums it and sends it in one call.
int send_frame(uint8_t channel, uint8_t chip, uint8_t command, const uint8_t* payload,
               uint32_t payload_length, uint8_t* frame, uint32_t length) {
    // The senders size their frames as overhead plus payload, so the payload is never cut and the
    // length never falls below the minimum that TQ7251_build_frame needs to write anything.
    TQ7251_build_frame(frame, length, chip, command, payload, payload_length);
    return uart_send(channel, frame, length);
}

}  // namespace

uint8_t TQ7251_checksum(const uint8_t* bytes, uint32_t length) {
    // Init to chip 1 is AA 55 01 00: 170 + 85 + 1 + 0 = 256, so its checksum is 0. A sum that
    // wrapped at 32 bits would still be right, as 2^32 is a multiple of 256.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum & 0xFFu);
}

void TQ7251_build_frame(uint8_t* frame, uint32_t length, uint8_t chip, uint8_t command,
                        const uint8_t* payload, uint32_t payload_length) {
    // Must come before the subtraction for `room`, which is unsigned: a length of 4 would wrap to
    // a huge room and let the copy run past the frame.
    if (length < TQ7251_FRAME_OVERHEAD) {
        return;
    }
    memset(frame, 0, length);
    frame[0] = TQ7251_CMD_HEADER_0;
    frame[1] = TQ7251_CMD_HEADER_1;
    frame[2] = chip;
    frame[3] = command;
    const uint32_t room = length - TQ7251_FRAME_OVERHEAD;
    // A null payload with a length above zero is not refused: its bytes stay zero from the memset
    // and the frame still goes out.
    if (payload != nullptr && payload_length > 0) {
        memcpy(frame + TQ7251_PAYLOAD_OFFSET, payload,
               payload_length < room ? payload_length : room);
    }
    // Comes last because it covers the payload and any zero padding. Difficulty 8 for chip 1 gives
    // AA 55 01 01 08 00 00 00, sum 265, checksum 09.
    frame[length - 1] = TQ7251_checksum(frame, length - 1);
}

int TQ7251_send_init(uint8_t channel, uint8_t chip) {
    printf("\n--- %s UART%d ASIC%d\n\n", __func__, channel, chip);
    uint8_t frame[TQ7251_INIT_LEN];
    return send_frame(channel, chip, TQ7251_CMD_INIT, nullptr, 0, frame, sizeof frame);
}

int TQ7251_set_nonce_diff(uint8_t channel, uint8_t chip, uint8_t difficulty) {
    const uint8_t payload[TQ7251_NONCE_DIFF_BYTES] = {difficulty, 0, 0, 0};
    uint8_t frame[TQ7251_NONCE_DIFF_LEN];
    return send_frame(channel, chip, TQ7251_CMD_NONCE_DIFF, payload, sizeof payload, frame,
                      sizeof frame);
}

int TQ7251_set_seed(uint8_t channel, uint8_t chip, const uint8_t* seed) {
    uint8_t frame[TQ7251_SEED_LEN];
    return send_frame(channel, chip, TQ7251_CMD_SEED, seed, TQ7251_SEED_BYTES, frame, sizeof frame);
}

int TQ7251_set_message(uint8_t channel, uint8_t chip, const uint8_t* message) {
    uint8_t frame[TQ7251_MESSAGE_LEN];
    return send_frame(channel, chip, TQ7251_CMD_MESSAGE, message, TQ7251_MESSAGE_BYTES, frame,
                      sizeof frame);
}

int TQ7251_check_status(uint8_t channel, uint8_t chip) {
    uint8_t frame[TQ7251_STATUS_LEN];
    return send_frame(channel, chip, TQ7251_CMD_STATUS, nullptr, 0, frame, sizeof frame);
}

int TQ7251_set_nonce_interval(uint8_t channel, uint8_t chip, const uint8_t* interval) {
    uint8_t frame[TQ7251_NONCE_INTERVAL_LEN];
    return send_frame(channel, chip, TQ7251_CMD_NONCE_INTERVAL, interval,
                      TQ7251_NONCE_INTERVAL_BYTES, frame, sizeof frame);
}

int TQ7251_test(uint8_t channel, uint8_t chip, const uint8_t* data) {
    printf("\n--- %s\n\n", __func__);
    uint8_t frame[TQ7251_TEST_LEN];
    // Not sent through send_frame, because the checksum this call puts in byte 13 also covers byte
    // 12 and has to be replaced before the frame goes out.
    TQ7251_build_frame(frame, sizeof frame, chip, TQ7251_CMD_TEST, data, TQ7251_TEST_BYTES);
    // The chip expects this one checksum over bytes 0 to 11, leaving the last data byte out.
    frame[TQ7251_TEST_LEN - 1] = TQ7251_checksum(frame, TQ7251_TEST_SUMMED_BYTES);
    return uart_send(channel, frame, sizeof frame);
}

int TQ7251_get_board_temperature(uint8_t channel, uint8_t chip) {
    uint8_t frame[TQ7251_TEMPERATURE_LEN];
    return send_frame(channel, chip, TQ7251_CMD_BOARD_TEMPERATURE, nullptr, 0, frame, sizeof frame);
}

int TQ7251_get_asic_temperature(uint8_t channel, uint8_t chip) {
    uint8_t frame[TQ7251_TEMPERATURE_LEN];
    return send_frame(channel, chip, TQ7251_CMD_ASIC_TEMPERATURE, nullptr, 0, frame, sizeof frame);
}

int TQ7251_find_header(const uint8_t* buffer, uint32_t length) {
    // Written as i + 1 < length because length - 1 would wrap for an empty buffer. In 00 55 55 AA
    // the result is 2; a 55 in the last byte is not a match.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (buffer[i] == TQ7251_REPLY_HEADER_0 && buffer[i + 1] == TQ7251_REPLY_HEADER_1) {
            return static_cast<int>(i);
        }
    }
    return TQ7251_ERR_NO_HEADER;
}

int TQ7251_check_ack(uint8_t channel, uint8_t chip, uint8_t command, uint8_t status) {
    int result = TQ7251_ACK_UNKNOWN;
    const char* message = "\n!!! %s: TQ7251 do not support this command!!! \n\n";
    // Tested before the table, so 0x80 to 0xFF all give the nonce result and never the unknown
    // one.
    if (status & TQ7251_NONCE_FLAG) {
        result = TQ7251_ERR_NONCE_FOR_ACK;
        message = "\n!!! %s: TQ7251 we send out command, but we receive nonce!!! \n\n";
    } else {
        for (const AckStatus& known : kAckStatuses) {
            if (known.status == status) {
                result = known.status;
                message = known.message;
            }
        }
    }
    if (message != nullptr) {
        printf(message, __func__);
    }

    // The single-chip upgrade passes a chip index from the command line: never store outside
    // the record.
    if (channel < TQ7251_CHANNELS && chip < TQ7251_CHIPS && command < TQ7251_COMMANDS) {
        // The stored result is never -1 or 255, so this store also ends the waiting state of the
        // entry, for a failure as well as for success.
        TQ7251_ack_record[channel][chip][command].store(result, std::memory_order_relaxed);
    } else {
        printf(
            "\n!!! %s: UART%d ASIC%d command:%d is outside the ack record, not recorded!!! "
            "\n\n",
            __func__, channel, chip, command);
    }
    return result;
}

int TQ7251_check_nonce(uint8_t channel, uint8_t chip, const uint8_t* data, uint32_t start,
                       uint32_t end) {
    // An end before the start is no reply at all, not a huge one.
    if (end < start || end - start < TQ7251_NONCE_REPLY_BASE ||
        (end - start - TQ7251_NONCE_REPLY_BASE) % TQ7251_NONCE_ENTRY_BYTES != 0) {
        printf("\n!!!%s: nonce data are not incomplete\n", __func__);
        return TQ7251_ERR_NONCE_LENGTH;
    }
    const uint8_t count_byte = data[start + TQ7251_REPLY_STATUS];
    // A 7-byte init reply passes the length check as a reply with zero entries, and only this bit
    // tells it apart.
    if (!(count_byte & TQ7251_NONCE_FLAG)) {
        printf("\n!!! %s: TQ7251 we want get nonce, but we receive ack for command!!! \n\n",
               __func__);
        return TQ7251_ERR_ACK_FOR_NONCE;
    }
    const uint32_t n = (end - start - TQ7251_NONCE_REPLY_BASE) / TQ7251_NONCE_ENTRY_BYTES;
    if (n == 0) {
        printf("\n---%s: No nonce come back\n", __func__);
        return 0;
    }
    const uint32_t reported = count_byte & TQ7251_NONCE_COUNT_MASK;
    // A mismatch is only printed. The count from the length is the one used, which keeps the loop
    // inside the reply whatever the chip reported.
    if (reported != n) {
        printf(
            "\n!!! %s: TQ7251 tell us there are %d nonce, but we calculate out there are %d "
            "nonce!!! \n\n",
            __func__, static_cast<int>(reported), static_cast<int>(n));
    }
    const uint8_t message_id = data[start + TQ7251_REPLY_VALUE];
    for (uint32_t k = 0; k < n; ++k) {
        // Entry k starts at byte 6 + 9 * k. With two entries the tm bytes are 6 and 15, the second
        // entry ends at byte 23, and byte 24 is the checksum.
        const uint8_t tm = data[start + TQ7251_REPLY_VALUE + 1 + TQ7251_NONCE_ENTRY_BYTES * k];
        // fetch_add returns the value before the addition, so the step is added again to print the
        // new total.
        const int32_t total =
            total_tm.fetch_add(kTmPerNonce, std::memory_order_relaxed) + kTmPerNonce;
        // A place outside the record still counts in total_tm, so total_tm / 8 can exceed the sum
        // of TQ7251_nonces.
        if (channel < TQ7251_CHANNELS && chip < TQ7251_CHIPS) {
            TQ7251_nonces[channel][chip].fetch_add(1, std::memory_order_relaxed);
        }
        printf("\n---%s: UART%d ASIC%d message id = 0x%02x, tm = 0x%02x %d\n", __func__, channel,
               chip, message_id, tm, total);
    }
    return 0;
}

const char* TQ7251_result_name(int result) {
    struct Name {
        int result;
        const char* text;
    };
    // Meant for returned results, not for entries of TQ7251_ack_record: there -1 means waiting,
    // but here it reads as a failed block, and 255 has no text.
    static constexpr Name kNames[] = {
        {0, "ok"},
        {-1, "a full block got no usable answer"},
        {TQ7251_ACK_CRC_ERROR, "the chip found a checksum error"},
        {TQ7251_ACK_NO_MEMORY, "the chip ran out of memory"},
        {TQ7251_ACK_LOCAL_MEMORY, "the chip's local memory failed"},
        {TQ7251_ACK_PARAMETER_ERROR, "the chip refused a parameter"},
        {TQ7251_ACK_INDEX_ERROR, "the chip refused an index"},
        {TQ7251_ACK_UNKNOWN, "unknown chip status"},
        {TQ7251_ERR_CRC, "reply checksum wrong"},
        {TQ7251_ERR_NO_MEMORY, "out of memory"},
        {TQ7251_ERR_NO_HEADER, "no reply header found"},
        {TQ7251_ERR_OTHER_CHIP, "reply from another chip"},
        {TQ7251_ERR_OTHER_COMMAND, "reply to another command"},
        {TQ7251_ERR_NONCE_FOR_ACK, "nonce reply instead of an acknowledgement"},
        {TQ7251_ERR_ACK_FOR_NONCE, "acknowledgement instead of nonces"},
        {TQ7251_ERR_NONCE_LENGTH, "nonce reply of a wrong length"},
        {TQ7251_ERR_NO_FILE, "firmware file not read"},
        {TQ7251_ERR_INIT_TIMEOUT, "init wait timed out"},
        {TQ7251_ERR_LAST_BLOCK_TIMEOUT, "last block answer timed out"},
        {TQ7251_ERR_NO_BLOCK_ANSWER, "no usable answer to a block"},
        {TQ7251_ERR_ABANDONED, "abandoned: the board went away"},
    };
    for (const Name& n : kNames) {
        if (n.result == result) {
            return n.text;
        }
    }
    // The result is never null, and every text is a string literal, so callers may keep the
    // pointer.
    return "unknown result";
}

void TQ7251_reset_globals() {
    // The stores are separate and relaxed, so a thread that reads or writes the records during the
    // reset can see or leave a mix of old and cleared values.
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                entry.store(0, std::memory_order_relaxed);
            }
        }
    }
    for (auto& entry : TQ7251_temperature) {
        entry.store(0, std::memory_order_relaxed);
    }
    for (auto& entry : TQ7251_temperature_answers) {
        entry.store(0, std::memory_order_relaxed);
    }
    total_tm.store(0, std::memory_order_relaxed);
    for (auto& channel : TQ7251_nonces) {
        for (auto& chip : channel) {
            chip.store(0, std::memory_order_relaxed);
        }
    }
    for (auto& channel : gUpgrade_record) {
        for (auto& chip : channel) {
            TQ7251_clear_upgrade_record(chip);
        }
    }
    gTQ7251_abandon.store(false, std::memory_order_relaxed);
}
