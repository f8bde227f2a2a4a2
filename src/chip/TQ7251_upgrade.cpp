// The firmware upgrade of one TQ7251 chip: the init wait, the 256-byte blocks and the last,
// shorter block, each answered by the chip's acknowledgement.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chip/TQ7251.h"
#include "fpga/uart.h"
#include "platform/platform.h"

TQ7251_upgrade_record gUpgrade_record[TQ7251_CHANNELS][TQ7251_CHIPS] = {};
std::atomic<bool> gTQ7251_abandon{false};

namespace {
TQ7251_upgrade_record spare_record = {};
}

TQ7251_upgrade_record& TQ7251_upgrade_record_of(uint8_t channel, uint8_t chip) {
    if (channel < TQ7251_CHANNELS && chip < TQ7251_CHIPS) {
        return gUpgrade_record[channel][chip];
    }
    return spare_record;
}

void TQ7251_clear_upgrade_record(TQ7251_upgrade_record& record) {
    record.result.store(0, std::memory_order_relaxed);
    record.blocks.store(0, std::memory_order_relaxed);
    record.blocks_sent.store(0, std::memory_order_relaxed);
    record.blocks_acked.store(0, std::memory_order_relaxed);
    record.started_ns.store(0, std::memory_order_relaxed);
    record.ended_ns.store(0, std::memory_order_relaxed);
    record.deadline_ns.store(0, std::memory_order_relaxed);
    record.phase.store(TQ7251_UPGRADE_NOT_REACHED, std::memory_order_release);
}

namespace {

constexpr uint32_t kBlockBytes = TQ7251_BIN_BLOCK_BYTES;
constexpr uint32_t kBlockFrameBytes = TQ7251_BIN_BLOCK_LEN;
constexpr uint32_t kFirstPieceBytes = 130;  // a block frame goes out in two pieces
constexpr uint32_t kSecondPieceBytes = kBlockFrameBytes - kFirstPieceBytes;
constexpr uint32_t kAckBytes = TQ7251_ACK_LEN;

constexpr uint32_t kInitReplyWaitUs = 300 * 1000;
constexpr uint32_t kInitRetrySeconds = 1;
constexpr uint32_t kBetweenPiecesUs = 10 * 1000;
constexpr uint32_t kBlockPollUs = 2 * 1000;
constexpr int kBlockPollLimit = 10000;
constexpr int kBlockPollsBeforeGivingUp = 99;  // a headerless answer after this many fails
constexpr uint32_t kLastBlockLeadUs = 30 * 1000;
constexpr uint32_t kLastBlockPollUs = 200 * 1000;
constexpr uint32_t kLastBlockSettleUs = 100 * 1000;

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerSecond = 1000 * 1000 * 1000;

// The names three operations print from wherever their work runs: the init wait and the
// last block in helpers that the bounded upgrade calls too, the upgrade in
// TQ7251_upgrade_within.
constexpr const char* kInitWaitName = "TQ7251_send_init_dead_wait_ack";
constexpr const char* kLastBlockName = "TQ7251_upgrade_bin_file_with_ending";
constexpr const char* kUpgradeName = "TQ7251_upgrade";

// The path and the system's reason, on a line after the fixed "open ... failed" line, which
// names neither.
void say_file_reason(int error) {
    printf("!!! %s: %s: %s\n\n", kUpgradeName, TQ7251_UPGRADE_FILE,
           error == EINVAL ? "not a regular file" : strerror(error));
}

// The common ending of a failed exchange: every byte read, then the buffer is released. The
// dump is built whole and printed with one call, so that another thread's line never
// splits it.
void dump_received(const char* caller, uint8_t* buf, int32_t count) {
    constexpr size_t kCharsPerByte = 6;  // "0x%02x, "
    char text[128 + kCharsPerByte * 1024];
    int used = snprintf(text, sizeof text, "\n!!!%s: received data are:\n", caller);
    for (int32_t i = 0; buf != nullptr && i < count; ++i) {
        if (used < 0 || static_cast<size_t>(used) + kCharsPerByte + 3 > sizeof text) {
            break;  // a receive count is at most 1023 bytes: this does not happen
        }
        used += snprintf(text + used, sizeof text - static_cast<size_t>(used), "0x%02x, ", buf[i]);
    }
    printf("%s\n\n", text);
    plat_free(buf);
}

// A wait bounded by the caller ends at `deadline_ns` of plat_monotonic_ns; 0 is endless.
uint64_t deadline_after(uint32_t seconds) {
    return seconds == 0 ? 0 : plat_monotonic_ns() + uint64_t{seconds} * kNsPerSecond;
}

bool abandoned() {
    return gTQ7251_abandon.load(std::memory_order_relaxed);
}

bool expired(uint64_t deadline_ns) {
    return deadline_ns != 0 && plat_monotonic_ns() >= deadline_ns;
}

// A pause of `us` in a bounded wait, cut to what is left of the wait (rounded up to whole
// microseconds, so that the wait has run out when a cut pause ends). Endless (deadline 0):
// the whole pause.
void pause_within(uint32_t us, uint64_t deadline_ns) {
    if (deadline_ns != 0) {
        const uint64_t now = plat_monotonic_ns();
        const uint64_t left_us =
            now >= deadline_ns ? 0 : (deadline_ns - now + kNsPerUs - 1) / kNsPerUs;
        if (left_us < us) {
            us = static_cast<uint32_t>(left_us);
        }
    }
    plat_usleep(us);
}

void send_block_frame(uint8_t channel, const uint8_t* frame) {
    uart_send(channel, frame, kFirstPieceBytes);
    plat_usleep(kBetweenPiecesUs);
    uart_send(channel, frame + kFirstPieceBytes, kSecondPieceBytes);
}

// Reads the `count` bytes waiting on the channel into a buffer of their size and finds the
// first header in them. 0, or -101 after its line and the dump when no buffer could be had.
int read_answer(const char* caller, uint8_t channel, int32_t count, uint8_t** buf,
                int32_t* header) {
    if (count == 0) {
        return 0;
    }
    *buf = static_cast<uint8_t*>(plat_malloc(static_cast<size_t>(count)));
    if (*buf == nullptr) {
        printf("\n!!! %s: malloc receive_buf fail !!!\n\n", caller);
        dump_received(caller, nullptr, 0);
        return TQ7251_ERR_NO_MEMORY;
    }
    uart_receive(channel, *buf, count);
    *header = TQ7251_find_header(*buf, static_cast<uint32_t>(count));
    return 0;
}

// Tests the acknowledgement behind the header at h. A header too close to the end to carry
// a whole acknowledgement counts as a checksum error: no byte beyond those received is read.
int check_block_ack(const char* caller, uint8_t channel, uint8_t chip, uint8_t code,
                    const uint8_t* buf, int32_t count, int32_t h) {
    if (h + static_cast<int32_t>(kAckBytes) > count ||
        TQ7251_checksum(buf + h, kAckBytes - 1) != buf[h + 5]) {
        printf("\n!!! %s: Receive data crc error !!!\n\n", caller);
        return TQ7251_ERR_CRC;
    }
    if (buf[h + 2] != chip) {
        printf("\n!!! %s: Receive data are not from which we want !!!\n\n", caller);
        return TQ7251_ERR_OTHER_CHIP;
    }
    if (buf[h + 3] != code) {
        printf("\n!!! %s: Receive data are not correspond the command we send !!!\n\n", caller);
        return TQ7251_ERR_OTHER_COMMAND;
    }
    int result = TQ7251_check_ack(channel, chip, code, buf[h + 4]);
    if (result != 0) {
        printf("\n!!! %s: Check ack error !!!\n\n", caller);
    }
    return result;
}

}  // namespace

namespace {

// The init wait; with a bound (wait_seconds above 0) it gives up once the bound has run out,
// checked before every renewed init frame. Each of its pauses (after the init frame, before
// the next one, before the answer is read) is cut where the bound falls inside it, so that a
// chip is given up at the bound itself; the pauses before it are kept whole.
int init_wait(uint8_t channel, uint8_t chip, uint32_t wait_seconds,
              std::atomic<uint64_t>* deadline_out) {
    uint8_t frame[TQ7251_INIT_LEN];
    TQ7251_build_frame(frame, sizeof frame, chip, TQ7251_CMD_INIT, nullptr, 0);
    printf("\n--- %s UART%d ASIC%d\n\n", kInitWaitName, channel, chip);
    const uint64_t deadline = deadline_after(wait_seconds);
    if (deadline_out != nullptr) {
        deadline_out->store(deadline, std::memory_order_relaxed);
    }
    for (;;) {
        if (abandoned()) {
            printf("\n!!! %s: UART%d ASIC%d init wait abandoned\n\n", kInitWaitName, channel,
                   chip);
            return TQ7251_ERR_ABANDONED;
        }
        if (expired(deadline)) {
            printf("\n!!! %s: UART%d ASIC%d init wait timed out after %u s\n\n", kInitWaitName,
                   channel, chip, wait_seconds);
            return TQ7251_ERR_INIT_TIMEOUT;
        }
        uart_send(channel, frame, sizeof frame);
        pause_within(kInitReplyWaitUs, deadline);
        int32_t count = check_how_many_uart_data_in_fpga(channel);
        if (deadline == 0) {
            plat_sleep(kInitRetrySeconds);
        } else {
            pause_within(kInitRetrySeconds * 1000 * 1000, deadline);
        }
        if (count == 0) {
            continue;
        }
        count = check_how_many_uart_data_in_fpga(channel);
        uint8_t* buf = nullptr;
        int32_t header = TQ7251_ERR_NO_HEADER;
        if (read_answer(kInitWaitName, channel, count, &buf, &header) != 0) {
            return TQ7251_ERR_NO_MEMORY;
        }
        plat_free(buf);
        if (header < 0) {
            printf("\n!!! %s: Can't find header !!!\n\n", kInitWaitName);
            continue;
        }
        printf("\n--- %s UART%d ASIC%d ok\n\n", kInitWaitName, channel, chip);
        return 0;
    }
}

}  // namespace

int TQ7251_send_init_dead_wait_ack(uint8_t channel, uint8_t chip) {
    return init_wait(channel, chip, 0, nullptr);
}

int TQ7251_upgrade_bin_file_without_ending(uint8_t channel, uint8_t chip, const uint8_t* block) {
    uint8_t frame[kBlockFrameBytes];
    TQ7251_build_frame(frame, kBlockFrameBytes, chip, TQ7251_CMD_BIN_WITHOUT_ENDING, block,
                       kBlockBytes);
    send_block_frame(channel, frame);

    int polls = 0;  // counted once per block, across every renewed poll
    for (;;) {
        int32_t count = 0;
        while (polls < kBlockPollLimit) {
            if (abandoned()) {
                return TQ7251_ERR_ABANDONED;
            }
            ++polls;
            count = check_how_many_uart_data_in_fpga(channel);
            printf("receive_data_len = %d times %d\n\n", count, polls);
            plat_usleep(kBlockPollUs);
            if (count != 0) {
                count = check_how_many_uart_data_in_fpga(channel);
                break;
            }
        }
        uint8_t* buf = nullptr;
        int32_t header = TQ7251_ERR_NO_HEADER;
        if (read_answer(__func__, channel, count, &buf, &header) != 0) {
            return TQ7251_ERR_NO_MEMORY;
        }
        if (header < 0) {
            if (polls <= kBlockPollsBeforeGivingUp) {
                plat_free(buf);
                continue;
            }
            puts("!!!!!!");
            dump_received(__func__, buf, count);
            return TQ7251_ERR_NO_BLOCK_ANSWER;
        }
        int result = check_block_ack(__func__, channel, chip, TQ7251_CMD_BIN_WITHOUT_ENDING, buf,
                                     count, header);
        if (result == 0) {
            plat_free(buf);
            return 0;
        }
        dump_received(__func__, buf, count);
        return result;
    }
}

namespace {

// The last block; with a bound its answer wait gives up once the bound has run out, checked
// at every poll.
int last_block(uint8_t channel, uint8_t chip, const uint8_t* bytes, uint32_t n,
               uint32_t wait_seconds, std::atomic<uint64_t>* deadline_out) {
    printf("\n--- %s\n\n", kLastBlockName);
    if (n > kBlockBytes) {
        printf("\n!!! %s: a last block of %u bytes does not fit in %u\n\n", kLastBlockName, n,
               kBlockBytes);
        return -1;
    }
    uint8_t frame[kBlockFrameBytes];
    TQ7251_build_frame(frame, kBlockFrameBytes, chip, TQ7251_CMD_BIN_WITH_ENDING, bytes, n);
    plat_usleep(kLastBlockLeadUs);
    send_block_frame(channel, frame);
    const uint64_t deadline = deadline_after(wait_seconds);
    if (deadline_out != nullptr) {
        deadline_out->store(deadline, std::memory_order_relaxed);
    }

    for (;;) {
        int32_t count = check_how_many_uart_data_in_fpga(channel);
        while (count == 0) {
            if (abandoned()) {
                return TQ7251_ERR_ABANDONED;
            }
            if (expired(deadline)) {
                printf("\n!!! %s: UART%d ASIC%d last block answer wait timed out after %u s\n\n",
                       kLastBlockName, channel, chip, wait_seconds);
                return TQ7251_ERR_LAST_BLOCK_TIMEOUT;
            }
            pause_within(kLastBlockPollUs, deadline);
            count = check_how_many_uart_data_in_fpga(channel);
        }
        pause_within(kLastBlockSettleUs, deadline);
        count = check_how_many_uart_data_in_fpga(channel);
        uint8_t* buf = nullptr;
        int32_t header = TQ7251_ERR_NO_HEADER;
        if (read_answer(kLastBlockName, channel, count, &buf, &header) != 0) {
            return TQ7251_ERR_NO_MEMORY;
        }
        if (header < 0) {
            plat_free(buf);
            continue;
        }
        int result = check_block_ack(kLastBlockName, channel, chip, TQ7251_CMD_BIN_WITH_ENDING, buf,
                                     count, header);
        if (result == 0) {
            plat_free(buf);
            printf("\n--- %s ok\n\n", kLastBlockName);
            return 0;
        }
        dump_received(kLastBlockName, buf, count);
        return result;
    }
}

void finish(TQ7251_upgrade_record& record, int result) {
    record.result.store(result, std::memory_order_relaxed);
    record.deadline_ns.store(0, std::memory_order_relaxed);
    record.ended_ns.store(plat_monotonic_ns(), std::memory_order_relaxed);
    record.phase.store(TQ7251_UPGRADE_DONE, std::memory_order_release);
}

void enter(TQ7251_upgrade_record& record, int32_t phase) {
    record.phase.store(phase, std::memory_order_release);
}

void count_up(std::atomic<uint32_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

int TQ7251_upgrade_bin_file_with_ending(uint8_t channel, uint8_t chip, const uint8_t* bytes,
                                        uint32_t n) {
    return last_block(channel, chip, bytes, n, 0, nullptr);
}

int TQ7251_upgrade(uint8_t channel, uint8_t chip) {
    return TQ7251_upgrade_within(channel, chip, 0);
}

int TQ7251_upgrade_within(uint8_t channel, uint8_t chip, uint32_t wait_seconds) {
    TQ7251_upgrade_record& record = TQ7251_upgrade_record_of(channel, chip);
    TQ7251_clear_upgrade_record(record);
    record.started_ns.store(plat_monotonic_ns(), std::memory_order_relaxed);
    enter(record, TQ7251_UPGRADE_INIT_WAIT);
    auto done = [&record](int result) {
        finish(record, result);
        return result;
    };

    int result = init_wait(channel, chip, wait_seconds, &record.deadline_ns);
    record.deadline_ns.store(0, std::memory_order_relaxed);
    if (result != 0) {
        printf("\n!!!%s: TQ7251 init fail\n", kUpgradeName);
        return done(result);
    }
    int64_t file_size = 0;
    if (plat_stat_size(TQ7251_UPGRADE_FILE, &file_size) != 0) {
        printf("\n!!! %s: open TQ7251_UPGRADE_FILE failed\n\n", kUpgradeName);
        say_file_reason(errno);
        return done(TQ7251_ERR_NO_FILE);
    }
    if (file_size > TQ7251_UPGRADE_MAX_BYTES) {
        printf("\n!!! %s: TQ7251_UPGRADE_FILE of %" PRId64 " bytes is too large\n\n", kUpgradeName,
               file_size);
        return done(TQ7251_ERR_NO_FILE);
    }
    const int32_t size = static_cast<int32_t>(file_size);
    const uint32_t full_blocks = static_cast<uint32_t>(size) / kBlockBytes;
    const uint32_t tail = static_cast<uint32_t>(size) % kBlockBytes;
    record.blocks.store(full_blocks + (tail != 0 ? 1 : 0), std::memory_order_relaxed);
    printf("%s: upgrade file length is %d bytes\n", kUpgradeName, size);

    auto* image = static_cast<uint8_t*>(plat_malloc(static_cast<size_t>(size) + 1));
    if (image == nullptr) {
        printf("\n!!! %s: malloc upgrade_file_buf failed!\n\n", kUpgradeName);
        return done(TQ7251_ERR_NO_MEMORY);
    }
    plat_file* file = plat_fopen(TQ7251_UPGRADE_FILE, "r");
    if (file == nullptr) {
        printf("\n!!! %s: open TQ7251_UPGRADE_FILE failed\n\n", kUpgradeName);
        say_file_reason(errno);
        plat_free(image);
        return done(TQ7251_ERR_NO_FILE);
    }
    plat_fseek(file, 0, SEEK_SET);
    const size_t got = plat_fread(image, 1, static_cast<size_t>(size) + 1, file);
    if (got < static_cast<size_t>(size)) {
        // A file that reads short would send the unread rest of the buffer into the chip.
        printf("\n!!! %s: read only %zu of the %d bytes of TQ7251_UPGRADE_FILE\n\n", kUpgradeName,
               got, size);
        plat_fclose(file);
        plat_free(image);
        return done(TQ7251_ERR_NO_FILE);
    }

    enter(record, TQ7251_UPGRADE_BLOCKS);
    for (uint32_t i = 0; i < full_blocks; ++i) {
        if (abandoned()) {
            plat_fclose(file);
            plat_free(image);
            return done(TQ7251_ERR_ABANDONED);
        }
        count_up(record.blocks_sent);
        result = TQ7251_upgrade_bin_file_without_ending(channel, chip, image + kBlockBytes * i);
        if (result == TQ7251_ERR_ABANDONED) {
            plat_fclose(file);
            plat_free(image);
            return done(result);
        }
        if (result == TQ7251_ERR_NO_BLOCK_ANSWER) {
            plat_fclose(file);
            plat_free(image);
            return done(-1);
        }
        if (result == 0) {
            count_up(record.blocks_acked);
        }
    }
    result = 0;
    if (tail != 0) {
        enter(record, TQ7251_UPGRADE_LAST_BLOCK);
        count_up(record.blocks_sent);
        const int last = last_block(channel, chip, image + kBlockBytes * full_blocks, tail,
                                    wait_seconds, &record.deadline_ns);
        if (last == 0) {
            count_up(record.blocks_acked);
        } else if (last == TQ7251_ERR_LAST_BLOCK_TIMEOUT || last == TQ7251_ERR_ABANDONED) {
            result = last;
        }
    }
    plat_fclose(file);
    plat_free(image);
    return done(result);
}
