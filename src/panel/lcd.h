// The front-panel LCD: 4 lines of 16 character cells, sent as one 64-byte frame per write.
#pragma once

#include <cstdint>

constexpr const char* LCD_DEVICE = "/dev/quarvel-lcd";
constexpr uint32_t LCD_LINES = 4;
constexpr uint32_t LCD_COLUMNS = 16;
constexpr uint32_t LCD_FRAME_BYTES = LCD_LINES * LCD_COLUMNS;

extern int lcd_fd;
// The screen last composed: line L at bytes 16 * L to 16 * L + 15, raw character codes.
extern uint8_t lcd_output[LCD_FRAME_BYTES];

int open_lcd();
int close_lcd();
