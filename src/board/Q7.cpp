#include "board/Q7.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "run/global.h"
#include "run/plug.h"

std::atomic<int32_t> time_counter{0};
std::atomic<bool> gBegin_read_temp{false};
std::atomic<bool> gQ7_init_done{false};
std::atomic<bool> gQ7_set_nonce_diff_done{false};
std::atomic<bool> gQ7_set_nonce_interval_done{false};
std::atomic<bool> gQ7_set_seed_done{false};

namespace {

constexpr const char* kRunName = "single_Q7_board_test";
constexpr uint8_t kFanFullDuty = 100;
constexpr uint32_t kBaudSettleUs = 100 * 1000;
constexpr uint32_t kPowerOnSettleUs = 200 * 1000;
constexpr uint32_t kPowerOffSettleUs = 100 * 1000;

// The reset value that releases the two channels of the detected board; a channel above 15
// owns no reset line and clears nothing.
int release_value(uint8_t uart1, uint8_t uart2) {
    uint32_t value = RESET_ALL_ASSERTED;
    for (uint8_t channel : {uart1, uart2}) {
        if (channel < 16) {
            value &= ~(1u << channel);
        }
    }
    return static_cast<int>(value);
}

}  // namespace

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
                entry.store(-1, std::memory_order_relaxed);
            }
        }
    }
    for (auto& entry : TQ7251_temperature) {
        entry.store(0, std::memory_order_relaxed);
    }
}

void Q7_bring_up() {
    printf("--- %s\n\n", kRunName);

    memset(lcd_output, ' ', sizeof lcd_output);
    if (lcd_fd > 0) {
        plat_lseek(lcd_fd, 0, SEEK_SET);
        plat_write(lcd_fd, lcd_output, sizeof lcd_output);
    }

    printf("---%s: init fpga\n\n", kRunName);
    init_fpga();

    printf("---%s: set fpga mode\n\n", kRunName);
    write_axi_fpga(
        FPGA_REG_MODE,
        static_cast<int>(static_cast<uint32_t>(read_axi_fpga(FPGA_REG_MODE)) | FPGA_MODE_BITS));

    printf("---%s: power off hashboard & reset hashboard\n\n", kRunName);
    write_axi_fpga(FPGA_REG_POWER, POWER_ALL_OFF);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_ASSERTED);

    set_PWM(kFanFullDuty);
    Q7_reset_global_varialbe();
    Q7_check_chain();

    printf("---%s: set baud: %d\n\n", kRunName, FPGA_BAUD_961538_SELECT);
    write_axi_fpga(FPGA_REG_BAUD, FPGA_BAUD_961538_SELECT);
    plat_usleep(kBaudSettleUs);

    printf("---%s: power on hashboard\n\n", kRunName);
    write_axi_fpga(FPGA_REG_POWER, gWhich_port);
    plat_usleep(kPowerOnSettleUs);

    printf("---%s: release reset hashboard\n\n", kRunName);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, release_value(gUart1, gUart2));
}

namespace {

constexpr uint32_t kStepUs = 100 * 1000;
constexpr uint32_t kSettleSeconds = 1;
constexpr uint32_t kLongPauseSeconds = 10;
constexpr std::array<uint8_t, 6> kCampaignChannels = {1, 8, 2, 10, 3, 12};

struct ChipOutcome {
    uint8_t channel;
    uint8_t chip;
    int result;
    uint32_t not_acknowledged;
};

// One chip's upgrade, remembered for the closing lines: it counts as upgraded only when the
// upgrade returned 0 and the chip acknowledged every block with status 0.
ChipOutcome upgrade_chip(uint8_t channel, uint8_t chip) {
    const int result = TQ7251_upgrade(channel, chip);
    return {channel, chip, result, gUpgrade_blocks - gUpgrade_blocks_acked};
}

void clear_campaign_channels() {
    for (uint8_t channel : kCampaignChannels) {
        clear_uart_send_fifo(channel);
    }
    for (uint8_t channel : kCampaignChannels) {
        clear_uart_rx_fifo(channel);
    }
}

// Prints one line for each targeted chip; returns how many were not upgraded.
int report_outcomes(const ChipOutcome* outcomes, size_t count) {
    int failed = 0;
    for (size_t i = 0; i < count; ++i) {
        const ChipOutcome& o = outcomes[i];
        const bool upgraded = o.result == 0 && o.not_acknowledged == 0;
        printf(upgraded
                   ? "\n--- %s: UART%d ASIC%d upgraded, result %d, %u blocks not acknowledged\n"
                   : "\n!!! %s: UART%d ASIC%d not upgraded, result %d, %u blocks not "
                     "acknowledged\n",
               kRunName, o.channel, o.chip, o.result, o.not_acknowledged);
        failed += upgraded ? 0 : 1;
    }
    return failed;
}

}  // namespace

int single_Q7_board_test(uint8_t mode, int channel, int chip) {
    Q7_bring_up();

    printf("---%s: clear uart\n\n", kRunName);
    write_axi_fpga(FPGA_REG_POWER, POWER_ALL_OFF);
    plat_usleep(kPowerOffSettleUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_ASSERTED);

    if (mode == 0) {
        plat_usleep(kStepUs);
        write_axi_fpga(FPGA_REG_POWER, POWER_ALL_ON);
        plat_usleep(kStepUs);
        write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_RELEASED);
        plat_usleep(kStepUs);
        const ChipOutcome outcome =
            upgrade_chip(static_cast<uint8_t>(channel), static_cast<uint8_t>(chip));
        return report_outcomes(&outcome, 1);
    }

    plat_sleep(kLongPauseSeconds);
    write_axi_fpga(FPGA_REG_POWER, POWER_ALL_ON);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_RELEASED);
    plat_sleep(kSettleSeconds);
    for (uint8_t ch : kCampaignChannels) {
        TQ7251_send_init(ch, 0);
        TQ7251_send_init(ch, 1);
    }
    plat_sleep(kLongPauseSeconds);
    clear_campaign_channels();

    std::array<ChipOutcome, 2 * kCampaignChannels.size()> outcomes{};
    size_t done = 0;
    for (uint8_t ch : kCampaignChannels) {
        outcomes[done++] = upgrade_chip(ch, 0);
    }

    write_axi_fpga(FPGA_REG_POWER, POWER_ALL_OFF);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_ASSERTED);
    plat_sleep(kLongPauseSeconds);
    write_axi_fpga(FPGA_REG_POWER, POWER_ALL_ON);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, RESET_ALL_RELEASED);
    plat_sleep(kSettleSeconds);
    clear_campaign_channels();

    for (uint8_t ch : kCampaignChannels) {
        outcomes[done++] = upgrade_chip(ch, 1);
    }
    return report_outcomes(outcomes.data(), done);
}
