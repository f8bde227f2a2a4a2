#include "panel/lcd.h"

#include <fcntl.h>

#include <cstdio>

#include "platform/platform.h"

int lcd_fd = 0;
uint8_t lcd_output[LCD_FRAME_BYTES] = {' '};

int open_lcd() {
    lcd_fd = plat_open(LCD_DEVICE, O_RDWR | O_EXCL | O_NONBLOCK);
    if (lcd_fd <= 0) {
        puts("open lcd failed!!!");
    }
    return lcd_fd;
}

// A closed handle is marked not open, so that no later write can reach whatever file
// reuses the descriptor number.
int close_lcd() {
    if (lcd_fd <= 0) {
        puts("lcd close failed!!!");
        return -1;
    }
    int result = plat_close(lcd_fd);
    lcd_fd = -1;
    puts(result == 0 ? "lcd closed!!!" : "lcd close failed!!!");
    return result;
}
