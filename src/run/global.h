// Start-up of the control unit, the port selection and small helpers of the run.
#pragma once

#include <cstdint>

// Port selection of the detected hash board; all 0 when no board was detected.
extern uint8_t gUart1;       // first channel
extern uint8_t gUart2;       // second channel
extern uint8_t gWhich_port;  // power-enable bit of the connector (1 J2, 2 J3, 4 J4)
extern uint8_t gI2c;         // I2C index of the connector (0, 1, 2)

// Opens the FPGA register window; 0 when it is open, -1 when opening failed (what was
// opened is then released and the front panel closed).
int cgpu_init();
// Fan duty in percent, written to the fan PWM register.
void set_PWM(uint8_t percent);
void reset_global_arg();
void Hardware_close();

// Puts the port selection back to its values at program start.
void run_reset_globals();
