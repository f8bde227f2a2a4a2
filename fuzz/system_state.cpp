/*
 * Sets descriptors, mapped addresses, counters, display text and configuration back to their start
 * values by plain assignment; nothing is closed or unmapped here, so that has to happen
 * beforehand.
 */
#include "system_state.h"

#include <cstring>

#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "panel/lcd.h"
#include "util/config.h"

namespace fuzz {

void fill_ack_record(int32_t value) {
    for (auto& channel : TQ7251_ack_record) {
        for (auto& chip : channel) {
            for (auto& entry : chip) {
                entry.store(value, std::memory_order_relaxed);
            }
        }
    }
}

void reset_system_state() {
    fpga_fd = 0;
    axi_fpga_addr = nullptr;
    fd_fpga_mem = 0;
    fpga_mem_addr = nullptr;
    fill_ack_record(0);
    for (auto& entry : TQ7251_temperature) {
        entry.store(0, std::memory_order_relaxed);
    }
    total_tm = 0;
    gUpgrade_blocks = 0;
    gUpgrade_blocks_acked = 0;
    lcd_fd = 0;
    std::memset(lcd_output, 0, sizeof lcd_output);
    lcd_output[0] = ' ';
    // The length is that of lcd_buffer, so the literal with its terminating zero must be at least
    // as long.
    std::memcpy(lcd_buffer, "   Level:       ", sizeof lcd_buffer);
    pattern_test_time = 0;
    std::memset(Conf, 0, sizeof Conf);
    gName_len = 0;
    gHashBoard_Q7 = 0;
}

}  // namespace fuzz
