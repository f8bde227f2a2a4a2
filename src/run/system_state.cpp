/*
 * Calls the modules' resets one after another and holds no state itself; a module left out of this
 * list would carry one run's values into the next.
 */
#include "run/system_state.h"

#include "board/Q7.h"
#include "board/Q7_power.h"
#include "board/Q7_verdict.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "run/field_tool.h"
#include "run/global.h"
#include "util/config.h"

void Q7_reset_system_state() {
    fpga_reset_globals();
    lcd_reset_globals();
    led_reset_globals();
    key_reset_globals();
    config_reset_globals();
    run_reset_globals();
    TQ7251_reset_globals();
    Q7_reset_globals();
    Q7_power_reset_globals();
    Q7_verdict_reset_globals();
    Q7_tool_reset_globals();
}
