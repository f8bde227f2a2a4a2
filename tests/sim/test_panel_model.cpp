// The simulated front panel over virtual time: key presses through the key's GPIO value file,
// and the LCD frames and LED changes that the report lists with their times.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "sim_test.h"

namespace {

constexpr uint64_t kMs = sim::kNsPerMs;

class PanelModel : public SimTest {
  protected:
    void at_ms(uint64_t ms) {
        const uint64_t now = world().clock().now_ns();
        ASSERT_GE(ms * kMs, now);
        plat_usleep(static_cast<uint32_t>((ms * kMs - now) / sim::kNsPerUs));
    }
    nlohmann::json report() {
        return nlohmann::json::parse(world().report_json({0, std::nullopt}));
    }
};

// Presses given out of order; each holds the key down for 200 ms, and the value file reads
// "0" while it is down and "1" otherwise.
TEST_F(PanelModel, KeyReadsPressedForTwoHundredMillisecondsFromEachPress) {
    sim::Scenario s;
    s.key_presses = {3000 * kMs, 1000 * kMs};
    boot(s);
    capture([] { open_key(); });
    ASSERT_GT(key_fd, 0);
    const std::pair<uint64_t, char> reads[] = {
        {0, '1'},    {999, '1'},  {1000, '0'}, {1100, '0'}, {1199, '0'},
        {1200, '1'}, {2999, '1'}, {3000, '0'}, {3250, '1'},
    };
    for (auto [ms, level] : reads) {
        SCOPED_TRACE(ms);
        at_ms(ms);
        ASSERT_EQ(read_key(), 1);
        EXPECT_EQ(key_value, level);
    }
    // The whole file: the level and a line end, as sysfs gives it.
    char file[4] = {};
    plat_lseek(key_fd, 0, SEEK_SET);
    EXPECT_EQ(plat_read(key_fd, file, sizeof file), 2);
    EXPECT_EQ(std::string(file, 2), "1\n");
}

TEST_F(PanelModel, ReportListsEachFrameByLineAndEachLedChangeWithItsTime) {
    boot();
    capture([] {
        open_lcd();
        open_red_led();
        open_green_led();
    });
    const std::string screen = "insert a board  boards 0        passed 0        failed 0";
    at_ms(100);
    write_lcd(0, reinterpret_cast<const uint8_t*>(screen.data()),
              static_cast<uint32_t>(screen.size()));
    at_ms(250);
    green_led_on();
    green_led_on();  // no change
    at_ms(300);
    red_led_off();
    green_led_off();
    write_lcd(3, reinterpret_cast<const uint8_t*>("PASS"), 4);

    const nlohmann::json r = report();
    const nlohmann::json frames = {
        {{"us", 100000},
         {"lines",
          {"insert a board  ", "boards 0        ", "passed 0        ", "failed 0        "}}},
        {{"us", 300000},
         {"lines",
          {"                ", "                ", "                ", "PASS            "}}},
    };
    EXPECT_EQ(r["lcd_timeline"], frames);
    const nlohmann::json leds = {
        {{"us", 250000}, {"red", nullptr}, {"green", "1"}},
        {{"us", 300000}, {"red", "0"}, {"green", "1"}},
        {{"us", 300000}, {"red", "0"}, {"green", "0"}},
    };
    EXPECT_EQ(r["led_timeline"], leds);
    EXPECT_EQ(r["lcd_frames"].size(), 2u) << "the frames as before, beside the timeline";
    EXPECT_EQ(r["leds"]["green"], "0");
}

}  // namespace
