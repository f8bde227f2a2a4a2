// The board-level test commands: each goes to the four chips of the detected board, and init,
// nonce difficulty, nonce interval and seed wait until every chip has acknowledged.
#include <array>
#include <cstdio>

#include "board/Q7.h"
#include "board/Q7_verdict.h"
#include "chip/TQ7251.h"
#include "platform/platform.h"
#include "run/global.h"

namespace {

constexpr std::array<uint8_t, 137> make_message() {
    std::array<uint8_t, 137> m{};
    size_t i = 0;
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            m[i++] = b;
        }
    };
    auto count_up = [&](uint8_t from, uint8_t to) {
        for (unsigned v = from; v <= to; ++v) {
            m[i++] = static_cast<uint8_t>(v);
        }
    };
    put({0x01, 0x00});
    count_up(0x01, 0x57);
    put({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x60, 0x61, 0x62, 0x63, 0, 0, 0, 0});
    count_up(0x48, 0x57);
    put({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x60, 0x61, 0x62, 0x63, 0, 0, 0, 0});
    return m;
}

constexpr int kChecks = 31;
constexpr uint32_t kCheckSeconds = 1;
constexpr int32_t kWaiting = -1;
constexpr int32_t kClosed = 255;
constexpr uint8_t kBoardDifficulty = 8;
constexpr uint8_t kSequenceDifficulty = 44;
constexpr int kInitSendTries = 1000;  // about a second of refused sends
constexpr uint32_t kInitRetryUs = 1000;

struct Chip {
    uint8_t channel;
    uint8_t chip;
};

// The order in which commands go out, and the order in which failures are listed.
std::array<Chip, 4> send_order() {
    return {{{gUart1, 0}, {gUart2, 0}, {gUart1, 1}, {gUart2, 1}}};
}
std::array<Chip, 4> report_order() {
    return {{{gUart1, 0}, {gUart1, 1}, {gUart2, 0}, {gUart2, 1}}};
}

std::atomic<int32_t>& entry(const Chip& c, uint8_t code) {
    return TQ7251_ack_record[c.channel][c.chip][code];
}

bool acknowledged(const Chip& c, uint8_t code) {
    return entry(c, code).load(std::memory_order_relaxed) == 0;
}

bool all_acknowledged(uint8_t code) {
    for (const Chip& c : send_order()) {
        if (!acknowledged(c, code)) {
            return false;
        }
    }
    return true;
}

void mark_all(uint8_t code, int32_t value) {
    for (const Chip& c : send_order()) {
        entry(c, code).store(value, std::memory_order_relaxed);
    }
}

// Remembers which chips acknowledged the step before its entries are closed.
void record_acks(uint8_t code) {
    uint8_t mask = 0;
    const auto chips = report_order();
    for (size_t i = 0; i < chips.size(); ++i) {
        if (acknowledged(chips[i], code)) {
            mask = static_cast<uint8_t>(mask | 1u << i);
        }
    }
    gQ7_step_acks[code].store(mask, std::memory_order_relaxed);
    gQ7_steps_closed.fetch_or(static_cast<uint16_t>(1u << code), std::memory_order_release);
}

void report_failures(const char* caller, uint8_t code, const char* line) {
    for (const Chip& c : report_order()) {
        if (!acknowledged(c, code)) {
            printf(line, caller, gWhich_port, c.channel, c.chip);
        }
    }
}

// Closes a step once its waits are over: acknowledged by every chip (1), or failed by those
// that did not acknowledge it (0). An abandoned step (the board pulled out) is left open and
// blames no chip: its verdict reads "not run" but for the chips that had acknowledged it.
int close_step(const char* caller, uint8_t code, const char* done_line, const char* fail_line) {
    if (Q7_test_aborted()) {
        return 0;
    }
    // The answer to the last send had its wait too: checked once more before any is blamed.
    const bool all = all_acknowledged(code);
    if (all) {
        printf(done_line, caller, gWhich_port);
    } else {
        report_failures(caller, code, fail_line);
    }
    record_acks(code);
    mark_all(code, kClosed);
    return all ? 1 : 0;
}

// Sends one command to the four chips, then checks their entries 31 times, a second apart.
template <typename Send>
int send_and_wait(const char* caller, uint8_t code, const char* done_line, const char* fail_line,
                  Send send) {
    printf("\n--- %s\n\n", caller);
    for (const Chip& c : send_order()) {
        send(c);
    }
    for (int check = 0; check < kChecks && !Q7_test_aborted(); ++check) {
        if (all_acknowledged(code)) {
            break;
        }
        Q7_test_pause(kCheckSeconds);
    }
    return close_step(caller, code, done_line, fail_line);
}

template <typename Send>
void send_to_board(Send send) {
    for (const Chip& c : send_order()) {
        send(c);
    }
}

}  // namespace

constexpr std::array<uint8_t, 16> Q7_nonce_interval = {0,    0,    0,    0,    0, 0, 0, 0,
                                                       0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
constexpr std::array<uint8_t, 32> Q7_seed = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x12, 0x9C, 0xD8, 0xA2, 0x7F, 0x00, 0x00,
    0x7C, 0x00, 0x00, 0x00, 0x5B, 0x00, 0x00, 0x00, 0x70, 0x88, 0xBB, 0xD7, 0xA2, 0x7F, 0x00, 0x00};
constexpr std::array<uint8_t, 137> Q7_message = make_message();

int Q7_init() {
    printf("\n---%s\n", __func__);
    mark_all(TQ7251_CMD_INIT, kWaiting);
    for (int pass = 0; pass < kChecks && !Q7_test_aborted(); ++pass) {
        for (const Chip& c : send_order()) {
            if (!acknowledged(c, TQ7251_CMD_INIT)) {
                TQ7251_send_init(c.channel, c.chip);
            }
        }
        if (all_acknowledged(TQ7251_CMD_INIT)) {
            break;
        }
        Q7_test_pause(kCheckSeconds);
    }
    return close_step(__func__, TQ7251_CMD_INIT, "\n---%s: port %d init done\n",
                      "\n!!!%s: port%d Uart%d ASIC%d init fail!!!\n");
}

int Q7_set_nonce_diff() {
    return send_and_wait(
        __func__, TQ7251_CMD_NONCE_DIFF, "\n---%s: port %d set nonce diff done\n",
        "\n!!!%s: port%d Uart%d ASIC%d set nonce diff fail!!!\n",
        [](const Chip& c) { TQ7251_set_nonce_diff(c.channel, c.chip, kBoardDifficulty); });
}

int Q7_set_nonce_interval() {
    return send_and_wait(
        __func__, TQ7251_CMD_NONCE_INTERVAL, "\n---%s: port %d set nonce interval done\n",
        "\n!!!%s: port%d Uart%d ASIC%d set nonce interval fail!!!\n", [](const Chip& c) {
            TQ7251_set_nonce_interval(c.channel, c.chip, Q7_nonce_interval.data());
        });
}

int Q7_set_seed() {
    return send_and_wait(__func__, TQ7251_CMD_SEED, "\n---%s: port %d set seed done\n",
                         "\n!!!%s: port%d Uart%d ASIC%d set seed fail!!!\n",
                         [](const Chip& c) { TQ7251_set_seed(c.channel, c.chip, Q7_seed.data()); });
}

void Q7_set_message() {
    send_to_board([](const Chip& c) { TQ7251_set_message(c.channel, c.chip, Q7_message.data()); });
}

void Q7_check_status() {
    send_to_board([](const Chip& c) { TQ7251_check_status(c.channel, c.chip); });
}

void Q7_get_board_temperature() {
    send_to_board([](const Chip& c) { TQ7251_get_board_temperature(c.channel, c.chip); });
}

void Q7_get_asic_temperature() {
    send_to_board([](const Chip& c) { TQ7251_get_asic_temperature(c.channel, c.chip); });
}

void Q7_hashboard_test() {
    for (uint8_t chip = 0; chip < 2; ++chip) {
        if (chip == 1) {
            puts("\n\n\n\n\n\n\n");
        }
        int tries = 1;
        while (TQ7251_send_init(gUart2, chip) == 0) {
            if (tries == kInitSendTries) {
                printf("\n!!!%s: UART%d ASIC%d refused the init frame %d times\n", __func__, gUart2,
                       chip, tries);
                break;
            }
            plat_usleep(kInitRetryUs);
            ++tries;
        }
        TQ7251_set_nonce_diff(gUart2, chip, kSequenceDifficulty);
        TQ7251_set_seed(gUart2, chip, Q7_seed.data());
        TQ7251_set_nonce_interval(gUart2, chip, Q7_nonce_interval.data());
        TQ7251_set_message(gUart2, chip, Q7_message.data());
        TQ7251_get_board_temperature(gUart2, chip);
        TQ7251_get_asic_temperature(gUart2, chip);
    }
    plat_sleep(1);
}
