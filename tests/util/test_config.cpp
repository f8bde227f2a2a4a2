// The board name from the configuration file, and its display on the LCD.
#include "util/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "named_cases.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;

// Checked at compile time, so a changed signature, size or type stops the build. The 64 bytes of
// Conf are 63 characters and the terminator, which the rows with cut names count on.
static_assert(std::is_same_v<decltype(&read_config), int (*)()>);
static_assert(std::is_same_v<decltype(&display_arguments), void (*)()>);
static_assert(sizeof Conf == 64);
static_assert(std::is_same_v<decltype(gName_len), int32_t>);
static_assert(std::is_same_v<decltype(gHashBoard_Q7), uint8_t>);

// Expected once for each accepted name line, not once per read: two good names in a file give this
// text twice, and a good name before a bad one gives it followed by kRejected.
const std::string kAccepted = "\n---read_config: gHashBoard_Q7\n\n";
const std::string kRejected = "\n---read_config: Please check Board name in Config.ini\n\n";

// A name left by an earlier read, so that a case which must leave the name alone shows it.
constexpr const char* kEarlierName = "Q7-EARLIER";

// Places text at a limit. For example, 1020 characters before "Name=Z9" put the cut at 1022 right
// after "Na", so neither piece holds "Name=" and the earlier name stays.
std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// A file's contents and the state expected after one read. A result of 0 does not mean that a name
// was found: an empty file gives 0 too and keeps the earlier name. A result of -1 stands for a
// rejected name, which is stored all the same, or for a missing file, which leaves the name alone.
struct ConfigCase {
    const char* label;
    std::optional<std::string> file;  // nullopt: no configuration file
    int result;
    std::string name;  // Conf afterwards; gName_len is its length
    // gHashBoard_Q7 afterwards. The test sets it to 1 first, so a 1 in a row without a name line
    // means it was left alone.
    uint8_t q7;
    std::string out;
};

// One read takes at most 1022 characters: a line is cut there into pieces handled on their own.
const ConfigCase kConfigCases[] = {
    {"comment in column 1, then CRLF", "#Name=Q7\nName=Q7-A\r\n", 0, "Q7-A", 1, kAccepted},
    {"comment in column 2", " #Name=Z9\nName=Q7\n", 0, "Q7", 1, kAccepted},
    {"hash sign in column 3 is no comment", "  #Name=X\n", -1, "X", 0, kRejected},
    {"key that ends in Name=", "[board]\nBoardName=Q7\n", 0, "Q7", 1, kAccepted},
    {"value from the first Name= on", "x Name=Q7 Name=Z9 \n", 0, "Q7 Name=Z9 ", 1, kAccepted},
    {"carriage return ends the value", "Name=Q7\rtail\n", 0, "Q7", 1, kAccepted},
    {"empty name", "Name=\n", -1, "", 0, kRejected},
    {"empty name before CRLF", "Name=\r\n", -1, "", 0, kRejected},
    {"one character", "Name=Q\n", -1, "Q", 0, kRejected},
    {"lower case q7", "Name=q7\n", -1, "q7", 0, kRejected},
    {"leading space belongs to the name", "Name= Q7\n", -1, " Q7", 0, kRejected},
    {"63 characters kept whole", "Name=Q7" + repeat('x', 61) + "\n", 0, "Q7" + repeat('x', 61), 1,
     kAccepted},
    {"70 characters cut at 63", "Name=Q7" + repeat('x', 68) + "\n", 0, "Q7" + repeat('x', 61), 1,
     kAccepted},
    {"several names, all Q7", "Name=Q7-A\nName=Q7-BB\n", 0, "Q7-BB", 1, kAccepted + kAccepted},
    {"a rejected name stops the reading", "Name=Q7\nName=Z9\nName=Q7-C\n", -1, "Z9", 0,
     kAccepted + kRejected},
    {"no name line", "[board]\n# Name=Z9\ntype=hash\n", 0, kEarlierName, 1, ""},
    {"empty file", "", 0, kEarlierName, 1, ""},
    {"last line without a line end", "# board\nName=Q7", 0, "Q7", 1, kAccepted},
    {"Name= only in the second piece", repeat('x', 1030) + "Name=Q7\n", 0, "Q7", 1, kAccepted},
    {"second piece starts with a comment marker", repeat('x', 1022) + "#Name=Z9\nName=Q7\n", 0,
     "Q7", 1, kAccepted},
    {"second piece has a comment marker in column 2", repeat('x', 1022) + " #Name=Z9\n", 0,
     kEarlierName, 1, ""},
    {"Name= split by the end of the first piece", repeat('x', 1020) + "Name=Z9\n", 0, kEarlierName,
     1, ""},
    {"a comment line's second piece is no comment", "#" + repeat('x', 1030) + "Name=Z9\n", -1, "Z9",
     0, kRejected},
    {"long value cut, its rest ignored", "Name=Q7" + repeat('y', 1100) + "\n", 0,
     "Q7" + repeat('y', 61), 1, kAccepted},
    {"no file at all", std::nullopt, -1, kEarlierName, 1,
     "\n!!! read_config: open /usr/bin/Config.ini failed\n\n"},
};

class Config : public SimTest {};

class ReadConfig : public SimTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ReadConfig, TakesTheNameAndClosesTheFile) {
    const ConfigCase& c = GetParam();
    sim::Scenario s;
    s.config = c.file;
    sim::World& w = boot(s);
    // The filler and the earlier name make a lost terminator visible: "Q7-A" written over
    // "Q7-EARLIER" without one would read back as "Q7-AARLIER".
    std::memset(Conf, '#', sizeof Conf);
    std::strcpy(Conf, kEarlierName);
    gName_len = static_cast<int32_t>(std::strlen(kEarlierName));
    gHashBoard_Q7 = 1;

    int result = 0;
    // capture returns the printed text, so the return value of read_config comes out through the
    // reference to `result`.
    EXPECT_EQ(capture([&] { result = read_config(); }).out, c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(Conf), c.name);
    // The length is that of the stored name, not of the one in the file: 70 characters in the file
    // give 63 here.
    EXPECT_EQ(gName_len, static_cast<int32_t>(c.name.size()));
    EXPECT_EQ(gHashBoard_Q7, c.q7);
    EXPECT_EQ(w.devices().open_count(), 0u) << "the file is closed on every path";
}

// With the empty prefix, a row runs under a name such as
// ReadConfig.TakesTheNameAndClosesTheFile/SeveralNamesAllQ7.
INSTANTIATE_TEST_SUITE_P(, ReadConfig, ::testing::ValuesIn(kConfigCases), cases::ByLabel());

// ---- The name on the LCD ------------------------------------------------------------------

struct DisplayCase {
    const char* label;
    std::optional<std::string> file;  // nullopt: display before any read
    std::string frame_start;          // the rest of the 64-byte frame is spaces
};

// Without a read the frame is 64 spaces. The longest name, 2 + 68 = 70 characters, is cut to 63
// and leaves one space at the end. A rejected name still shows because the read has already stored
// it in Conf.
const DisplayCase kDisplayCases[] = {
    {"before any read", std::nullopt, ""},
    {"short name", "Name=Q7-A\n", "Q7-A"},
    {"a rejected name is still shown", "Name=Z9\n", "Z9"},
    {"name runs on into lines 1 to 3", "Name=Q7" + repeat('n', 68) + "\n", "Q7" + repeat('n', 61)},
};

class DisplayArguments : public SimTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayArguments, SendsTheNameInAFrameOfItsOwn) {
    const DisplayCase& c = GetParam();
    sim::Scenario s;
    s.config = c.file;
    sim::World& w = boot(s);
    // What opening and reading print is not the subject here, so it is captured and dropped.
    capture([&] {
        open_lcd();
        if (c.file) {
            read_config();
        }
    });
    ASSERT_GT(lcd_fd, 0);
    // Marks the shared LCD buffer, so that the loop at the end can tell whether display_arguments
    // wrote its frame there instead of in one of its own.
    std::memset(lcd_output, '*', sizeof lcd_output);
    // Whatever the LCD's position was, the frame goes out at offset 0.
    ASSERT_EQ(plat_lseek(lcd_fd, 8, SEEK_SET), 8);
    EXPECT_EQ(capture(display_arguments).out, "");

    // frame_start must not exceed 64 characters, or the unsigned subtraction would wrap to a huge
    // count.
    const std::string expected = c.frame_start + repeat(' ', 64 - c.frame_start.size());
    // Has to hold before back() is used, which needs a frame to be there. As the count runs from
    // boot, it also shows that opening the LCD sent none.
    ASSERT_EQ(w.devices().lcd_frames().size(), 1u);
    const sim::LcdFrame& frame = w.devices().lcd_frames().back();
    EXPECT_EQ(std::string(frame.begin(), frame.end()), expected);
    for (uint8_t b : lcd_output) {
        // ASSERT ends the test at the first changed byte, where EXPECT could report up to one
        // failure per byte.
        ASSERT_EQ(b, '*') << "lcd_output changed";
    }
}

INSTANTIATE_TEST_SUITE_P(, DisplayArguments, ::testing::ValuesIn(kDisplayCases), cases::ByLabel());

// Covers two states without an open LCD: never opened, and opened then closed again. The single
// count at the end stands for both calls, and for open_lcd and close_lcd, which must not write
// either.
TEST_F(Config, DisplayArgumentsWithoutAnOpenLcdWritesNothing) {
    sim::Scenario s;
    s.config = "Name=Q7\n";
    sim::World& w = boot(s);
    // Gives display_arguments a valid name to show, so that the lack of writes comes from the LCD
    // and not from an empty name.
    capture([] { read_config(); });
    display_arguments();
    capture([] {
        open_lcd();
        close_lcd();
    });
    display_arguments();
    EXPECT_EQ(w.devices().lcd_writes(), 0u);
}

}  // namespace
