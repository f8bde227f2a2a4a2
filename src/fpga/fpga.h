// The FPGA register window: mapping, register access, the init handshake, fan and baud rate.
#pragma once

#include <cstdint>

// Register map (word index in the window).
constexpr int FPGA_REG_MODE = 0;          // mode and status word
constexpr int FPGA_REG_BOARD_ID = 2;      // identification word of the connector in use
constexpr int FPGA_REG_CHAIN_RESET = 13;  // bit n holds channel n in reset
constexpr int FPGA_REG_BAUD = 15;         // UART rate selector
constexpr int FPGA_REG_INIT = 32;         // init handshake; bit 31 reads 1 while it runs
constexpr int FPGA_REG_FAN_PWM = 33;      // on time in bits 31-16, off time in bits 15-0
constexpr int FPGA_REG_POWER = 38;        // bit 0 J2, bit 1 J3, bit 2 J4

constexpr uint32_t FPGA_WINDOW_BYTES = 768;  // 192 registers of 4 bytes
constexpr uint32_t FPGA_MEM_BYTES = 16u * 1024 * 1024;
constexpr uint32_t FPGA_INIT_START = 0x80008000u;  // bits 31 and 15
constexpr uint32_t FPGA_MODE_BITS = 0xA0000000u;   // bits 31 and 29
constexpr int FPGA_BAUD_961538_SELECT = 1;
constexpr int FPGA_BAUD_120192_SELECT = 8;
constexpr uint32_t FPGA_INIT_POLL_US = 10 * 1000;
constexpr uint32_t FPGA_INIT_SETTLE_US = 100 * 1000;

constexpr const char* FPGA_WINDOW_DEVICE = "/dev/axi_fpga_dev";
constexpr const char* FPGA_MEM_DEVICE = "/dev/fpga_mem";

extern int fpga_fd;
extern volatile uint32_t* axi_fpga_addr;
extern int fd_fpga_mem;
extern void* fpga_mem_addr;

int quarvel_axi_init();
void quarvel_axi_close();
int read_axi_fpga(int reg);
void write_axi_fpga(int reg, int value);
void init_fpga();
// The init handshake with its wait bounded to `seconds` (0: without end, as init_fpga): 0 once
// the FPGA reports its init finished and the settling pause is over, or -1 with a "!!! " line
// when it had not finished when the bound ran out (checked at every poll, the last poll
// falling on the bound itself).
int init_fpga_within(uint32_t seconds);
void set_fan_control(int value);
void set_fpga_baud(int baud);

// Puts the window's globals back to their values at program start (nothing is closed).
void fpga_reset_globals();
