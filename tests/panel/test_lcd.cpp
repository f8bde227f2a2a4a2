// Text on the front-panel LCD: the two frame writers and the level display, against the
// simulated LCD that records every frame it receives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "named_cases.h"
#include "panel/lcd.h"
#include "platform/platform.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;

// 64 distinct characters, so that every misplaced byte shows.
constexpr std::string_view kText =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>";
constexpr std::string_view kBlank =
    "                                                                ";
constexpr std::string_view kStars =
    "****************************************************************";
// set_frame copies LCD_FRAME_BYTES from whichever string it is given, so a constant that is too
// short would be read past its end. A miscounted string stops the build here instead.
static_assert(kText.size() == LCD_FRAME_BYTES && kBlank.size() == LCD_FRAME_BYTES &&
              kStars.size() == LCD_FRAME_BYTES);

// A string_view need not end in a zero byte, so the length always has to be passed to the writer
// separately.
const uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The explicit length keeps zero bytes in the string; built from the pointer alone, it would end
// at the first one, or run past a frame that has none.
std::string as_string(const uint8_t* frame) {
    return std::string(reinterpret_cast<const char*>(frame), LCD_FRAME_BYTES);
}

// Changes only the frame in memory and sends nothing, so the LCD's frame and write counts stay as
// they were. The string must hold at least LCD_FRAME_BYTES characters.
void set_frame(std::string_view s) {
    std::memcpy(lcd_output, s.data(), LCD_FRAME_BYTES);
}

enum class Writer { kWriteLcd, kNoMemset };

// These must be the exact function names, because the overflow message starts with the name of the
// writer that refused.
const char* name_of(Writer w) {
    return w == Writer::kWriteLcd ? "write_lcd" : "write_lcd_no_memset";
}

int call(Writer w, uint32_t line, const uint8_t* text, uint32_t length) {
    return w == Writer::kWriteLcd ? write_lcd(line, text, length)
                                  : write_lcd_no_memset(line, text, length);
}

class Lcd : public SimTest {
  protected:
    // Boots a control unit and opens its LCD.
    sim::World& boot_open() {
        sim::World& w = boot();
        EXPECT_EQ(capture([] { open_lcd(); }).out, "");
        // Tests that expect a frame depend on this: with the LCD not open, the writers do nothing
        // and print nothing.
        EXPECT_GT(lcd_fd, 0);
        return w;
    }

    // The frames the LCD received, as text.
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (const sim::LcdFrame& f : world().devices().lcd_frames()) {
            out.push_back(as_string(f.data()));
        }
        return out;
    }
};

// ---- Accepted writes: what the frame and the LCD hold afterwards --------------------------

struct PlaceCase {
    const char* label;
    Writer writer;
    uint32_t line;
    uint32_t length;
    // Starting from stars separates the two writers: cells outside the text turn to spaces with
    // write_lcd and stay stars with write_lcd_no_memset.
    std::string_view frame;  // expected frame; every write starts from a frame of stars
};

constexpr PlaceCase kPlaceCases[] = {
    {"write_lcd fills all four lines", Writer::kWriteLcd, 0, 64, kText},
    {"write_lcd line 1 length 40", Writer::kWriteLcd, 1, 40,
     "                ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn        "},
    {"write_lcd last line whole", Writer::kWriteLcd, 3, 16,
     "                                                ABCDEFGHIJKLMNOP"},
    {"write_lcd length 0 blanks the screen", Writer::kWriteLcd, 2, 0, kBlank},
    {"write_lcd short text in line 0", Writer::kWriteLcd, 0, 5,
     "ABCDE                                                           "},
    {"no_memset three cells of line 1", Writer::kNoMemset, 1, 3,
     "****************ABC*********************************************"},
    {"no_memset line 1 length 40", Writer::kNoMemset, 1, 40,
     "****************ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn********"},
    {"no_memset last line whole", Writer::kNoMemset, 3, 16,
     "************************************************ABCDEFGHIJKLMNOP"},
    {"no_memset length 0 resends the frame", Writer::kNoMemset, 2, 0, kStars},
    {"no_memset fills all four lines", Writer::kNoMemset, 0, 64, kText},
};

// Adds the parameter through WithParamInterface, because Lcd is already a test fixture and
// TestWithParam would bring in a second Test base.
class LcdPlace : public Lcd, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(LcdPlace, WriterPlacesTheTextAndSendsTheWholeFrame) {
    const PlaceCase& c = GetParam();
    boot_open();
    set_frame(kStars);
    int result = 0;
    EXPECT_EQ(capture([&] { result = call(c.writer, c.line, bytes(kText), c.length); }).out, "");
    // The result is the size of the frame sent, not of the text, so it is 64 even for length 0.
    EXPECT_EQ(result, 64);
    EXPECT_EQ(as_string(lcd_output), c.frame);
    ASSERT_EQ(world().devices().lcd_frames().size(), 1u);
    EXPECT_EQ(frames().back(), c.frame);
}

INSTANTIATE_TEST_SUITE_P(, LcdPlace, ::testing::ValuesIn(kPlaceCases), cases::ByLabel());

// ---- Refused writes: message, nothing sent, frame unchanged -------------------------------

struct OverflowCase {
    uint32_t line;
    uint32_t length;
};

constexpr OverflowCase kOverflowCases[] = {
    {3, 17},         {4, 1},          {4, 0},          {0, 65},
    {1, 49},         {0xFFFFFFFF, 1}, {1, 0xFFFFFFF0},  // 16 + length wraps to 0 in 32 bits
    {0x10000000, 0},                                    // 16 * line wraps to 0 in 32 bits
};

TEST_F(Lcd, TextPastTheFrameIsRefusedWithAMessage) {
    sim::World& w = boot_open();
    for (Writer writer : {Writer::kWriteLcd, Writer::kNoMemset}) {
        for (const OverflowCase& c : kOverflowCases) {
            SCOPED_TRACE(std::string(name_of(writer)) + " line " + std::to_string(c.line) +
                         " length " + std::to_string(c.length));
            // Filled again for each case, so a change made by one refused write can't be blamed on
            // the next.
            set_frame(kStars);
            EXPECT_EQ(capture([&] { call(writer, c.line, bytes(kText), c.length); }).out,
                      std::string(name_of(writer)) + ": write_lcd's arg is overflow\n");
            EXPECT_EQ(as_string(lcd_output), kStars);
        }
    }
    EXPECT_EQ(w.devices().lcd_writes(), 0u);
}

TEST_F(Lcd, NullTextOrAnLcdNotOpenWritesNothingSilently) {
    sim::World& w = boot();
    // The second call is out of range as well. Its silence shows that the check for an open LCD
    // comes before the range check.
    const auto try_all = [] {
        for (Writer writer : {Writer::kWriteLcd, Writer::kNoMemset}) {
            call(writer, 0, bytes(kText), 16);
            call(writer, 4, bytes(kText), 100);  // not even the overflow is reported
        }
    };
    set_frame(kStars);
    EXPECT_EQ(capture(try_all).out, "") << "never opened";

    capture([] {
        open_lcd();
        close_lcd();
    });
    EXPECT_EQ(capture(try_all).out, "") << "closed";

    capture([] { open_lcd(); });
    // Without an open LCD the null text calls below would be silent for the wrong reason.
    ASSERT_GT(lcd_fd, 0);
    EXPECT_EQ(capture([] {
                  write_lcd(0, nullptr, 16);
                  write_lcd_no_memset(0, nullptr, 16);
              }).out,
              "");
    // The frame was filled once at the start, so this covers the calls before opening, after
    // closing and with null text together.
    EXPECT_EQ(as_string(lcd_output), kStars);
    EXPECT_EQ(w.devices().lcd_writes(), 0u);
}

// ---- Text taken from the frame itself -----------------------------------------------------

struct OverlapCase {
    const char* label;
    Writer writer;
    uint32_t line;
    uint32_t offset;  // where in lcd_output the text starts
    uint32_t length;
    std::string_view frame;  // as if the text had been copied out first
};

// A writer that blanked the frame before taking the text out would send only spaces. In the
// forward case the text is bytes 4 to 23 and goes to 16 to 35, so a plain ascending copy would
// overwrite bytes 16 to 23 before reading them. The backward case, 8 to 47 moved to 0 to 39, has
// the same trouble with a descending copy.
constexpr OverlapCase kOverlapCases[] = {
    {"write_lcd own line 0 in place", Writer::kWriteLcd, 0, 0, 16,
     "ABCDEFGHIJKLMNOP                                                "},
    {"write_lcd line 0 moved down", Writer::kWriteLcd, 1, 0, 16,
     "                ABCDEFGHIJKLMNOP                                "},
    {"write_lcd lines 1-3 moved up", Writer::kWriteLcd, 0, 16, 48,
     "QRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789<>                "},
    {"no_memset in place", Writer::kNoMemset, 0, 0, 16, kText},
    {"no_memset forward overlap", Writer::kNoMemset, 1, 4, 20,
     "ABCDEFGHIJKLMNOPEFGHIJKLMNOPQRSTUVWXklmnopqrstuvwxyz0123456789<>"},
    {"no_memset backward overlap", Writer::kNoMemset, 0, 8, 40,
     "IJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvopqrstuvwxyz0123456789<>"},
};

class LcdOverlap : public Lcd, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(LcdOverlap, TextInsideTheFrameGivesTheSameFrameAsASeparateCopy) {
    const OverlapCase& c = GetParam();
    boot_open();
    set_frame(kText);
    int result = 0;
    capture([&] { result = call(c.writer, c.line, lcd_output + c.offset, c.length); });
    EXPECT_EQ(result, 64);
    EXPECT_EQ(as_string(lcd_output), c.frame);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames().back(), c.frame);
}

INSTANTIATE_TEST_SUITE_P(, LcdOverlap, ::testing::ValuesIn(kOverlapCases), cases::ByLabel());

// A failed frame write returns its error and keeps the new text in memory; write_lcd puts the
// LCD back at offset 0 before it writes, write_lcd_no_memset does not.
TEST_F(Lcd, OnlyWriteLcdSeeksBeforeItWrites) {
    sim::World& w = boot_open();
    set_frame(kBlank);
    // Moves the LCD to offset 8, from where the next whole frame no longer fits.
    ASSERT_EQ(plat_lseek(lcd_fd, 8, SEEK_SET), 8);
    EXPECT_EQ(write_lcd_no_memset(0, bytes(kText), 3), -1);
    EXPECT_EQ(as_string(lcd_output).substr(0, 4), "ABC ");
    // The write reached the LCD and is counted, but it was not recorded as a frame. This tells a
    // failed write from one that was never tried.
    EXPECT_EQ(w.devices().lcd_writes(), 1u);
    EXPECT_TRUE(w.devices().lcd_frames().empty());

    EXPECT_EQ(write_lcd(1, bytes(kText), 2), 64);
    ASSERT_EQ(frames().size(), 1u);
    // Nothing of the "ABC" left in memory by the failed write may remain, as write_lcd blanks the
    // frame first: 16 + 2 + 46 makes the 64 bytes.
    EXPECT_EQ(frames()[0], std::string(16, ' ') + "AB" + std::string(46, ' '));
}

// ---- Level display ------------------------------------------------------------------------

struct LevelCase {
    // The level is this value plus one and must be worked out in more than 8 bits: 255 has to show
    // 256, not 0.
    uint8_t counter;
    // The number starts at column 10. A single digit stands in column 11 with a space before it,
    // although the printed text has no such padding; only levels from 100 up use column 12.
    std::string_view line;  // line 0 of the frame sent, and the template afterwards
    const char* printed;
};

// In this order each shorter level follows a longer one, so that a stale third digit shows.
constexpr LevelCase kLevelCases[] = {
    {255, "   Level: 256   ", "Level: 256\n\n"},
    {0, "   Level:  1    ", "Level: 1\n\n"},
    {99, "   Level: 100   ", "Level: 100\n\n"},
    {9, "   Level: 10    ", "Level: 10\n\n"},
};

TEST_F(Lcd, LevelDisplayShowsTheCounterPlusOneOnLineZero) {
    boot_open();
    set_frame(kStars);
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.printed);
        pattern_test_time = c.counter;
        EXPECT_EQ(capture(display_level_result_on_lcd).out, c.printed);
        const std::string expected = std::string(c.line) + std::string(48, ' ');
        ASSERT_FALSE(frames().empty());
        EXPECT_EQ(frames().back(), expected);
        EXPECT_EQ(as_string(lcd_output), expected);
        // The template is kept between calls, so it is compared in full; a digit left from a
        // longer level would show up here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(lcd_buffer), sizeof lcd_buffer),
                  c.line);
        // A terminator left by formatting the number as a C string would be sent to the LCD as a
        // zero byte.
        EXPECT_EQ(std::memchr(lcd_output, 0, LCD_FRAME_BYTES), nullptr) << "zero byte sent";
    }
    EXPECT_EQ(frames().size(), std::size(kLevelCases));
}

// The counter is not set here, so the expected level 1 also depends on it being 0 after boot,
// whatever the test above left in it.
TEST_F(Lcd, LevelDisplayWithoutAnLcdStillPrintsTheLevel) {
    sim::World& w = boot();
    EXPECT_EQ(capture(display_level_result_on_lcd).out, "Level: 1\n\n");
    EXPECT_EQ(w.devices().lcd_writes(), 0u);
}

}  // namespace
