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

// Line template of the level display: "   Level:" and the level in columns 10 to 12, which
// keep the last level shown.
extern uint8_t lcd_buffer[LCD_COLUMNS];
// Test level counter; the level display shows it plus 1.
extern uint8_t pattern_test_time;

int open_lcd();
int close_lcd();

// Both writers put `length` bytes of `text` into lcd_output from the start of `line` on,
// running on into the lines below, and send the whole frame. `text` may lie inside
// lcd_output itself. write_lcd blanks the rest of the screen and sends from offset 0;
// write_lcd_no_memset keeps every other cell and sends without seeking. The result is the
// frame write's; -1 (nothing sent, frame unchanged) for a null text, an LCD that is not open,
// a line above 3 or a text that runs past the end of the frame.
int write_lcd(uint32_t line, const uint8_t* text, uint32_t length);
int write_lcd_no_memset(uint32_t line, const uint8_t* text, uint32_t length);

// Shows pattern_test_time + 1 in the level line on line 0 (lines 1 to 3 blank) and prints it.
void display_level_result_on_lcd();

// The frame's lock, for a program with more than one writer of the LCD (the bench station
// beside the board test's status loop): each writer holds it while it composes and sends a
// frame, never across a sleep.
void lcd_lock();
void lcd_unlock();

// Puts the LCD's globals back to their values at program start (nothing is closed).
void lcd_reset_globals();
