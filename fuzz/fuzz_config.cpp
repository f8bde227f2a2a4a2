// The configuration reader on any file, and the display of the name it read.
//
// Input: a byte of flags (bit 0 no file at all, bit 1 the LCD open, bit 2 a name of the Q7
// type read before, bit 3 an LCD handle marked closed), then the file's bytes.
// Invariant: the board name, its length, the type flag and the result are those that the
// file's lines give when read as the reader reads them (reads of at most 1022 characters up
// to a line feed, each a line; comments; the first "Name=" of a line; the value up to a line
// end, cut to 63 characters; the first name not of the Q7 type ends the reading with -1), and
// the name is always terminated within its buffer; a missing file gives -1 and changes
// nothing; the file is closed at the end. The display then sends the name's characters and
// spaces in one frame from offset 0 when the LCD is open, nothing otherwise, and leaves the
// LCD frame in memory as it was.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "input.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "system_state.h"
#include "unit.h"
#include "util/config.h"

using namespace fuzz;

namespace {

struct Name {
    std::string text;
    uint8_t q7 = 0;
    int result = 0;
};

// How the file reads: line by line as fgets with a buffer of 1023 bytes gives them.
Name read_as_the_reader_does(const Bytes& file, Name name) {
    constexpr size_t kReadChars = 1022;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = pos;
        while (end < file.size() && end - pos < kReadChars) {
            if (file[end++] == '\n') {
                break;
            }
        }
        std::string line(file.begin() + static_cast<long>(pos),
                         file.begin() + static_cast<long>(end));
        pos = end;
        line = line.substr(0, line.find('\0'));  // the line is a C string
        if ((!line.empty() && line[0] == '#') || (line.size() >= 2 && line[1] == '#')) {
            continue;
        }
        const size_t key = line.find("Name=");
        if (key == std::string::npos) {
            continue;
        }
        std::string value = line.substr(key + 5);
        value = value.substr(0, value.find_first_of("\r\n"));
        name.text = value.substr(0, 63);
        name.q7 = name.text.rfind("Q7", 0) == 0 ? 1 : 0;
        if (!name.q7) {
            name.result = -1;
            break;
        }
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    Unit& unit = Unit::get();
    unit.reset();
    reset_system_state();
    unit.add_device(LCD_DEVICE);
    const Bytes content = in.rest();
    if ((flags & 1) == 0) {
        unit.add_file(CONFIG_FILE, File{content});
    }
    Name before;
    before.text = (flags & 4) != 0 ? "Q7-before" : "Z9-before";
    before.q7 = (flags & 4) != 0 ? 1 : 0;
    std::memcpy(Conf, before.text.c_str(), before.text.size() + 1);
    gName_len = static_cast<int32_t>(before.text.size());
    gHashBoard_Q7 = before.q7;

    const int result = read_config();
    Name want = before;
    want.result = -1;
    if ((flags & 1) == 0) {
        want = read_as_the_reader_does(content, before);
    }
    FUZZ_CHECK(std::memchr(Conf, '\0', sizeof Conf) != nullptr, "the name is not terminated");
    FUZZ_CHECK(result == want.result && Conf == want.text &&
                   gName_len == static_cast<int32_t>(want.text.size()) && gHashBoard_Q7 == want.q7,
               "read %d, \"%s\" (%d, Q7 %d); the file says %d, \"%s\" (Q7 %d)", result, Conf,
               gName_len, gHashBoard_Q7, want.result, want.text.c_str(), want.q7);
    FUZZ_CHECK(unit.open_files() == 0, "the configuration file was left open");
    FUZZ_CHECK(unit.live_blocks() == 0, "the reader left heap blocks allocated");

    if ((flags & 2) != 0) {
        lcd_fd = plat_open(LCD_DEVICE, O_RDWR);
    } else if ((flags & 8) != 0) {
        lcd_fd = -1;
    }
    uint8_t frame_before[LCD_FRAME_BYTES];
    std::memcpy(frame_before, lcd_output, sizeof frame_before);
    const size_t events_before = unit.events().size();
    display_arguments();
    const std::vector<Event>& events = unit.events();
    FUZZ_CHECK(std::memcmp(frame_before, lcd_output, sizeof frame_before) == 0,
               "showing the name changed the LCD frame in memory");
    if (lcd_fd <= 0) {
        FUZZ_CHECK(events.size() == events_before, "the name went to an LCD that is not open");
        return 0;
    }
    Bytes screen(LCD_FRAME_BYTES, ' ');
    std::memcpy(screen.data(), want.text.data(), want.text.size());
    FUZZ_CHECK(events.size() == events_before + 2 &&
                   events[events_before].kind == Event::Kind::kSeek &&
                   events[events_before].offset == 0 && events[events_before].whence == SEEK_SET &&
                   events[events_before + 1].kind == Event::Kind::kWrite &&
                   events[events_before + 1].bytes == screen,
               "the name did not go to the LCD as one frame from its start");
    return 0;
}
