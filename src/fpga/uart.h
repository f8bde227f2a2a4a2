// The FPGA's UART channels toward the hash boards: bytes between memory and the channels'
// transmit and receive FIFOs, four bytes to a register access.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr uint32_t UART_SEND_MAX_BYTES = 160;   // staging buffer of one send
constexpr uint32_t UART_READ_MAX_BYTES = 1023;  // the receive count is 10 bits wide

// Per-channel locks, indexed by the channel number; only supported channels are taken.
extern plat_mutex uart_send_mutex[16];
extern plat_mutex uart_receive_mutex[16];

// Bytes waiting in the channel's receive FIFO, 0 to 1023; 0 for an unsupported channel.
int32_t check_how_many_uart_data_in_fpga(uint8_t channel);
// Reads n bytes from the receive FIFO into buf (the caller holds the receive lock where
// threads share the channel); returns n, or 0 for an unsupported channel or a refused count.
int32_t read_uart_data_in_fpga(uint8_t channel, uint8_t* buf, uint32_t n);
// Sends n bytes; returns n on success, 0 on any failure.
int32_t uart_send(uint8_t channel, const uint8_t* data, uint32_t n);
// read_uart_data_in_fpga under the channel's receive lock.
int32_t uart_receive(uint8_t channel, uint8_t* buf, int32_t n);
// Waits until the transmit FIFO has run empty: 0 when it did, 1 for an unsupported channel,
// otherwise the last free-space value read.
int32_t clear_uart_send_fifo(uint8_t channel);
// Drains the receive FIFO until it was found empty ten times: 10, or 1 when a buffer
// allocation failed.
int32_t clear_uart_rx_fifo(uint8_t channel);
