/*
 * Brings the control unit and a hash board from power-off to a released reset, and runs the board
 * campaign on top of that. The unit's part comes first: blank screen, FPGA handshake and mode,
 * everything off and in reset, fan up, shared state cleared. The board's part then checks the
 * chain, sets the baud rate, applies power and releases the resets. single_Q7_board_test goes
 * through both, switches the boards off again and leaves the rest to the campaign.
 */
#include "board/Q7.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/Q7_campaign.h"
#include "board/Q7_plug.h"
#include "board/Q7_power.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/global.h"

std::atomic<int32_t> time_counter{0};
std::atomic<bool> gBegin_read_temp{false};
std::atomic<bool> gQ7_init_done{false};
std::atomic<bool> gQ7_set_nonce_diff_done{false};
std::atomic<bool> gQ7_set_nonce_interval_done{false};
std::atomic<bool> gQ7_set_seed_done{false};

namespace {

constexpr const char* kRunName = "single_Q7_board_test";
constexpr uint8_t kFanFullDutyPercent = 100;
constexpr uint32_t kBaudSettleUs = 100 * 1000;
constexpr uint32_t kPowerOnSettleUs = 200 * 1000;
constexpr uint32_t kPowerOffSettleUs = 100 * 1000;
constexpr int kPowerAllOff = 0;
constexpr int kResetAllAsserted = 0xFFFF;

}  // namespace

// Also clears gWhich_port, gUart1 and gUart2, so code that powers or releases a board from them
// must run after they are filled again.
void Q7_reset_global_varialbe() {
    red_led_off();
    gUart1 = 0;
    gUart2 = 0;
    gWhich_port = 0;
    time_counter.store(0, std::memory_order_relaxed);
    gBegin_read_temp.store(false, std::memory_order_relaxed);
    gQ7_init_done.store(false, std::memory_order_relaxed);
    gQ7_set_nonce_diff_done.store(false, std::memory_order_relaxed);
    gQ7_set_nonce_interval_done.store(false, std::memory_order_relaxed);
    gQ7_set_seed_done.store(false, std::memory_order_relaxed);
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                // The records start at -1, unlike the zeros below, so a stored 0 can be told from
                // an entry nobody wrote.
                entry.store(-1, std::memory_order_relaxed);
            }
        }
    }
    for (auto& entry : TQ7251_temperature) {
        entry.store(0, std::memory_order_relaxed);
    }
    // What each chip answered of the board test goes with the records it qualifies.
    for (auto& entry : TQ7251_temperature_answers) {
        entry.store(0, std::memory_order_relaxed);
    }
    for (auto& channel : TQ7251_nonces) {
        for (auto& chip : channel) {
            chip.store(0, std::memory_order_relaxed);
        }
    }
}

int Q7_bring_up_unit(uint32_t init_wait_seconds) {
    printf("--- %s\n\n", kRunName);

    memset(lcd_output, ' ', sizeof lcd_output);
    if (lcd_fd > 0) {
        plat_lseek(lcd_fd, 0, SEEK_SET);
        plat_write(lcd_fd, lcd_output, sizeof lcd_output);
    }

    printf("---%s: init fpga\n\n", kRunName);
    // Bounded by --wait where a program gives one; a handshake that does not finish is a
    // failed start.
    if (init_fpga_within(init_wait_seconds) != 0) {
        return -1;
    }

    printf("---%s: set fpga mode\n\n", kRunName);
    // Reads the register and ORs the bits in, so bits already set in the mode word survive.
    write_axi_fpga(
        FPGA_REG_MODE,
        static_cast<int>(static_cast<uint32_t>(read_axi_fpga(FPGA_REG_MODE)) | FPGA_MODE_BITS));

    printf("---%s: power off hashboard & reset hashboard\n\n", kRunName);
    Q7_power_write(kPowerAllOff);
    Q7_reset_write(kResetAllAsserted);

    set_PWM(kFanFullDutyPercent);
    Q7_reset_global_varialbe();
    return 0;
}

// Expects Q7_bring_up_unit to have left power off and resets asserted. The chain check stands
// first because the power and release steps below use the port and UART globals.
void Q7_bring_up_board() {
    Q7_check_chain();
    Q7_campaign_board_detected();

    printf("---%s: set baud: %d\n\n", kRunName, FPGA_BAUD_961538_SELECT);
    write_axi_fpga(FPGA_REG_BAUD, FPGA_BAUD_961538_SELECT);
    plat_usleep(kBaudSettleUs);

    printf("---%s: power on hashboard\n\n", kRunName);
    Q7_power_write(gWhich_port);
    // Gives the supply 200 ms to settle while the chips are still held in reset.
    plat_usleep(kPowerOnSettleUs);

    printf("---%s: release reset hashboard\n\n", kRunName);
    Q7_reset_write(Q7_release_value(gUart1, gUart2));
}

// Restarts a board without repeating the FPGA handshake, mode or baud steps, so it relies on an
// earlier full bring-up. Port and UARTs come from `c`, since the reset in between zeroes the
// globals.
void Q7_bring_up_board_again(const Q7_connector& c) {
    Q7_power_write(kPowerAllOff);
    Q7_reset_write(kResetAllAsserted);
    plat_usleep(kPowerOffSettleUs);
    Q7_reset_global_varialbe();
    Q7_check_chain();
    Q7_power_write(c.which_port);
    plat_usleep(kPowerOnSettleUs);
    Q7_reset_write(Q7_release_value(c.uart1, c.uart2));
}

int Q7_bring_up(uint32_t init_wait_seconds) {
    if (Q7_bring_up_unit(init_wait_seconds) != 0) {
        return -1;
    }
    Q7_bring_up_board();
    return 0;
}

// Returns -2 when the unit's start fails, -1 when the campaign found no board, and otherwise the
// number not upgraded: a count of 3 with 2 upgraded gives 1, and 0 means all were.
int single_Q7_board_test(const Q7_campaign_request& request) {
    Q7_plan_campaign(request);
    if (Q7_bring_up(request.wait_seconds) != 0) {
        return -2;  // the control unit's start did not finish: nothing was planned on
    }

    printf("---%s: clear uart\n\n", kRunName);
    // Undoes the power-up just made, so the campaign starts with everything off and in reset.
    Q7_power_write(kPowerAllOff);
    plat_usleep(kPowerOffSettleUs);
    Q7_reset_write(kResetAllAsserted);

    const Q7_campaign_outcome& outcome = Q7_run_campaign();
    if (outcome.plan == Q7_PLAN_NO_BOARD) {
        return -1;
    }
    return static_cast<int>(outcome.count - outcome.upgraded);
}

// Covers the run flags, the campaign's globals and the loop stop flag; the LED and the chip
// records are cleared by Q7_reset_global_varialbe.
void Q7_reset_globals() {
    time_counter.store(0, std::memory_order_relaxed);
    gBegin_read_temp.store(false, std::memory_order_relaxed);
    gQ7_init_done.store(false, std::memory_order_relaxed);
    gQ7_set_nonce_diff_done.store(false, std::memory_order_relaxed);
    gQ7_set_nonce_interval_done.store(false, std::memory_order_relaxed);
    gQ7_set_seed_done.store(false, std::memory_order_relaxed);
    Q7_campaign_reset_globals();
    gQ7_loops_stop.store(false, std::memory_order_relaxed);
}
