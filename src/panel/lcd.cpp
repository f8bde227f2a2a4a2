#include "panel/lcd.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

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

uint8_t lcd_buffer[LCD_COLUMNS] = {' ', ' ', ' ', 'L', 'e', 'v', 'e', 'l',
                                   ':', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
uint8_t pattern_test_time = 0;

namespace {
plat_mutex lcd_mutex = PLAT_MUTEX_INIT;
}  // namespace

void lcd_lock() {
    plat_mutex_lock(&lcd_mutex);
}

void lcd_unlock() {
    plat_mutex_unlock(&lcd_mutex);
}

namespace {

constexpr uint32_t kLevelColumn = 10;
constexpr uint32_t kLevelCells = 3;

// Checks a writer's arguments; false when nothing may be sent. Only a text that does not fit
// the frame is reported.
bool lcd_args_ok(const char* caller, uint32_t line, const uint8_t* text, uint32_t length) {
    if (text == nullptr || lcd_fd <= 0) {
        return false;
    }
    // Compared in 64 bits so that no length can wrap the sum back into range.
    if (line >= LCD_LINES ||
        uint64_t{line} * LCD_COLUMNS + uint64_t{length} > uint64_t{LCD_FRAME_BYTES}) {
        printf("%s: write_lcd's arg is overflow\n", caller);
        return false;
    }
    return true;
}

}  // namespace

int write_lcd(uint32_t line, const uint8_t* text, uint32_t length) {
    if (!lcd_args_ok(__func__, line, text, length)) {
        return -1;
    }
    plat_lseek(lcd_fd, 0, SEEK_SET);
    // Composed apart first: the text may be part of lcd_output, which blanking would destroy.
    uint8_t frame[LCD_FRAME_BYTES];
    memset(frame, ' ', sizeof frame);
    memcpy(frame + line * LCD_COLUMNS, text, length);
    memcpy(lcd_output, frame, sizeof frame);
    return static_cast<int>(plat_write(lcd_fd, lcd_output, LCD_FRAME_BYTES));
}

int write_lcd_no_memset(uint32_t line, const uint8_t* text, uint32_t length) {
    if (!lcd_args_ok(__func__, line, text, length)) {
        return -1;
    }
    // The text may overlap the cells it replaces.
    memmove(lcd_output + line * LCD_COLUMNS, text, length);
    return static_cast<int>(plat_write(lcd_fd, lcd_output, LCD_FRAME_BYTES));
}

void display_level_result_on_lcd() {
    const int level = pattern_test_time + 1;
    char scratch[5] = {' ', ' ', ' ', ' ', ' '};
    snprintf(scratch, sizeof scratch, "%2d", level);
    // Levels 1 to 99 take two characters; the third cell shows a space, not the terminator
    // (a zero byte is a custom glyph on the LCD).
    for (uint32_t i = 0; i < kLevelCells; ++i) {
        const char c = scratch[i] == '\0' ? ' ' : scratch[i];
        lcd_buffer[kLevelColumn + i] = static_cast<uint8_t>(c);
    }
    write_lcd(0, lcd_buffer, LCD_COLUMNS);
    printf("Level: %d\n\n", level);
}

void lcd_reset_globals() {
    lcd_fd = 0;
    memset(lcd_output, 0, sizeof lcd_output);
    lcd_output[0] = ' ';
    memcpy(lcd_buffer, "   Level:       ", sizeof lcd_buffer);
    pattern_test_time = 0;
}
