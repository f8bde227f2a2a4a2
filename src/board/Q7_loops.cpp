// The board test's two loops, each the body of a thread of its own: the receive loop feeds
// every settled block of received bytes to the reply parser; the status loop shows progress
// on the LCD and, in the temperature phase, queries the chips every second.
#include <cstdio>
#include <cstring>

#include "board/Q7.h"
#include "board/Q7_verdict.h"
#include "fpga/uart.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "run/global.h"

namespace {

constexpr uint32_t kReceiveBufferBytes = 3072;
constexpr int kSamples = 3;
constexpr uint32_t kSampleUs = 1000;
constexpr uint32_t kStatusSeconds = 1;

uint8_t receive_buffer[2][kReceiveBufferBytes];

struct StatusLines {
    bool init, diff, interval, seed;
    const char* line1;
    const char* line2;
};

constexpr const char* kBlank = "                ";
constexpr StatusLines kStatusLines[] = {
    {false, false, false, false, "   Begin test   ", kBlank},
    {true, false, false, false, "   init done    ", kBlank},
    {true, true, false, false, "  set diff done ", kBlank},
    {true, true, true, false, "set interval don", kBlank},
    {true, true, true, true, "  set seed done ", " Begin read temp "},
};

// Reads and parses a channel's bytes once three samples agree on a count that is not 0.
void receive_if_settled(uint8_t channel, const int32_t (&counts)[kSamples], uint8_t* buffer) {
    if (counts[0] == 0 || counts[0] != counts[1] || counts[1] != counts[2]) {
        return;
    }
    uart_receive(channel, buffer, counts[0]);
    check_Q7_return_data(channel, buffer, static_cast<uint32_t>(counts[0]));
}

}  // namespace

std::atomic<bool> gQ7_loops_stop{false};

void* Q7_receive_func(void* arg) {
    const auto* selection = static_cast<const uint8_t*>(arg);
    memset(receive_buffer, 0, sizeof receive_buffer);
    printf("\n--- %s: which_port = %d, which_uart1 = %d, which_uart2 = %d\n", __func__,
           selection[0], selection[1], selection[2]);
    printf("\n---%s: clear uart\n\n", __func__);
    clear_uart_send_fifo(gUart1);
    clear_uart_send_fifo(gUart2);
    clear_uart_rx_fifo(gUart1);
    clear_uart_rx_fifo(gUart2);
    while (!gQ7_loops_stop.load(std::memory_order_relaxed)) {
        int32_t first[kSamples];
        int32_t second[kSamples];
        for (int i = 0; i < kSamples; ++i) {
            first[i] = check_how_many_uart_data_in_fpga(gUart1);
            second[i] = check_how_many_uart_data_in_fpga(gUart2);
            plat_usleep(kSampleUs);
        }
        receive_if_settled(gUart1, first, receive_buffer[0]);
        receive_if_settled(gUart2, second, receive_buffer[1]);
    }
    return nullptr;
}

void* Q7_show_status_func(void* arg) {
    (void)arg;  // the port selection is read afresh from the globals
    time_counter.store(0, std::memory_order_relaxed);
    while (!gQ7_loops_stop.load(std::memory_order_relaxed)) {
        lcd_lock();
        memset(lcd_output, ' ', sizeof lcd_output);
        snprintf(reinterpret_cast<char*>(lcd_output), sizeof lcd_output, "   time %ds",
                 time_counter.load(std::memory_order_relaxed));
        write_lcd_no_memset(0, lcd_output, LCD_COLUMNS);
        lcd_unlock();
        if (gBegin_read_temp.load(std::memory_order_relaxed)) {
            Q7_get_board_temperature();
            Q7_get_asic_temperature();
            Q7_check_status();
        } else {
            const char* line1 = kBlank;
            const char* line2 = kBlank;
            for (const StatusLines& s : kStatusLines) {
                if (s.init == gQ7_init_done.load(std::memory_order_relaxed) &&
                    s.diff == gQ7_set_nonce_diff_done.load(std::memory_order_relaxed) &&
                    s.interval == gQ7_set_nonce_interval_done.load(std::memory_order_relaxed) &&
                    s.seed == gQ7_set_seed_done.load(std::memory_order_relaxed)) {
                    line1 = s.line1;
                    line2 = s.line2;
                }
            }
            lcd_lock();
            write_lcd_no_memset(1, reinterpret_cast<const uint8_t*>(line1), LCD_COLUMNS);
            write_lcd_no_memset(2, reinterpret_cast<const uint8_t*>(line2), LCD_COLUMNS);
            lcd_unlock();
        }
        if (!gQ7_test_abandonable) {
            plat_sleep(kStatusSeconds);
            continue;
        }
        // In slices, so that the loop ends soon after an abandoned test.
        for (int slice = 0; slice < 10 && !gQ7_loops_stop.load(std::memory_order_relaxed);
             ++slice) {
            plat_usleep(kStatusSeconds * 100 * 1000);
        }
    }
    return nullptr;
}
