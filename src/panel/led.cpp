/*
 * Drives both LEDs through shared helpers that work on a descriptor or its address, so the two
 * colours follow the same rules. Opening stores the descriptor in the LED's global, switching
 * writes one character to it, and closing sets it to -1, after which switching does nothing until
 * the next open.
 */
#include "panel/led.h"

#include <fcntl.h>

#include <cstdio>

#include "platform/platform.h"

int red_led_fd = 0;
int green_led_fd = 0;

namespace {

int open_led(int* fd, const char* path, const char* failure) {
    *fd = plat_open(path, O_WRONLY | O_NONBLOCK);
    if (*fd < 0) {
        puts(failure);
    }
    return *fd;
}

// Closing marks the handle not open: a later LED write must never reach an unrelated file
// that was given the same descriptor number.
void close_led(int* fd, const char* line) {
    if (*fd > 0) {
        plat_close(*fd);
        *fd = -1;
    }
    puts(line);
}

// A handle of 0 (the start value) or below (failed open, or closed) is skipped silently.
void write_led(int fd, char value) {
    if (fd > 0) {
        plat_write(fd, &value, 1);
    }
}

}  // namespace

int open_red_led() {
    return open_led(&red_led_fd, RED_LED_FILE, "open red led failed!!!");
}
void close_red_led() {
    close_led(&red_led_fd, "red led closed!!!");
}
void red_led_on() {
    write_led(red_led_fd, '1');
}
void red_led_off() {
    write_led(red_led_fd, '0');
}

int open_green_led() {
    return open_led(&green_led_fd, GREEN_LED_FILE, "open green led failed!!!");
}
void close_green_led() {
    close_led(&green_led_fd, "green led closed!!!");
}
void green_led_on() {
    write_led(green_led_fd, '1');
}
void green_led_off() {
    write_led(green_led_fd, '0');
}

void led_reset_globals() {
    red_led_fd = 0;
    green_led_fd = 0;
}
