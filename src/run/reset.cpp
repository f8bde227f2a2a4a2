/*
 * Pulses the reset register: 0xFFFF for 300 ms, then 0, with 300 ms more before returning.
 */
#include "run/reset.h"

#include "fpga/fpga.h"
#include "platform/platform.h"

namespace {
constexpr uint32_t kResetPulseUs = 300 * 1000;
}

void reset_hash_board() {
    write_axi_fpga(FPGA_REG_CHAIN_RESET, 0xFFFF);
    plat_usleep(kResetPulseUs);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, 0);
    plat_usleep(kResetPulseUs);
}
