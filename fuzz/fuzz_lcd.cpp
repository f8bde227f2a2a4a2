// The LCD writers with any line, length and text, also text inside the frame itself, and the
// level display.
//
// Input: a byte choosing the call (bits 0-1: write_lcd, write_lcd_no_memset, the level
// display), the LCD's state (bits 2-3: open, never opened, marked closed), a null text (bit
// 4), the text inside the frame (bit 5) and a failing frame write (bit 6); the line (a byte:
// below 0x80 that value modulo 8, else a 32-bit value follows); the length (the same way,
// modulo 128); the text's offset in the frame, or the level counter; the 64 bytes the frame
// holds beforehand; then the text.
// Invariant: a write that is refused (null text, LCD not open, line above 3, text past the
// frame's end) returns -1, sends nothing and leaves the frame as it was; an accepted one
// sends the 64-byte frame once, from offset 0 for write_lcd, returns what the write returned,
// and leaves in memory the frame it sent: the text, as it was before the call, from the start
// of the line on, and spaces elsewhere (write_lcd) or the old cells (write_lcd_no_memset).
// The level display shows the level line on line 0 and blank lines below.
#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "input.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "system_state.h"
#include "unit.h"

using namespace fuzz;

namespace {

uint32_t small_or_wide(Input& in, uint32_t modulus) {
    const uint8_t b = in.u8();
    return b < 0x80 ? b % modulus : in.u32();
}

void check_sent(const std::vector<Event>& events, bool seek, const Bytes& frame) {
    size_t i = 0;
    if (seek) {
        FUZZ_CHECK(events.size() > i && events[i].kind == Event::Kind::kSeek &&
                       events[i].fd == lcd_fd && events[i].offset == 0 &&
                       events[i].whence == SEEK_SET,
                   "the frame was not sent from offset 0");
        ++i;
    }
    FUZZ_CHECK(
        events.size() == i + 1 && events[i].kind == Event::Kind::kWrite && events[i].fd == lcd_fd,
        "the frame did not go out in one write (%zu events)", events.size());
    FUZZ_CHECK(events[i].bytes == frame, "the frame sent is not the screen composed");
    FUZZ_CHECK(std::memcmp(lcd_output, frame.data(), LCD_FRAME_BYTES) == 0,
               "the frame in memory is not the one sent");
}

void level_display(uint8_t counter) {
    pattern_test_time = counter;
    display_level_result_on_lcd();
    const std::string level = std::to_string(counter + 1);
    std::string line = "   Level: ";
    line += (level.size() == 1 ? " " : "") + level;
    line.resize(LCD_FRAME_BYTES, ' ');
    const Bytes frame(line.begin(), line.end());
    const std::vector<Event>& events = Unit::get().events();
    if (lcd_fd <= 0) {
        FUZZ_CHECK(events.empty(), "the level went to an LCD that is not open");
        return;
    }
    check_sent(events, true, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Unit& unit = Unit::get();
    unit.reset();
    reset_system_state();
    unit.add_device(LCD_DEVICE);

    const uint8_t how = in.u8();
    const uint32_t line = small_or_wide(in, 8);
    const uint32_t length = small_or_wide(in, 128);
    const uint8_t offset_or_level = in.u8();
    const Bytes old_frame = in.bytes(LCD_FRAME_BYTES);
    std::copy(old_frame.begin(), old_frame.end(), lcd_output);
    const Bytes old(lcd_output, lcd_output + LCD_FRAME_BYTES);

    switch (how >> 2 & 3) {
        case 0:
            lcd_fd = plat_open(LCD_DEVICE, O_RDWR);
            break;
        case 2:
            lcd_fd = -1;
            break;
        default:
            break;  // never opened: 0
    }
    const long write_result = (how & 0x40) != 0 ? -1 : static_cast<long>(LCD_FRAME_BYTES);
    unit.set_write_result(write_result);

    if ((how & 3) == 2 || (how & 3) == 3) {
        level_display(offset_or_level);
        return 0;
    }
    const bool keep = (how & 3) == 1;

    // The text: null, a run of the frame itself, or a heap block of exactly `length` bytes,
    // none for a length of 0 (the writer may read only what it was given).
    std::unique_ptr<uint8_t[]> own;
    const uint8_t* text = nullptr;
    if ((how & 0x10) == 0) {
        if ((how & 0x20) != 0) {
            const uint32_t room = length < LCD_FRAME_BYTES ? LCD_FRAME_BYTES - length : 0;
            text = lcd_output + (room == 0 ? 0 : offset_or_level % (room + 1));
        } else {
            const size_t n = length < 4096 ? length : 4096;
            const Bytes bytes = in.bytes(n);
            own.reset(new uint8_t[n]());
            std::copy(bytes.begin(), bytes.end(), own.get());
            text = own.get();
        }
    }
    // The text as it was before the call: what an accepted write must show.
    const Bytes given =
        text != nullptr && length <= LCD_FRAME_BYTES ? Bytes(text, text + length) : Bytes{};

    const int result =
        keep ? write_lcd_no_memset(line, text, length) : write_lcd(line, text, length);

    const std::vector<Event>& events = unit.events();
    const bool refused = text == nullptr || lcd_fd <= 0 || line > 3 ||
                         uint64_t{line} * 16 + length > LCD_FRAME_BYTES;
    if (refused) {
        FUZZ_CHECK(result == -1, "a refused write returned %d", result);
        FUZZ_CHECK(events.empty(), "a refused write reached the LCD");
        FUZZ_CHECK(std::memcmp(lcd_output, old.data(), LCD_FRAME_BYTES) == 0,
                   "a refused write changed the frame");
        return 0;
    }
    Bytes frame = keep ? old : Bytes(LCD_FRAME_BYTES, ' ');
    std::copy(given.begin(), given.end(), frame.begin() + line * 16);
    FUZZ_CHECK(result == write_result, "the write returned %ld, the writer %d", write_result,
               result);
    check_sent(events, !keep, frame);
    return 0;
}
