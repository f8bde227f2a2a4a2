// What a program prints when its start-up finds no FPGA register window and nothing of the
// front panel open.
#pragma once

inline constexpr const char* kStartupFailureOut =
    "\n\n--- cgpu_init\n"
    "/dev/axi_fpga_dev open failed. fd = -1\n"
    "!!! quarvel_axi_init: /dev/axi_fpga_dev: No such file or directory\n"
    "\n\n--- quarvel_axi_close\n"
    "green led closed!!!\n"
    "red led closed!!!\n"
    "key closed!!!\n"
    "lcd close failed!!!\n"
    "\n\n--- cgpu_init fail\n";
