// The descriptors a process starts with (0 standard input, 1 output, 2 error) are never the
// system's to use: it prints through standard output's stream, and a front-panel handle that
// was never opened holds descriptor 0, which no operation on it may read, write or close.
#include <gtest/gtest.h>

#include "cli/program_table.h"
#include "named_cases.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "platform/platform.h"
#include "sim_test.h"
#include "util/config.h"

namespace {

using cases::PrintTo;

// Checks that programs and front-panel operations leave descriptors 0 to 2 alone, by asking the
// simulated devices how often each was read, written, seeked or closed. One group of cases uses
// the descriptors on purpose and expects the use to be counted, which gives the zero counts
// elsewhere their meaning. The other groups run operations on handles that were never opened, then
// whole programs, and finish with the shared check expect_untouched. That check reads the current
// world, so it belongs after a boot and a captured run.
class StandardDescriptors : public SimTest {
  protected:
    // Fails the test for every use of descriptors 0 to 2, which stay open.
    void expect_untouched() {
        for (int stream = 0; stream < 3; ++stream) {
            SCOPED_TRACE(stream);
            EXPECT_EQ(world().devices().standard_use(stream), sim::StandardUse{});
            EXPECT_TRUE(world().devices().is_open(stream));
        }
    }
};

struct UseCase {
    const char* label;
    void (*use)();
    int stream;
    // Counts in the order read, write, seek, close. A refused attempt counts too: the write to the
    // input returns -1 and still gives {0, 1, 0, 0}.
    sim::StandardUse seen;
    bool still_open;
};

const UseCase kUseCases[] = {
    {"a read of the input, which is at its end",
     [] {
         char c;
         EXPECT_EQ(plat_read(0, &c, 1), 0);
     },
     0,
     {1, 0, 0, 0},
     true},
    {"a write to the input, refused",
     [] { EXPECT_EQ(plat_write(0, "0", 1), -1); },
     0,
     {0, 1, 0, 0},
     true},
    {"a seek of the input",
     [] { EXPECT_EQ(plat_lseek(0, 0, SEEK_SET), -1); },
     0,
     {0, 0, 1, 0},
     true},
    {"a close of the input", [] { EXPECT_EQ(plat_close(0), 0); }, 0, {0, 0, 0, 1}, false},
    {"a write to the output", [] { EXPECT_EQ(plat_write(1, "x", 1), 1); }, 1, {0, 1, 0, 0}, true},
    {"a close of the error", [] { EXPECT_EQ(plat_close(2), 0); }, 2, {0, 0, 0, 1}, false},
};

class TheSimulatedPlatform : public StandardDescriptors,
                             public ::testing::WithParamInterface<UseCase> {};

TEST_P(TheSimulatedPlatform, SeesEveryUseOfTheStandardDescriptors) {
    const UseCase& c = GetParam();
    sim::World& w = boot();
    const Captured got = capture(c.use);
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(w.devices().standard_use(c.stream), c.seen);
    EXPECT_EQ(w.devices().is_open(c.stream), c.still_open);
    // The standard descriptors are not part of this count, which is 0 even while they are open.
    EXPECT_EQ(w.devices().open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, TheSimulatedPlatform, ::testing::ValuesIn(kUseCases), cases::ByLabel());

TEST_F(StandardDescriptors, WhatIsWrittenToTheOutputShowsAfterWhatWasPrintedBeforeIt) {
    boot();
    EXPECT_EQ(capture([] {
                  // printf may leave its text in the stream's buffer while plat_write goes to the
                  // descriptor, so the order holds only if the buffered text is put out first.
                  printf("printed ");
                  plat_write(1, "written\n", 8);
              }).out,
              "printed written\n");
}

TEST_F(StandardDescriptors, AClosedOneIsTheFirstTheNextOpenGets) {
    // As on the kernel.
    boot();
    // An open takes the lowest free descriptor, so freeing 0 makes the LED get it. A stray close
    // of the input would hand its number to a device in the same way.
    plat_close(0);
    capture([] { open_red_led(); });
    EXPECT_EQ(red_led_fd, 0);
}

struct NeverOpenedCase {
    const char* label;
    void (*operation)();
};

// Operations without a result only have to leave the descriptors alone; the lambdas also check
// that the call reports -1.
const NeverOpenedCase kNeverOpenedCases[] = {
    {"red LED on", red_led_on},
    {"red LED off", red_led_off},
    {"green LED on", green_led_on},
    {"green LED off", green_led_off},
    {"red LED close", close_red_led},
    {"green LED close", close_green_led},
    {"key close", close_key},
    {"key read", [] { EXPECT_EQ(read_key(), -1); }},
    {"LCD close", [] { EXPECT_EQ(close_lcd(), -1); }},
    {"LCD write",
     [] {
         const uint8_t text[] = "Q7";
         EXPECT_EQ(write_lcd(0, text, 2), -1);
         EXPECT_EQ(write_lcd_no_memset(1, text, 2), -1);
     }},
    {"LCD level line", display_level_result_on_lcd},
    {"board name on the LCD", display_arguments},
};

class AHandleNeverOpened : public StandardDescriptors,
                           public ::testing::WithParamInterface<NeverOpenedCase> {};

TEST_P(AHandleNeverOpened, LeavesTheStandardDescriptorsAlone) {
    // Each handle holds descriptor 0, as at program start.
    boot();
    EXPECT_FALSE(capture(GetParam().operation).stop);
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(, AHandleNeverOpened, ::testing::ValuesIn(kNeverOpenedCases),
                         cases::ByLabel());

struct ProgramCase {
    const char* label;
    const char* program;
    std::vector<std::string> args;
    std::set<sim::Device> missing;
    bool config;
    int exit_status;
};

// Exit status 1 stands for a failed start-up and 2 for a missing configuration. A missing front
// panel is no failure: the board test still ends with 0 when all four panel devices are absent.
const ProgramCase kProgramCases[] = {
    {"one chip upgraded", "upgrade", {"12", "1"}, {}, true, 0},
    {"every chip upgraded", "upgrade", {}, {}, true, 0},
    // The failed start-up closes every front-panel handle, none of them opened.
    {"a failed start-up", "upgrade", {"12", "1"}, {sim::Device::kFpga}, true, 1},
    {"the board test", "board-test", {"--seconds=1"}, {}, true, 0},
    {"the board test without the front panel",
     "board-test",
     {"--seconds=1"},
     {sim::Device::kLcd, sim::Device::kRedLed, sim::Device::kGreenLed, sim::Device::kKey},
     true,
     0},
    {"the board test without its configuration", "board-test", {"--seconds=1"}, {}, false, 2},
    {"the board test's failed start-up", "board-test", {}, {sim::Device::kFpga}, true, 1},
};

class TheProgram : public StandardDescriptors, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(TheProgram, NeverTouchesTheStandardDescriptors) {
    const ProgramCase& c = GetParam();
    sim::Scenario s;
    // Present in each case, so the failing upgrade is down to the missing FPGA and not to a
    // missing image.
    s.firmware = sim::generated_image(600);
    s.missing = c.missing;
    if (!c.config) {
        s.config.reset();
    }
    sim::World& w = boot(s);
    sim::World::Outcome outcome;
    const Captured got =
        capture([&] { outcome = sim::run_program(w, *sim::find_program(c.program), c.args); });
    EXPECT_EQ(outcome.exit_status, c.exit_status) << (outcome.stop ? outcome.stop->why : "");
    // Shows that the program did print, so a zero count for descriptor 1 does not come from
    // silence.
    EXPECT_NE(got.out, "") << "the output goes through standard output's stream";
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(, TheProgram, ::testing::ValuesIn(kProgramCases), cases::ByLabel());

}  // namespace
