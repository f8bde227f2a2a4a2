#include "board/Q7.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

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
constexpr uint8_t kFanFullDutyPercent = 100;
constexpr uint32_t kBaudSettleUs = 100 * 1000;
constexpr uint32_t kPowerOnSettleUs = 200 * 1000;
constexpr uint32_t kPowerOffSettleUs = 100 * 1000;
constexpr int kPowerAllOff = 0;
constexpr int kPowerAllOn = 7;  // J2, J3 and J4
constexpr int kResetAllAsserted = 0xFFFF;
constexpr int kResetAllReleased = 0;

// The reset value that releases the two channels of the detected board; a channel above 15
// owns no reset line and clears nothing.
int release_value(uint8_t uart1, uint8_t uart2) {
    uint32_t value = kResetAllAsserted;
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
    write_axi_fpga(FPGA_REG_POWER, kPowerAllOff);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllAsserted);

    set_PWM(kFanFullDutyPercent);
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
constexpr uint8_t kCampaignChannels[] = {1, 8, 2, 10, 3, 12};

// The upgrades of a pass on threads of their own: the chip each thread upgrades.
Q7_target pass_jobs[std::size(kCampaignChannels)];

void* upgrade_job(void* arg) {
    const auto* job = static_cast<const Q7_target*>(arg);
    TQ7251_upgrade_within(job->channel, job->chip, gQ7_wait_seconds);
    return nullptr;
}

// One pass: chip `chip` on every targeted campaign channel, in campaign order, one after the
// other or, with gQ7_parallel, each on a thread of its own; returns when all have ended. A
// thread that cannot be started leaves its chip to be upgraded here, after the others were
// started.
void upgrade_pass(uint8_t chip) {
    size_t jobs = 0;
    const uint32_t count = gQ7_target_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count && jobs < std::size(pass_jobs); ++i) {
        if (gQ7_targets[i].chip == chip) {
            pass_jobs[jobs++] = gQ7_targets[i];
        }
    }
    if (!gQ7_parallel) {
        for (size_t i = 0; i < jobs; ++i) {
            upgrade_job(&pass_jobs[i]);
        }
        return;
    }
    plat_thread threads[std::size(pass_jobs)];
    bool started[std::size(pass_jobs)] = {};
    for (size_t i = 0; i < jobs; ++i) {
        started[i] = plat_thread_start(&threads[i], upgrade_job, &pass_jobs[i]) == 0;
    }
    for (size_t i = 0; i < jobs; ++i) {
        if (!started[i]) {
            printf("\n!!! %s: no thread for UART%d ASIC%d, upgraded after the others\n", kRunName,
                   pass_jobs[i].channel, chip);
            upgrade_job(&pass_jobs[i]);
        }
    }
    for (size_t i = 0; i < jobs; ++i) {
        if (started[i]) {
            plat_thread_join(&threads[i]);
        }
    }
}

void clear_campaign_channels() {
    for (uint8_t channel : kCampaignChannels) {
        clear_uart_send_fifo(channel);
    }
    for (uint8_t channel : kCampaignChannels) {
        clear_uart_rx_fifo(channel);
    }
}

// Prints one line for each targeted chip; returns how many were not upgraded. A chip that
// failed for a reason its result and block count do not tell (an empty image, a bounded wait
// that ran out) gets the reason at the end of its line.
int report_outcomes() {
    int failed = 0;
    const uint32_t count = gQ7_target_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        const Q7_target& t = gQ7_targets[i];
        const TQ7251_upgrade_record& r = TQ7251_upgrade_record_of(t.channel, t.chip);
        const int result = r.result.load(std::memory_order_relaxed);
        const uint32_t blocks = r.blocks.load(std::memory_order_relaxed);
        const uint32_t not_acknowledged = blocks - r.blocks_acked.load(std::memory_order_relaxed);
        if (Q7_chip_upgraded(r)) {
            printf("\n--- %s: UART%d ASIC%d upgraded, result %d, %u blocks not acknowledged\n",
                   kRunName, t.channel, t.chip, result, not_acknowledged);
            continue;
        }
        char why[80] = "";
        const bool timed_out =
            result == TQ7251_ERR_INIT_TIMEOUT || result == TQ7251_ERR_LAST_BLOCK_TIMEOUT;
        if (timed_out || (result == 0 && blocks == 0)) {
            why[0] = ',';
            why[1] = ' ';
            Q7_upgrade_why(r, why + 2, sizeof why - 2);
        }
        printf("\n!!! %s: UART%d ASIC%d not upgraded, result %d, %u block%s not acknowledged%s\n",
               kRunName, t.channel, t.chip, result, not_acknowledged,
               not_acknowledged == 1 ? "" : "s", why);
        ++failed;
    }
    return failed;
}

// Fills the target list and puts the records of its chips back to "not reached".
void plan_campaign(uint8_t mode, int channel, int chip) {
    gQ7_target_count.store(0, std::memory_order_release);
    gQ7_campaign_planned.store(false, std::memory_order_release);
    Q7_target targets[Q7_CAMPAIGN_CHIPS];
    const uint32_t count = Q7_campaign_targets(mode, channel, chip, targets);
    for (uint32_t i = 0; i < count; ++i) {
        gQ7_targets[i] = targets[i];
        TQ7251_clear_upgrade_record(TQ7251_upgrade_record_of(targets[i].channel, targets[i].chip));
    }
    gQ7_target_count.store(count, std::memory_order_release);
    gQ7_campaign_planned.store(true, std::memory_order_release);
}

}  // namespace

uint32_t gQ7_wait_seconds = 0;
bool gQ7_parallel = false;
bool gQ7_detected_board = false;
Q7_target gQ7_targets[Q7_CAMPAIGN_CHIPS] = {};
std::atomic<uint32_t> gQ7_target_count{0};
std::atomic<bool> gQ7_campaign_planned{false};

uint32_t Q7_campaign_targets(uint8_t mode, int channel, int chip,
                             Q7_target (&targets)[Q7_CAMPAIGN_CHIPS]) {
    if (mode == 0) {
        targets[0] = {static_cast<uint8_t>(channel), static_cast<uint8_t>(chip)};
        return 1;
    }
    uint32_t count = 0;
    for (uint8_t index = 0; index < 2; ++index) {
        for (uint8_t ch : kCampaignChannels) {
            // No board detected leaves both channels 0, which is no campaign channel.
            if (!gQ7_detected_board || ch == gUart1 || ch == gUart2) {
                targets[count++] = {ch, index};
            }
        }
    }
    return count;
}

bool Q7_chip_upgraded(const TQ7251_upgrade_record& record) {
    if (record.phase.load(std::memory_order_acquire) != TQ7251_UPGRADE_DONE) {
        return false;
    }
    const uint32_t blocks = record.blocks.load(std::memory_order_relaxed);
    return record.result.load(std::memory_order_relaxed) == 0 && blocks > 0 &&
           record.blocks_acked.load(std::memory_order_relaxed) == blocks;
}

void Q7_upgrade_why(const TQ7251_upgrade_record& record, char* text, size_t size) {
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    const int32_t phase = record.phase.load(std::memory_order_acquire);
    const int result = record.result.load(std::memory_order_relaxed);
    const uint32_t blocks = record.blocks.load(std::memory_order_relaxed);
    const uint32_t missing = blocks - record.blocks_acked.load(std::memory_order_relaxed);
    if (phase == TQ7251_UPGRADE_NOT_REACHED) {
        snprintf(text, size, "not reached");
    } else if (phase != TQ7251_UPGRADE_DONE) {
        snprintf(text, size, "stopped during its upgrade");
    } else if (result != 0) {
        snprintf(text, size, "%s", TQ7251_result_name(result));
    } else if (blocks == 0) {
        snprintf(text, size, "the image is empty");
    } else if (missing != 0) {
        snprintf(text, size, "%u block%s not acknowledged", missing, missing == 1 ? "" : "s");
    }
}

int single_Q7_board_test(uint8_t mode, int channel, int chip) {
    // Targeting the detected board only, the campaign is planned once the board is known.
    const bool detected_only = mode != 0 && gQ7_detected_board;
    if (detected_only) {
        gQ7_target_count.store(0, std::memory_order_release);
        gQ7_campaign_planned.store(false, std::memory_order_release);
    } else {
        plan_campaign(mode, channel, chip);
    }
    Q7_bring_up();

    printf("---%s: clear uart\n\n", kRunName);
    write_axi_fpga(FPGA_REG_POWER, kPowerAllOff);
    plat_usleep(kPowerOffSettleUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllAsserted);

    if (detected_only) {
        plan_campaign(mode, channel, chip);
        if (gQ7_target_count.load(std::memory_order_acquire) == 0) {
            // Every connector stays unpowered and every chain in reset.
            printf("\n!!! %s: no hash board detected, no chip to upgrade\n", kRunName);
            return -1;
        }
    }

    if (mode == 0) {
        plat_usleep(kStepUs);
        write_axi_fpga(FPGA_REG_POWER, kPowerAllOn);
        plat_usleep(kStepUs);
        write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllReleased);
        plat_usleep(kStepUs);
        TQ7251_upgrade_within(static_cast<uint8_t>(channel), static_cast<uint8_t>(chip),
                              gQ7_wait_seconds);
        return report_outcomes();
    }

    plat_sleep(kLongPauseSeconds);
    write_axi_fpga(FPGA_REG_POWER, kPowerAllOn);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllReleased);
    plat_sleep(kSettleSeconds);
    for (uint8_t ch : kCampaignChannels) {
        TQ7251_send_init(ch, 0);
        TQ7251_send_init(ch, 1);
    }
    plat_sleep(kLongPauseSeconds);
    clear_campaign_channels();

    upgrade_pass(0);

    write_axi_fpga(FPGA_REG_POWER, kPowerAllOff);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllAsserted);
    plat_sleep(kLongPauseSeconds);
    write_axi_fpga(FPGA_REG_POWER, kPowerAllOn);
    plat_usleep(kStepUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllReleased);
    plat_sleep(kSettleSeconds);
    clear_campaign_channels();

    upgrade_pass(1);
    return report_outcomes();
}
