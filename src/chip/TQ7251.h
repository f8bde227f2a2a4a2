// The TQ7251 chip protocol: command frames, replies and the records they fill, and the
// firmware upgrade of one chip.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int TQ7251_CHANNELS = 16;
constexpr int TQ7251_CHIPS = 2;
constexpr int TQ7251_COMMANDS = 16;
constexpr int TQ7251_TEMPERATURES = TQ7251_CHANNELS * TQ7251_CHIPS * 2;

// Command codes, byte 3 of a command frame and of its reply.
constexpr uint8_t TQ7251_CMD_INIT = 0;
constexpr uint8_t TQ7251_CMD_NONCE_DIFF = 1;
constexpr uint8_t TQ7251_CMD_SEED = 2;
constexpr uint8_t TQ7251_CMD_MESSAGE = 3;
constexpr uint8_t TQ7251_CMD_STATUS = 4;
constexpr uint8_t TQ7251_CMD_NONCE_INTERVAL = 5;
constexpr uint8_t TQ7251_CMD_BIN_WITHOUT_ENDING = 6;
constexpr uint8_t TQ7251_CMD_BIN_WITH_ENDING = 7;
constexpr uint8_t TQ7251_CMD_TEST = 8;
constexpr uint8_t TQ7251_CMD_BOARD_TEMPERATURE = 9;
constexpr uint8_t TQ7251_CMD_ASIC_TEMPERATURE = 10;
constexpr uint8_t TQ7251_CMD_LAST = TQ7251_CMD_ASIC_TEMPERATURE;

// Command frame: AA 55, chip index, command code, payload, checksum (low 8 bits of the sum
// of every earlier byte).
constexpr uint8_t TQ7251_CMD_HEADER_0 = 0xAA;
constexpr uint8_t TQ7251_CMD_HEADER_1 = 0x55;
constexpr uint32_t TQ7251_FRAME_OVERHEAD = 5;  // header, chip, code and checksum
constexpr uint32_t TQ7251_PAYLOAD_OFFSET = 4;

// Payload sizes.
constexpr uint32_t TQ7251_NONCE_DIFF_BYTES = 4;  // the difficulty and three zeros
constexpr uint32_t TQ7251_SEED_BYTES = 32;
constexpr uint32_t TQ7251_MESSAGE_BYTES = 137;
constexpr uint32_t TQ7251_NONCE_INTERVAL_BYTES = 16;
constexpr uint32_t TQ7251_TEST_BYTES = 9;
constexpr uint32_t TQ7251_BIN_BLOCK_BYTES = 256;

// Command frame lengths.
constexpr uint32_t TQ7251_INIT_LEN = TQ7251_FRAME_OVERHEAD;
constexpr uint32_t TQ7251_NONCE_DIFF_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_NONCE_DIFF_BYTES;
constexpr uint32_t TQ7251_SEED_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_SEED_BYTES;
constexpr uint32_t TQ7251_MESSAGE_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_MESSAGE_BYTES;
constexpr uint32_t TQ7251_STATUS_LEN = TQ7251_FRAME_OVERHEAD;
constexpr uint32_t TQ7251_NONCE_INTERVAL_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_NONCE_INTERVAL_BYTES;
constexpr uint32_t TQ7251_BIN_BLOCK_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_BIN_BLOCK_BYTES;
constexpr uint32_t TQ7251_TEST_LEN = TQ7251_FRAME_OVERHEAD + TQ7251_TEST_BYTES;
constexpr uint32_t TQ7251_TEST_SUMMED_BYTES = 12;  // the test frame's checksum skips byte 12
constexpr uint32_t TQ7251_TEMPERATURE_LEN = TQ7251_FRAME_OVERHEAD;

// Reply frame: 55 AA, chip index, command code, status byte, the command's bytes, checksum.
constexpr uint8_t TQ7251_REPLY_HEADER_0 = 0x55;
constexpr uint8_t TQ7251_REPLY_HEADER_1 = 0xAA;
constexpr uint32_t TQ7251_REPLY_CHIP = 2;
constexpr uint32_t TQ7251_REPLY_CODE = 3;
constexpr uint32_t TQ7251_REPLY_STATUS = 4;
constexpr uint32_t TQ7251_REPLY_VALUE = 5;   // init version, message id or temperature
constexpr uint8_t TQ7251_NONCE_FLAG = 0x80;  // status bit 7: a nonce reply, bits 6-0 its count
constexpr uint8_t TQ7251_NONCE_COUNT_MASK = 0x7F;
constexpr uint32_t TQ7251_NONCE_REPLY_BASE = 7;   // a nonce reply is 7 + 9 * n bytes
constexpr uint32_t TQ7251_NONCE_ENTRY_BYTES = 9;  // tm byte and 8 nonce bytes
constexpr uint32_t TQ7251_ACK_LEN = 6;

// Reply length by command code; 0 for the status command, whose nonce reply is
// TQ7251_NONCE_REPLY_BASE + TQ7251_NONCE_ENTRY_BYTES * n bytes.
constexpr uint32_t TQ7251_REPLY_LEN[TQ7251_CMD_LAST + 1] = {7, 6, 6, 6, 0, 6, 6, 6, 15, 10, 10};

// Acknowledgement status codes and the results they give.
constexpr uint8_t TQ7251_ACK_OK = 0;
constexpr int TQ7251_ACK_CRC_ERROR = 16;
constexpr int TQ7251_ACK_NO_MEMORY = 17;
constexpr int TQ7251_ACK_LOCAL_MEMORY = 18;
constexpr int TQ7251_ACK_PARAMETER_ERROR = 19;
constexpr int TQ7251_ACK_INDEX_ERROR = 20;
constexpr int TQ7251_ACK_UNKNOWN = 99;

// Result codes of the reply checks.
constexpr int TQ7251_ERR_CRC = -100;
constexpr int TQ7251_ERR_NO_HEADER = -102;
constexpr int TQ7251_ERR_OTHER_CHIP = -103;
constexpr int TQ7251_ERR_OTHER_COMMAND = -104;
constexpr int TQ7251_ERR_NONCE_FOR_ACK = -105;
constexpr int TQ7251_ERR_ACK_FOR_NONCE = -106;
constexpr int TQ7251_ERR_NONCE_LENGTH = -108;
constexpr int TQ7251_ERR_NO_MEMORY = -101;
constexpr int TQ7251_ERR_NO_FILE = -110;
constexpr int TQ7251_ERR_NO_BLOCK_ANSWER = -128;
// Results of an upgrade whose caller bounded its waits (TQ7251_upgrade_within).
constexpr int TQ7251_ERR_INIT_TIMEOUT = -111;        // no answer to init within the bound
constexpr int TQ7251_ERR_LAST_BLOCK_TIMEOUT = -112;  // no answer to the last block within it
constexpr int TQ7251_ERR_ABANDONED = -113;           // given up: gTQ7251_abandon was set

// A short text for a result of this module: "ok", a chip status, a failure.
const char* TQ7251_result_name(int result);

// Acknowledgement record [channel][chip][command code]: -1 waiting, 0 acknowledged, 255 no
// longer waited on, otherwise the failure result of the last acknowledgement. Shared between
// threads without a lock: every entry is one aligned 32-bit word, loaded and stored whole
// (relaxed order).
extern std::atomic<int32_t> TQ7251_ack_record[TQ7251_CHANNELS][TQ7251_CHIPS][TQ7251_COMMANDS];

// Temperature record: entry channel * 4 + chip * 2 the board temperature, the next one the
// chip temperature, as the chip reports them.
extern std::atomic<int32_t> TQ7251_temperature[TQ7251_TEMPERATURES];

// Temperature answers, counted per entry of TQ7251_temperature: a temperature of 0 is a valid
// answer, so whether a chip answered is kept apart from the value. Written by the reply
// parser's thread.
extern std::atomic<int32_t> TQ7251_temperature_answers[TQ7251_TEMPERATURES];

// Nonces reported since program start, 8 for each; written only by the reply parser's thread
// and read by others, hence relaxed atomic.
extern std::atomic<int32_t> total_tm;
// Nonces reported per chip, [channel][chip] (one for each nonce of a reply).
extern std::atomic<int32_t> TQ7251_nonces[TQ7251_CHANNELS][TQ7251_CHIPS];

// Low 8 bits of the sum of `length` bytes.
uint8_t TQ7251_checksum(const uint8_t* bytes, uint32_t length);

// Builds a command frame of `length` bytes in `frame`: cleared to zero, header, chip index,
// command code, then `payload_length` payload bytes from byte 4 on (at most length - 5 are
// taken; `payload` may be null when payload_length is 0), and the checksum over bytes 0 to
// length - 2 in the last byte. A length below 5 leaves `frame` untouched.
void TQ7251_build_frame(uint8_t* frame, uint32_t length, uint8_t chip, uint8_t command,
                        const uint8_t* payload, uint32_t payload_length);

// Command senders. Each builds its frame and hands it to uart_send once, without waiting for
// an answer: the result is the frame length when it went out, 0 when the channel refused it.
// Payload arguments are read-only arrays of exactly the stated size.
int TQ7251_send_init(uint8_t channel, uint8_t chip);
int TQ7251_set_nonce_diff(uint8_t channel, uint8_t chip, uint8_t difficulty);
int TQ7251_set_seed(uint8_t channel, uint8_t chip, const uint8_t* seed);        // 32 bytes
int TQ7251_set_message(uint8_t channel, uint8_t chip, const uint8_t* message);  // 137 bytes
int TQ7251_check_status(uint8_t channel, uint8_t chip);
int TQ7251_set_nonce_interval(uint8_t channel, uint8_t chip, const uint8_t* interval);  // 16
int TQ7251_test(uint8_t channel, uint8_t chip, const uint8_t* data);                    // 9 bytes
int TQ7251_get_board_temperature(uint8_t channel, uint8_t chip);
int TQ7251_get_asic_temperature(uint8_t channel, uint8_t chip);

// Index of the first 55 AA pair lying wholly inside `length` bytes, or -102.
int TQ7251_find_header(const uint8_t* buffer, uint32_t length);

// Turns an acknowledgement status into its result (0, 16 to 20, 99, or -105 for a nonce
// reply), prints the failure's line and records the result in
// TQ7251_ack_record[channel][chip][command]. An index outside the record is not recorded but
// reported; the result is returned all the same.
int TQ7251_check_ack(uint8_t channel, uint8_t chip, uint8_t command, uint8_t status);

// Reports the nonces of the nonce reply at data[start] to data[end - 1] (checksum and chip
// already checked by the caller) and adds 8 to total_tm for each: 0, -106 for an
// acknowledgement, -108 for a length that is not 7 + 9 * n.
int TQ7251_check_nonce(uint8_t channel, uint8_t chip, const uint8_t* data, uint32_t start,
                       uint32_t end);

// ---- Firmware upgrade -----------------------------------------------------------------

constexpr const char* TQ7251_UPGRADE_FILE = "/usr/bin/tq7251_v3.bin";
// The largest image the upgrade holds: its size is a signed 32-bit count.
constexpr int64_t TQ7251_UPGRADE_MAX_BYTES = INT32_MAX;

// Where the upgrade of one chip stands.
constexpr int32_t TQ7251_UPGRADE_NOT_REACHED = 0;  // not started
constexpr int32_t TQ7251_UPGRADE_INIT_WAIT = 1;    // waiting for the answer to init
constexpr int32_t TQ7251_UPGRADE_BLOCKS = 2;       // sending the full blocks
constexpr int32_t TQ7251_UPGRADE_LAST_BLOCK = 3;   // the last block, waiting for its answer
constexpr int32_t TQ7251_UPGRADE_DONE = 4;         // returned; `result` holds its result

// What the upgrade of one chip went through, kept per chip place so that upgrades of
// different chips may run on threads of their own. Written by the upgrading thread only and
// read by others (progress, result file): every field is one aligned word, relaxed, except
// `phase`, stored last with release order, so that a reader that sees DONE sees the rest.
// That holds only for fields a reader loads after its acquire load of `phase`, and only for
// that one load: a field loaded before it, or a second load of `phase`, may belong to
// another moment of the upgrade on the control unit's ARM (not on x86).
struct TQ7251_upgrade_record {
    std::atomic<int32_t> phase;
    std::atomic<int32_t> result;         // once DONE
    std::atomic<uint32_t> blocks;        // blocks of the image, once its size is known
    std::atomic<uint32_t> blocks_sent;   // full and last blocks sent so far
    std::atomic<uint32_t> blocks_acked;  // of those, acknowledged with status 0
    std::atomic<uint64_t> started_ns;    // plat_monotonic_ns at the start and the end
    std::atomic<uint64_t> ended_ns;
    std::atomic<uint64_t> deadline_ns;  // end of the bounded wait under way; 0 none
};

// One record for each chip place [channel][chip]. Places outside it (a channel above 15 or
// a chip above 1, which no board carries) share one spare record.
extern TQ7251_upgrade_record gUpgrade_record[TQ7251_CHANNELS][TQ7251_CHIPS];
TQ7251_upgrade_record& TQ7251_upgrade_record_of(uint8_t channel, uint8_t chip);
// Puts a record back to "not reached".
void TQ7251_clear_upgrade_record(TQ7251_upgrade_record& record);

// Sends the init frame every 1.3 s until bytes with a reply header come back: 0, or -101 when
// no receive buffer could be had. Waits without end for a chip that never answers.
int TQ7251_send_init_dead_wait_ack(uint8_t channel, uint8_t chip);
// Sends one full 256-byte block and checks the chip's acknowledgement: 0, -100, -101, -103,
// -104, -128 (no usable answer), or the failure result of TQ7251_check_ack.
int TQ7251_upgrade_bin_file_without_ending(uint8_t channel, uint8_t chip, const uint8_t* block);
// Sends the last n bytes (1 to 256) as a block with ending, zero-padded, and waits without
// end for an answer with a header: 0, -100, -101, -103, -104, or TQ7251_check_ack's result.
int TQ7251_upgrade_bin_file_with_ending(uint8_t channel, uint8_t chip, const uint8_t* bytes,
                                        uint32_t n);
// Upgrades one chip from TQ7251_UPGRADE_FILE: 0 when the file was sent (refused blocks
// included), -1 when a full block got no usable answer, -101 out of memory, -110 the file
// could not be read whole. Its record (TQ7251_upgrade_record_of) follows it.
int TQ7251_upgrade(uint8_t channel, uint8_t chip);
// The same with the init wait and the last block's answer wait bounded to `wait_seconds`
// each (0: endless, as TQ7251_upgrade). A wait that runs out prints a "!!! " line naming the
// chip and the wait and ends the upgrade with TQ7251_ERR_INIT_TIMEOUT or
// TQ7251_ERR_LAST_BLOCK_TIMEOUT.
int TQ7251_upgrade_within(uint8_t channel, uint8_t chip, uint32_t wait_seconds);
// Set while the board under upgrade is gone (the bench station's board pulled out): the
// upgrades under way end at their next wait or block with TQ7251_ERR_ABANDONED. Nothing but
// the station sets it.
extern std::atomic<bool> gTQ7251_abandon;

// Puts the records (acknowledgements, temperatures, nonces, upgrades) back to their values at
// program start.
void TQ7251_reset_globals();
