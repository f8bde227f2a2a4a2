// The front-panel LEDs, each a GPIO value file: "1" switches it on, "0" off.
#pragma once

constexpr const char* RED_LED_FILE = "/sys/class/gpio/gpio37/value";
constexpr const char* GREEN_LED_FILE = "/sys/class/gpio/gpio38/value";

extern int red_led_fd;
extern int green_led_fd;

int open_red_led();
void close_red_led();
void red_led_on();
void red_led_off();

int open_green_led();
void close_green_led();
void green_led_on();
void green_led_off();

// Puts the LEDs' handles back to their values at program start (nothing is closed).
void led_reset_globals();
