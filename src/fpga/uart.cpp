// The FPGA's UART channels: byte buffers to and from the channels' FIFOs through the register
// window, four bytes to a 32-bit register access, the first byte in bits 31-24.
#include "fpga/uart.h"

#include <cstdio>
#include <cstring>

#include "fpga/fpga.h"

plat_mutex uart_send_mutex[16] = {
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
};
plat_mutex uart_receive_mutex[16] = {
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
    PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT, PLAT_MUTEX_INIT,
};

namespace {

constexpr uint32_t kStart = 0x80000000u;  // bit 31 of a control word; busy on read-back
constexpr uint32_t kCountMask = 0x3FFu;   // 10-bit receive count and read request
constexpr uint32_t kSpaceMask = 0xFFu;    // 8-bit transmit free space
constexpr uint32_t kTxEmptyBytes = 255;   // free space of an empty transmit FIFO
constexpr uint32_t kPollUs = 3 * 1000;    // between room, idle and empty checks
constexpr uint32_t kRoomChecks = 21;
constexpr uint32_t kIdleReads = 22;
constexpr uint32_t kEmptyChecks = 21;
constexpr uint32_t kDrainEmptyPasses = 10;
constexpr uint32_t kDrainHoldUs = 10 * 1000;  // after a pass that read bytes, locked
constexpr uint32_t kDrainGapUs = 1000;        // between passes, unlocked
constexpr uint32_t kDrainNoMemoryUs = 500 * 1000;

constexpr const char* kNotSupported = "%s: The uart%d is not supported!!!\n";
constexpr const char* kNoRoom = "%s: uart%d always dose not has enough send fifo space, break\n";

// Where one channel's fields lie in the UART block.
struct uart_regs {
    uint8_t channel;
    uint8_t rx_count_reg;
    uint8_t rx_count_shift;  // 16: bits 25-16, 0: bits 9-0
    uint8_t tx_space_reg;
    uint8_t tx_space_shift;  // 24, 16, 8 or 0: byte 3, 2, 1 or 0
    uint8_t tx_control_reg;
    uint8_t tx_data_reg;
    uint8_t rx_control_reg;
    uint8_t rx_data_reg;
};

constexpr int kChannelCount = 10;

// channel, receive count (register, shift), free space (register, shift), transmit control,
// transmit data, receive control, receive data
// clang-format off
constexpr uart_regs kChannels[kChannelCount] = {
    { 1, 124, 16, 96, 24, 100, 101, 132, 133},
    { 2, 124,  0, 96, 16, 102, 103, 134, 135},
    { 3, 125, 16, 96,  8, 104, 105, 136, 137},
    { 8, 125,  0, 96,  0, 106, 107, 138, 139},
    { 9, 126, 16, 97, 24, 108, 109, 140, 141},
    {10, 126,  0, 97, 16, 110, 111, 142, 143},
    {11, 127, 16, 97,  8, 112, 113, 144, 145},
    {12, 127,  0, 97,  0, 114, 115, 146, 147},
    {13, 128, 16, 98, 24, 116, 117, 148, 149},
    {14, 128,  0, 98, 16, 118, 119, 150, 151},
};
// clang-format on

// The rule the table follows, by position k in the channel order 1, 2, 3, 8 to 14.
constexpr bool uart_row_follows_rule(const uart_regs& r, int k) {
    return r.rx_count_reg == 124 + k / 2 && r.rx_count_shift == (k % 2 == 0 ? 16 : 0) &&
           r.tx_space_reg == 96 + k / 4 && r.tx_space_shift == 8 * (3 - k % 4) &&
           r.tx_control_reg == 100 + 2 * k && r.tx_data_reg == r.tx_control_reg + 1 &&
           r.rx_control_reg == 132 + 2 * k && r.rx_data_reg == r.rx_control_reg + 1;
}

constexpr bool uart_table_follows_rule() {
    constexpr uint8_t kOrder[kChannelCount] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14};
    for (int k = 0; k < kChannelCount; ++k) {
        if (kChannels[k].channel != kOrder[k] || !uart_row_follows_rule(kChannels[k], k)) {
            return false;
        }
    }
    return true;
}
static_assert(uart_table_follows_rule(), "the channel table breaks its register rule");

// The table row of a supported channel, or null.
const uart_regs* uart_find(uint8_t channel) {
    for (const uart_regs& r : kChannels) {
        if (r.channel == channel) {
            return &r;
        }
    }
    return nullptr;
}

uint32_t uart_tx_space(const uart_regs* r) {
    return (static_cast<uint32_t>(read_axi_fpga(r->tx_space_reg)) >> r->tx_space_shift) &
           kSpaceMask;
}

void uart_write(int reg, uint32_t value) {
    write_axi_fpga(reg, static_cast<int>(value));
}

}  // namespace

int32_t check_how_many_uart_data_in_fpga(uint8_t channel) {
    const uart_regs* r = uart_find(channel);
    if (r == nullptr) {
        printf(kNotSupported, __func__, channel);
        return 0;
    }
    const uint32_t word = static_cast<uint32_t>(read_axi_fpga(r->rx_count_reg));
    return static_cast<int32_t>((word >> r->rx_count_shift) & kCountMask);
}

int32_t read_uart_data_in_fpga(uint8_t channel, uint8_t* buf, uint32_t n) {
    const uart_regs* r = uart_find(channel);
    if (r == nullptr) {
        printf(kNotSupported, __func__, channel);
        return 0;
    }
    // The request word carries 10 bits: a larger count would read fewer bytes than asked.
    if (n > UART_READ_MAX_BYTES) {
        printf("%s: uart%d can't read %u bytes, more than %u, break\n", __func__, channel, n,
               UART_READ_MAX_BYTES);
        return 0;
    }
    uart_write(r->rx_control_reg, (n & kCountMask) | kStart);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t word = static_cast<uint32_t>(read_axi_fpga(r->rx_data_reg));
        buf[i] = static_cast<uint8_t>(word >> 24);
        buf[i + 1] = static_cast<uint8_t>(word >> 16);
        buf[i + 2] = static_cast<uint8_t>(word >> 8);
        buf[i + 3] = static_cast<uint8_t>(word);
    }
    if (i < n) {
        const uint32_t word = static_cast<uint32_t>(read_axi_fpga(r->rx_data_reg));
        for (uint32_t shift = 24; i < n; ++i, shift -= 8) {
            buf[i] = static_cast<uint8_t>(word >> shift);
        }
    }
    return static_cast<int32_t>(n);
}

int32_t uart_send(uint8_t channel, const uint8_t* data, uint32_t n) {
    const uart_regs* r = uart_find(channel);
    if (r == nullptr) {
        printf(kNotSupported, __func__, channel);
        return 0;
    }
    // Larger than the staging buffer: refused before anything is taken or touched.
    if (n > UART_SEND_MAX_BYTES) {
        printf("%s: uart%d can't send %u bytes, more than %u, break\n", __func__, channel, n,
               UART_SEND_MAX_BYTES);
        return 0;
    }
    plat_mutex_lock(&uart_send_mutex[channel]);

    for (uint32_t check = 1; uart_tx_space(r) < n; ++check) {
        plat_usleep(kPollUs);
        if (check == kRoomChecks) {
            plat_mutex_unlock(&uart_send_mutex[channel]);
            printf(kNoRoom, __func__, channel);
            return 0;
        }
    }

    for (uint32_t reads = 1; read_axi_fpga(r->tx_control_reg) < 0; ++reads) {
        if (reads == kIdleReads) {
            plat_mutex_unlock(&uart_send_mutex[channel]);
            printf("%s: uart%d always busy, break\n", __func__, channel);
            return 0;
        }
        plat_usleep(kPollUs);
    }

    uint8_t staging[UART_SEND_MAX_BYTES];
    memset(staging, 0, sizeof staging);
    if (n > 0) {
        memcpy(staging, data, n);
    }
    // Whole words, then a tail of 1 to 3 bytes in the top of one more word (zeros below,
    // from the zero-filled staging buffer).
    for (uint32_t i = 0; i < n; i += 4) {
        const uint32_t word = static_cast<uint32_t>(staging[i]) << 24 |
                              static_cast<uint32_t>(staging[i + 1]) << 16 |
                              static_cast<uint32_t>(staging[i + 2]) << 8 | staging[i + 3];
        uart_write(r->tx_data_reg, word);
    }
    uart_write(r->tx_control_reg, n | kStart);

    plat_mutex_unlock(&uart_send_mutex[channel]);
    return static_cast<int32_t>(n);
}

int32_t uart_receive(uint8_t channel, uint8_t* buf, int32_t n) {
    const bool supported = uart_find(channel) != nullptr;
    if (supported) {
        plat_mutex_lock(&uart_receive_mutex[channel]);
    }
    const int32_t got = read_uart_data_in_fpga(channel, buf, static_cast<uint32_t>(n));
    if (got != n) {
        printf("!!! %s: There are %d bytes in UART, but we just read out %d bytes\n", __func__, n,
               got);
    }
    if (supported) {
        plat_mutex_unlock(&uart_receive_mutex[channel]);
    }
    return got;
}

int32_t clear_uart_send_fifo(uint8_t channel) {
    const uart_regs* r = uart_find(channel);
    if (r == nullptr) {
        printf(kNotSupported, __func__, channel);
        return 1;
    }
    plat_mutex_lock(&uart_send_mutex[channel]);
    uint32_t space = 0;
    for (uint32_t check = 0; check < kEmptyChecks; ++check) {
        space = uart_tx_space(r);
        if (space == kTxEmptyBytes) {
            plat_mutex_unlock(&uart_send_mutex[channel]);
            return 0;
        }
        printf("%s: waiting fpga uart%d clear send fifo space ...\n", __func__, channel);
        plat_usleep(kPollUs);
    }
    printf(kNoRoom, __func__, channel);
    plat_mutex_unlock(&uart_send_mutex[channel]);
    return static_cast<int32_t>(space);
}

int32_t clear_uart_rx_fifo(uint8_t channel) {
    // An unsupported channel takes no lock; its count reads 0 (with the count's message).
    plat_mutex* lock = uart_find(channel) != nullptr ? &uart_receive_mutex[channel] : nullptr;
    uint32_t empty_passes = 0;
    while (empty_passes < kDrainEmptyPasses) {
        if (lock != nullptr) {
            plat_mutex_lock(lock);
        }
        const int32_t count = check_how_many_uart_data_in_fpga(channel);
        if (count == 0) {
            ++empty_passes;
            if (lock != nullptr) {
                plat_mutex_unlock(lock);
            }
            continue;
        }
        uint8_t* buf = static_cast<uint8_t*>(plat_malloc(static_cast<size_t>(count)));
        if (buf == nullptr) {
            printf("%s: uart%d malloc buffer error\n", __func__, channel);
            plat_usleep(kDrainNoMemoryUs);
            if (lock != nullptr) {
                plat_mutex_unlock(lock);
            }
            return 1;
        }
        read_uart_data_in_fpga(channel, buf, static_cast<uint32_t>(count));
        plat_free(buf);
        plat_usleep(kDrainHoldUs);
        if (lock != nullptr) {
            plat_mutex_unlock(lock);
        }
        plat_usleep(kDrainGapUs);
    }
    return static_cast<int32_t>(empty_passes);
}
