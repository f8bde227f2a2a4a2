// Start-up and bring-up of the control unit and the hash board.
#include <gtest/gtest.h>

#include <cstring>

#include "board/Q7.h"
#include "board/Q7_plug.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "named_cases.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "run/global.h"
#include "run/upgrade.h"
#include "sim_test.h"
#include "startup_text.h"

namespace {

using cases::PrintTo;

// Boots a simulated control unit, runs the board test or the upgrade program on it, and compares
// the printed text, the FPGA register writes and the global run state with exact expectations. A
// test builds a scenario, boots it, runs the code inside capture, then reads back what the
// simulated devices recorded. Tests that compare a whole bring-up cut the run off by a time limit,
// so that later traffic stays out. Selection, handles and frame buffer are globals, so a test that
// boots twice resets them in between.
class BringUp : public SimTest {};

// The one %s takes the connector message; it is empty when no connector is recognised, and the
// lines around it then adjoin.
constexpr const char* kBringUpOut =
    "--- single_Q7_board_test\n\n"
    "---single_Q7_board_test: init fpga\n\n"
    "---single_Q7_board_test: set fpga mode\n\n"
    "---single_Q7_board_test: power off hashboard & reset hashboard\n\n"
    "%s"
    "---single_Q7_board_test: set baud: 1\n\n"
    "---single_Q7_board_test: power on hashboard\n\n"
    "---single_Q7_board_test: release reset hashboard\n\n"
    "---single_Q7_board_test: clear uart\n\n";

// Stops a run right after its bring-up, before the campaign's first pause ends.
sim::Scenario stopped_after_bring_up(sim::Scenario s = {}) {
    // The last bring-up write falls at 530 ms, so 550 ms keeps it and cuts off what follows. A
    // longer pause in the bring-up would need a higher limit.
    s.time_limit_ns = 550 * sim::kNsPerMs;
    return s;
}

std::string bring_up_out(const std::string& detection) {
    char out[1024];
    std::snprintf(out, sizeof out, kBringUpOut, detection.c_str());
    return out;
}

struct Write {
    uint64_t t_us;
    uint32_t reg;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

std::vector<Write> writes_of(const std::vector<sim::FpgaModel::Access>& accesses) {
    std::vector<Write> w;
    for (const auto& a : accesses) {
        if (a.write) {
            // The division drops the rest, so 130,000,999 ns becomes 130000 us. Reads are left
            // out, so polling does not show in the list.
            w.push_back({a.t_ns / 1000, a.reg, a.value});
        }
    }
    return w;
}

TEST_F(BringUp, RegisterWritesComeInOrderWithTheirValuesAndPauses) {
    sim::Scenario s = stopped_after_bring_up();
    s.fpga_mode_word = 0x00001234;
    boot_mapped(s);  // the window is mapped at time 0; the handshake takes 25 ms
    EXPECT_EQ(capture([] { single_Q7_board_test({.mode = 0, .channel = 12, .chip = 1}); }).out,
              bring_up_out("\n--- Q7_check_chain, We use J2: Uart 1, Uart 8, I2c 0\n\n"));
    // The pauses add up: a handshake done at 25 ms is seen by the poll at 30 ms, and 30 + 100
    // gives 130 ms, then 230, 430 and 530. In register 13 a set bit holds its chain in reset, so
    // releasing channels 1 and 8 gives 0xFFFF - 0x0002 - 0x0100 = 0xFEFD.
    const std::vector<Write> expected = {
        {0, 32, 0x80008000},       // handshake, polled at 0, 10, 20, 30 ms, then 100 ms
        {130000, 0, 0xA0001234},   // mode bits set, other bits kept
        {130000, 38, 0},           // all connectors off
        {130000, 13, 0xFFFF},      // all chains in reset, no pause between
        {130000, 33, 0x00320000},  // fan at 100 %
        {130000, 15, 1},           // 961538 baud, then 100 ms
        {230000, 38, 1},           // J2 powered, then 200 ms
        {430000, 13, 0xFEFD},      // channels 1 and 8 released, no pause
        {430000, 38, 0},           // all off, then 100 ms
        {530000, 13, 0xFFFF},
    };
    EXPECT_EQ(writes_of(take_accesses()), expected);
}

struct IdCase {
    const char* label;
    uint32_t id;
    uint8_t uart1, uart2, port, i2c;
    const char* message;
    // Expected write to register 13: 0xFFFF with the bits numbered uart1 and uart2 cleared. For 2
    // and 10 that is 0xFFFF - 0x0004 - 0x0400 = 0xFBFB; when both are 0 only bit 0 goes, giving
    // 0xFFFE.
    uint32_t release;
};

// The last row is the J2 word ORed with the J3 word, 0x01000302 | 0x02000C04 = 0x03000F06. It must
// select neither connector, just like the zero word.
constexpr IdCase kIdCases[] = {
    {"J2", 0x01000302, 1, 8, 1, 0, "\n--- Q7_check_chain, We use J2: Uart 1, Uart 8, I2c 0\n\n",
     0xFEFD},
    {"J3", 0x02000C04, 2, 10, 2, 1, "\n--- Q7_check_chain, We use J3: Uart 2, Uart 10, I2c 1\n\n",
     0xFBFB},
    {"J4", 0x04003008, 3, 12, 4, 2, "\n--- Q7_check_chain, We use J4: Uart 3, Uart 12, I2c 2\n\n",
     0xEFF7},
    {"none", 0, 0, 0, 0, 0, "", 0xFFFE},
    {"J2 and J3 bits at once", 0x03000F06, 0, 0, 0, 0, "", 0xFFFE},
};

class IdentificationWord : public BringUp, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdentificationWord, SelectsTheConnector) {
    const IdCase& c = GetParam();
    sim::Scenario s = stopped_after_bring_up();
    s.board_id = c.id;
    boot_mapped(s);
    EXPECT_EQ(capture([] { single_Q7_board_test({.mode = 1}); }).out, bring_up_out(c.message));
    EXPECT_EQ(gUart1, c.uart1);
    EXPECT_EQ(gUart2, c.uart2);
    EXPECT_EQ(gWhich_port, c.port);
    EXPECT_EQ(gI2c, c.i2c);
    auto w = writes_of(take_accesses());
    // Ends the test unless there are ten writes, since positions 6 and 7 are read next: the
    // power-on, then the reset release.
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[6].reg, 38u);
    EXPECT_EQ(w[6].value, c.port);
    EXPECT_EQ(w[7].reg, 13u);
    EXPECT_EQ(w[7].value, c.release);
}

INSTANTIATE_TEST_SUITE_P(, IdentificationWord, ::testing::ValuesIn(kIdCases), cases::ByLabel());

TEST_F(BringUp, UnknownWordKeepsTheResetSelectionAndTheI2cIndex) {
    sim::Scenario s;
    s.board_id = 0xFFFFFFFF;
    boot_mapped(s);
    // A leftover J4 selection, so that the zeros expected below have to come from the code and not
    // from a fresh start.
    gUart1 = 3;
    gUart2 = 12;
    gWhich_port = 4;
    gI2c = 2;  // not part of the run-state reset
    Q7_reset_global_varialbe();
    EXPECT_EQ(capture([] { EXPECT_EQ(Q7_check_chain(), 0); }).out, "");
    EXPECT_EQ(gUart1 | gUart2 | gWhich_port, 0);
    EXPECT_EQ(gI2c, 2);
}

// The high half is percent / 2 and the low half (100 - percent) / 2, each rounded toward zero on
// its own. At 51 that gives 25 and 24, so the halves need not add up to 50. At 255 the low half is
// -155 / 2 = -77, whose low 16 bits are 0xFFB3.
TEST_F(BringUp, FanDutyHalvesAreComputedSeparately) {
    const std::pair<uint8_t, uint32_t> cases[] = {
        {100, 0x00320000}, {0, 0x00000032},   {50, 0x00190019}, {51, 0x00190018},
        {1, 0x00000031},   {255, 0x007FFFB3},  // the off time goes negative (-77) and is cut to 16
                                               // bits
    };
    boot_mapped();
    for (auto [percent, value] : cases) {
        SCOPED_TRACE(static_cast<int>(percent));
        set_PWM(percent);
        auto w = writes_of(take_accesses());
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].reg, 33u);
        EXPECT_EQ(w[0].value, value);
    }
}

TEST_F(BringUp, RunStateResetClearsRecordsFlagsAndSwitchesTheRedLedOff) {
    sim::World& w = boot_mapped();
    // The state is first moved away from its reset values; otherwise the checks could pass without
    // the reset doing anything.
    fill_ack_record(0);
    TQ7251_ack_record[12][1][6] = 255;
    TQ7251_temperature[63] = 45;
    time_counter = 7;
    gQ7_init_done = true;
    gBegin_read_temp = true;
    gUart1 = 1;

    Q7_reset_global_varialbe();  // red LED not open: nothing written
    EXPECT_FALSE(w.devices().red_led());
    for (const auto& channel : TQ7251_ack_record) {
        for (const auto& chip : channel) {
            for (const auto& entry : chip) {
                ASSERT_EQ(entry.load(), -1);
            }
        }
    }
    for (const auto& entry : TQ7251_temperature) {
        ASSERT_EQ(entry.load(), 0);
    }
    EXPECT_EQ(time_counter, 0);
    EXPECT_FALSE(gQ7_init_done);
    EXPECT_FALSE(gBegin_read_temp);
    EXPECT_EQ(gUart1, 0);

    // With the handle open, the same reset does reach the LED, as the character '0'.
    capture([] { open_red_led(); });
    Q7_reset_global_varialbe();
    EXPECT_EQ(w.devices().red_led(), '0');
}

TEST_F(BringUp, BlanksTheFrameAndSendsItOnlyToAnOpenLcd) {
    sim::World& w = boot_mapped(stopped_after_bring_up());
    capture([] { single_Q7_board_test({.mode = 0, .channel = 12, .chip = 1}); });
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lcd_output), 64), std::string(64, ' '));
    EXPECT_EQ(w.devices().lcd_writes(), 0u);

    reset_system_state();
    sim::World& w2 = boot_mapped(stopped_after_bring_up());
    capture([] { open_lcd(); });
    capture([] { single_Q7_board_test({.mode = 0, .channel = 12, .chip = 1}); });
    ASSERT_EQ(w2.devices().lcd_frames().size(), 1u);
    sim::LcdFrame blank;
    blank.fill(' ');
    EXPECT_EQ(w2.devices().lcd_frames()[0], blank);
}

TEST_F(BringUp, FailedStartUpClosesTheFrontPanelAndEndsWithStatus1) {
    sim::Scenario s;
    s.missing = {sim::Device::kFpga};
    sim::World& w = boot(s);
    char name[] = "q7-upgrade";
    char* argv[] = {name, nullptr};
    int status = -1;
    EXPECT_EQ(capture([&] { status = q7_upgrade_main(1, argv); }).out, kStartupFailureOut);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(w.fpga().reads() + w.fpga().writes(), 0u) << "no register is touched";

    // Whatever of the front panel is open is closed, and only that.
    reset_system_state();
    sim::World& w2 = boot(s);
    capture([] {
        open_lcd();
        open_red_led();
        open_key();
    });
    ASSERT_EQ(w2.devices().open_count(), 3u);
    // The same lines, but the open LCD is really closed.
    std::string expected = kStartupFailureOut;
    const std::string not_open = "lcd close failed!!!\n";
    // Only the LCD line differs. If the failure text lost that line, find would give npos and
    // replace would throw, ending the test.
    expected.replace(expected.find(not_open), not_open.size(), "lcd closed!!!\n");
    EXPECT_EQ(capture([&] { EXPECT_EQ(cgpu_init(), -1); }).out, expected);
    EXPECT_EQ(w2.devices().open_count(), 0u);
    // Zero or below counts as not open, because a handle that was never opened holds 0.
    EXPECT_LE(lcd_fd, 0);
    EXPECT_LE(red_led_fd, 0);
    EXPECT_LE(key_fd, 0);
}

struct StartedCase {
    const char* label;
    std::optional<std::vector<uint8_t>> firmware;
    int status;
    const char* last_line;
};

const StartedCase kStartedCases[] = {
    {"image present", sim::generated_image(600), 0,
     "\n--- single_Q7_board_test: UART12 ASIC1 upgraded, result 0, 0 blocks not "
     "acknowledged\n"},
    // Refused before the bring-up: nothing powered, and the unit left so.
    {"no firmware file", std::nullopt, 66,
     "\n\n--- cgpu_init done\n"
     "\n--- q7_upgrade: every connector powered off, every chain held in reset\n"},
};

class StartedRun : public BringUp, public ::testing::WithParamInterface<StartedCase> {};

TEST_P(StartedRun, EndsWith0OnlyWhenTheChipWasUpgraded) {
    const StartedCase& c = GetParam();
    sim::Scenario s;
    s.firmware = c.firmware;
    boot(s);
    char name[] = "q7-upgrade";
    char ch[] = "12";
    char chip[] = "1";
    char* argv[] = {name, ch, chip, nullptr};
    int status = -1;
    auto out = capture([&] { status = q7_upgrade_main(3, argv); }).out;
    EXPECT_EQ(status, c.status);
    // Both sides are truth values: the text must be there when the expected status is 0 and absent
    // otherwise. The 600 is the size of the generated image.
    EXPECT_EQ(out.find("\n\n--- cgpu_init done\n\n--- q7_upgrade: firmware image "
                       "/usr/bin/tq7251_v3.bin, 600 bytes, SHA-256 ") != std::string::npos,
              c.status == 0)
        << out;
    EXPECT_EQ(out.find("--- single_Q7_board_test\n\n") != std::string::npos, c.status == 0);
    const std::string last = c.last_line;
    // Sizes are unsigned, so with output shorter than the last line the subtraction below would
    // wrap round to a huge start position.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

INSTANTIATE_TEST_SUITE_P(, StartedRun, ::testing::ValuesIn(kStartedCases), cases::ByLabel());

}  // namespace
