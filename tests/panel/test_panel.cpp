// The front panel's LEDs and key on the simulated GPIO value files.
#include <gtest/gtest.h>

#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "sim_test.h"

namespace {

// Each test boots a simulated unit, calls the panel functions and compares the text they print,
// what they return and what the simulated devices hold. boot() comes first, as it gives the world
// whose devices are then opened. The panel code keeps its descriptors in globals such as
// red_led_fd and lcd_fd, so a close has to mark its own as not open, or later calls would still
// use the number.
class Panel : public SimTest {};

TEST_F(Panel, LedsSwitchOnlyWhileOpen) {
    sim::World& w = boot();
    red_led_off();  // before any open: nothing is written anywhere
    // False means that nothing was written yet; a LED that was switched off reads '0', as below.
    EXPECT_FALSE(w.devices().red_led());

    EXPECT_EQ(capture([] { open_red_led(); }).out, "");
    EXPECT_GT(red_led_fd, 0);
    red_led_on();
    EXPECT_EQ(w.devices().red_led(), '1');
    red_led_off();
    EXPECT_EQ(w.devices().red_led(), '0');

    EXPECT_EQ(capture([] { open_green_led(); }).out, "");
    green_led_on();
    EXPECT_EQ(w.devices().green_led(), '1');
    EXPECT_EQ(w.devices().red_led(), '0');
    EXPECT_EQ(capture([] {
                  close_green_led();
                  close_red_led();
              }).out,
              "green led closed!!!\nred led closed!!!\n");
    EXPECT_EQ(w.devices().open_count(), 0u);
}

TEST_F(Panel, MissingDevicesReportAndStayNotOpen) {
    sim::Scenario s;
    s.missing = {sim::Device::kLcd, sim::Device::kRedLed, sim::Device::kGreenLed,
                 sim::Device::kKey};
    sim::World& w = boot(s);
    int results[4] = {};
    EXPECT_EQ(capture([&] {
                  results[0] = open_lcd();
                  results[1] = open_red_led();
                  results[2] = open_green_led();
                  results[3] = open_key();
              }).out,
              "open lcd failed!!!\nopen red led failed!!!\nopen green led failed!!!\n"
              "open key failed!!!\n");
    for (int r : results) {
        EXPECT_EQ(r, -1);
    }
    green_led_on();
    EXPECT_FALSE(w.devices().green_led());
    EXPECT_EQ(capture([] { EXPECT_EQ(read_key(), -1); }).out,
              "read_key: can't read out key value\n");
}

TEST_F(Panel, ClosingWhatWasNeverOpenedClosesNothing) {
    sim::World& w = boot();
    // The LED and key closers print their usual line even with nothing open, while close_lcd
    // reports a failure and returns -1.
    EXPECT_EQ(capture([] {
                  close_green_led();
                  close_red_led();
                  close_key();
                  EXPECT_EQ(close_lcd(), -1);
              }).out,
              "green led closed!!!\nred led closed!!!\nkey closed!!!\nlcd close failed!!!\n");
    EXPECT_EQ(key_fd, 0) << "descriptor 0 is never closed";
    EXPECT_EQ(w.devices().open_count(), 0u);
}

TEST_F(Panel, ClosedLedNeverReachesAFileThatReusedItsDescriptor) {
    sim::World& w = boot();
    capture([] {
        open_red_led();
        close_red_led();
        open_lcd();  // the kernel hands out the freed number again
    });
    // open() returns the lowest free number, so the LCD gets the one the red LED had. Had
    // red_led_fd kept it, red_led_on would write to the LCD and lcd_writes would count it.
    ASSERT_TRUE(w.devices().is_open(lcd_fd));
    red_led_on();
    EXPECT_FALSE(w.devices().red_led());
    EXPECT_EQ(w.devices().lcd_writes(), 0u);
}

TEST_F(Panel, KeyIsReadFromTheStartOfItsValueFileEveryTime) {
    sim::World& w = boot();
    capture([] { open_key(); });
    ASSERT_GT(key_fd, 0);
    // The second '0' shows that an unchanged level is read again: without going back to the start,
    // a second read would meet the end of the file.
    for (char level : {'1', '0', '0', '1'}) {
        w.devices().set_key_level(level);
        EXPECT_EQ(read_key(), 1);
        EXPECT_EQ(key_value, level);
    }
    EXPECT_EQ(capture([] { close_key(); }).out, "key closed!!!\n");
    EXPECT_EQ(capture([] { EXPECT_EQ(read_key(), -1); }).out,
              "read_key: can't read out key value\n");
}

TEST_F(Panel, LcdOpensExclusiveAndCloses) {
    sim::World& w = boot();
    EXPECT_EQ(capture([] { EXPECT_GT(open_lcd(), 0); }).out, "");
    EXPECT_TRUE(w.devices().is_open(lcd_fd));
    EXPECT_EQ(capture([] { EXPECT_EQ(close_lcd(), 0); }).out, "lcd closed!!!\n");
    EXPECT_EQ(w.devices().open_count(), 0u);
    // The first close has to forget the descriptor for the second to fail like this.
    EXPECT_EQ(capture([] { EXPECT_EQ(close_lcd(), -1); }).out, "lcd close failed!!!\n");
}

}  // namespace
