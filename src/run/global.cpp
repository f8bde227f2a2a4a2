/*
 * Keeps the port selection, opens the FPGA window at start-up and turns a fan duty into register
 * values.
 */
#include "run/global.h"

#include <cstdio>

#include "fpga/fpga.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"

uint8_t gUart1 = 0;
uint8_t gUart2 = 0;
uint8_t gWhich_port = 0;
uint8_t gI2c = 0;

namespace {
constexpr int32_t kPwmUnitsPerPeriod = 50;
}

int cgpu_init() {
    printf("\n\n--- %s\n", __func__);
    if (quarvel_axi_init() == 0) {
        printf("\n\n--- %s done\n", __func__);
        return 0;
    }
    quarvel_axi_close();
    close_green_led();
    close_red_led();
    close_key();
    close_lcd();
    printf("\n\n--- %s fail\n", __func__);
    return -1;
}

// A period is 50 units, the high time in the upper 16 bits and the low time in the lower: 30
// percent gives 15 and 35. Both divisions round down, so 25 percent gives 12 and 37, one unit
// short.
void set_PWM(uint8_t percent) {
    const int32_t p = percent;
    const uint32_t high = static_cast<uint32_t>((kPwmUnitsPerPeriod * p) / 100) & 0xFFFFu;
    const uint32_t low =
        static_cast<uint32_t>((kPwmUnitsPerPeriod * 100 - kPwmUnitsPerPeriod * p) / 100) & 0xFFFFu;
    set_fan_control(static_cast<int>(high << 16 | low));
}

void reset_global_arg() {
    printf("\n--- %s\n", __func__);
}

void Hardware_close() {}

void run_reset_globals() {
    gUart1 = 0;
    gUart2 = 0;
    gWhich_port = 0;
    gI2c = 0;
}
