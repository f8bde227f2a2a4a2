#include "system_globals.h"

#include <cstring>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "run/global.h"
#include "util/config.h"

void fill_ack_record(int32_t value) {
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                entry = value;
            }
        }
    }
}

void reset_system_state() {
    fpga_fd = 0;
    axi_fpga_addr = nullptr;
    fd_fpga_mem = 0;
    fpga_mem_addr = nullptr;
    lcd_fd = 0;
    red_led_fd = 0;
    green_led_fd = 0;
    key_fd = 0;
    key_value = 0;
    std::memset(lcd_output, 0, sizeof lcd_output);
    lcd_output[0] = ' ';
    std::memcpy(lcd_buffer, "   Level:       ", sizeof lcd_buffer);
    pattern_test_time = 0;
    std::memset(Conf, 0, sizeof Conf);
    gName_len = 0;
    gHashBoard_Q7 = 0;
    gUart1 = gUart2 = gWhich_port = gI2c = 0;
    time_counter = 0;
    gBegin_read_temp = false;
    gQ7_init_done = false;
    gQ7_set_nonce_diff_done = false;
    gQ7_set_nonce_interval_done = false;
    gQ7_set_seed_done = false;
    std::memset(gQ7_step_acks, 0, sizeof gQ7_step_acks);
    fill_ack_record(0);
    for (auto& entry : TQ7251_temperature) {
        entry = 0;
    }
    total_tm = 0;
    for (auto& entry : TQ7251_temperature_answers) {
        entry = 0;
    }
    for (auto& channel : TQ7251_nonces) {
        for (auto& chip : channel) {
            chip = 0;
        }
    }
    for (auto& channel : gUpgrade_record) {
        for (auto& chip : channel) {
            TQ7251_clear_upgrade_record(chip);
        }
    }
    gQ7_wait_seconds = 0;
    gQ7_parallel = false;
    gQ7_detected_board = false;
    gQ7_target_count = 0;
    gQ7_campaign_planned = false;
}
