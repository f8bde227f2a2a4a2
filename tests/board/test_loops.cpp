// The board test's two loops on threads of their own, on virtual time: the receive loop's
// sampling of the channels, and the status loop's LCD lines and temperature phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/Q7.h"
#include "board_sim.h"
#include "chip/TQ7251.h"
#include "named_cases.h"
#include "panel/lcd.h"
#include "run/global.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;
constexpr uint64_t kS = sim::kNsPerS;
constexpr uint64_t kMs = sim::kNsPerMs;
constexpr uint64_t kUs = sim::kNsPerUs;

Bytes reply(uint8_t chip, uint8_t code, Bytes body) {
    Bytes f = {0x55, 0xAA, chip, code};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(TQ7251_checksum(f.data(), static_cast<uint32_t>(f.size())));
    return f;
}

const Bytes kInit0 = reply(0, 0, {0x00, 0x03});
const Bytes kInit1 = reply(1, 0, {0x00, 0x03});
const Bytes kDiff0 = reply(0, 1, {0x00});
// Two bytes of noise and an init acknowledgement: nine bytes whose first four hold only the
// header, so that reading them early shows as a cut frame.
const Bytes kNine = [] {
    Bytes b = {0x00, 0x00};
    b.insert(b.end(), kInit0.begin(), kInit0.end());
    return b;
}();
const Bytes kNineHead(kNine.begin(), kNine.begin() + 4);
const Bytes kNineTail(kNine.begin() + 4, kNine.end());

const std::string kInitOk80 = "\n--- UART8, ASIC0 init ok version 3\n";
const std::string kInitOk81 = "\n--- UART8, ASIC1 init ok version 3\n";

// ---- The receive loop --------------------------------------------------------------------

struct Delivery {
    uint8_t channel;
    uint64_t at_us;  // after the loop's first sample
    Bytes bytes;
};

struct Read {
    uint64_t at_us;
    uint8_t channel;
    uint32_t count;
    bool operator==(const Read&) const = default;
};
void PrintTo(const Read& r, std::ostream* os) {
    *os << "{" << r.at_us << " us, uart" << int(r.channel) << ", " << r.count << "}";
}

struct SamplingCase {
    const char* label;
    std::vector<Delivery> deliveries;
    std::vector<Read> reads;
    std::string out;
};

class ReceiveLoop : public BoardSim {
  protected:
    // Starts the receive loop, lands each delivery in its channel's receive FIFO at its time
    // and lets the loop run until `until_us`. Returns what was printed after the start lines
    // and the reads the loop made, timed from its first sample.
    std::pair<std::string, std::vector<Read>> run_loop(const std::vector<Delivery>& deliveries,
                                                       uint64_t until_us) {
        start_thread(Q7_receive_func);
        const uint64_t t0 = now_ns();  // the loop starts, and samples, at once
        Captured c = capture([&] {
            for (const Delivery& d : deliveries) {
                plat_usleep(static_cast<uint32_t>(t0 / kUs + d.at_us - now_ns() / kUs));
                world().fpga().put_rx(d.channel, d.bytes);
            }
            plat_usleep(static_cast<uint32_t>(t0 / kUs + until_us - now_ns() / kUs));
        });
        EXPECT_FALSE(c.stop);
        const std::string start =
            "\n--- Q7_receive_func: which_port = 1, which_uart1 = 1, which_uart2 = 8\n"
            "\n---Q7_receive_func: clear uart\n\n";
        EXPECT_EQ(c.out.substr(0, start.size()), start);
        std::vector<Read> reads;
        for (const RxRead& r : take_traffic().reads) {
            reads.push_back({(r.t_ns - t0) / kUs, r.channel, r.count});
        }
        return {c.out.substr(std::min(start.size(), c.out.size())), reads};
    }
};

// Passes sample at 0, 1, 2 ms, then 3, 4, 5 ms and so on, and read after their third sample's
// pause: at 3, 6, 9 ms.
const SamplingCase kSamplingCases[] = {
    {"one init ack on gUart2, nothing on gUart1: read after one pass",
     {{8, 2500, kInit1}},
     {{6000, 8, 7}},
     kInitOk81},
    {"counts 4, 9, 9: nothing read in that pass, all nine in the next",
     {{8, 2500, kNineHead}, {8, 3500, kNineTail}},
     {{9000, 8, 9}},
     kInitOk80},
    {"counts 4, 4, 9: a change at the last sample also waits",
     {{8, 2500, kNineHead}, {8, 4500, kNineTail}},
     {{9000, 8, 9}},
     kInitOk80},
    {"bytes that arrive after the samples wait for the next pass",
     {{8, 2500, kInit0}, {8, 5500, kDiff0}},
     {{6000, 8, 7}, {9000, 8, 6}},
     kInitOk80 + "\n--- UART8, ASIC0 set nonce diff ok\n"},
    {"both channels settled in one pass: gUart1 first",
     {{8, 2500, kInit1}, {1, 2500, kInit0}},
     {{6000, 1, 7}, {6000, 8, 7}},
     "\n--- UART1, ASIC0 init ok version 3\n" + kInitOk81},
};

class ReceiveSampling : public ReceiveLoop, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(ReceiveSampling, ReadsAChannelOnlyOnceThreeSamplesAMillisecondApartAgree) {
    const SamplingCase& c = GetParam();
    bring_up();
    const auto [out, reads] = run_loop(c.deliveries, 15000);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(, ReceiveSampling, ::testing::ValuesIn(kSamplingCases), cases::ByLabel());

TEST_F(ReceiveLoop, AFullFifoOf1023BytesIsReadAndParsedInOneCall) {
    bring_up();
    Bytes full;
    std::string expected;
    for (int i = 0; i < 146; ++i) {
        const Bytes& ack = i % 2 == 0 ? kInit0 : kInit1;
        full.insert(full.end(), ack.begin(), ack.end());
        expected += i % 2 == 0 ? kInitOk80 : kInitOk81;
    }
    full.push_back(0x00);
    ASSERT_EQ(full.size(), 1023u);
    const auto [out, reads] = run_loop({{8, 2500, full}}, 15000);
    EXPECT_EQ(reads, (std::vector<Read>{{6000, 8, 1023}}));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(world().fpga().channel(8)->rx_count(), 0u);
    EXPECT_EQ(world().fpga().rx_overruns(), 0u);
}

TEST_F(ReceiveLoop, StartsByEmptyingBothChannelsAndPrintsItsArgument) {
    bring_up();
    world().fpga().put_rx(1, kInit0);
    world().fpga().put_rx(8, kInit1);
    // The argument is printed as given; the channels worked on are the port selection.
    loop_argument_[0] = 4;
    loop_argument_[1] = 3;
    loop_argument_[2] = 12;
    start_thread(Q7_receive_func);
    Captured c = capture([] { plat_usleep(50000); });
    EXPECT_EQ(c.out,
              "\n--- Q7_receive_func: which_port = 4, which_uart1 = 3, which_uart2 = 12\n"
              "\n---Q7_receive_func: clear uart\n\n");
    EXPECT_EQ(world().fpga().channel(1)->rx_count(), 0u);
    EXPECT_EQ(world().fpga().channel(8)->rx_count(), 0u);
    EXPECT_EQ(TQ7251_ack_record[1][0][0], -1);  // drained, not parsed
    EXPECT_EQ(TQ7251_ack_record[8][1][0], -1);
}

TEST_F(ReceiveLoop, WithoutABoardEveryCountIsRefusedAndNothingIsRead) {
    boot_mapped();
    start_thread(Q7_receive_func);
    Captured c = capture([] { plat_usleep(3000); });
    // Two refused transmit drains, ten refused counts for each receive drain, then one pass
    // of six refused counts.
    std::string expected =
        "\n--- Q7_receive_func: which_port = 0, which_uart1 = 0, which_uart2 = 0\n"
        "\n---Q7_receive_func: clear uart\n\n"
        "clear_uart_send_fifo: The uart0 is not supported!!!\n"
        "clear_uart_send_fifo: The uart0 is not supported!!!\n";
    for (int i = 0; i < 20 + 6; ++i) {
        expected += "check_how_many_uart_data_in_fpga: The uart0 is not supported!!!\n";
    }
    EXPECT_EQ(c.out, expected);
    EXPECT_EQ(take_traffic().reads.size(), 0u);
}

// ---- The status loop ---------------------------------------------------------------------

constexpr const char* kBlank = "                ";

std::string line0(int seconds) {
    std::string l = "   time " + std::to_string(seconds) + "s";
    l.push_back('\0');
    l.resize(16, ' ');
    return l;
}

std::vector<std::string> lcd_frames(sim::World& w) {
    std::vector<std::string> out;
    for (const sim::LcdFrame& f : w.devices().lcd_frames()) {
        out.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
    }
    return out;
}

struct Flags {
    bool init, diff, interval, seed;
};

void set_flags(const Flags& f) {
    gQ7_init_done = f.init;
    gQ7_set_nonce_diff_done = f.diff;
    gQ7_set_nonce_interval_done = f.interval;
    gQ7_set_seed_done = f.seed;
}

class StatusLoop : public BoardSim {
  protected:
    void open_the_lcd() {
        EXPECT_EQ(capture([] { open_lcd(); }).out, "");
        ASSERT_GT(lcd_fd, 0);
    }
};

struct FlagsCase {
    const char* label;
    Flags flags;
    const char* line1;
    const char* line2;
};

constexpr FlagsCase kFlagsCases[] = {
    {"nothing done", {false, false, false, false}, "   Begin test   ", kBlank},
    {"init", {true, false, false, false}, "   init done    ", kBlank},
    {"init, diff", {true, true, false, false}, "  set diff done ", kBlank},
    {"init, diff, interval", {true, true, true, false}, "set interval don", kBlank},
    {"all four", {true, true, true, true}, "  set seed done ", " Begin read temp"},
    {"init and seed only", {true, false, false, true}, kBlank, kBlank},
    {"all but interval", {true, true, false, true}, kBlank, kBlank},
    {"init and interval", {true, false, true, false}, kBlank, kBlank},
    {"diff alone", {false, true, false, false}, kBlank, kBlank},
    {"all but init", {false, true, true, true}, kBlank, kBlank},
};

class StatusLines : public StatusLoop, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(StatusLines, ShowTheDoneFlagsEverySecond) {
    const FlagsCase& c = GetParam();
    sim::World& w = boot();
    open_the_lcd();
    set_flags(c.flags);
    start_thread(Q7_show_status_func);
    Captured got = capture([] { plat_usleep(1500000); });
    EXPECT_EQ(got.out, "");
    // Two ticks, at 0 and 1 s; each sends the frame with line 0, then with line 1, then
    // with line 2; line 3 stays blank.
    const std::string l0 = line0(0);
    const std::vector<std::string> tick = {
        l0 + kBlank + kBlank + kBlank,
        l0 + c.line1 + kBlank + kBlank,
        l0 + c.line1 + c.line2 + kBlank,
    };
    std::vector<std::string> expected = tick;
    expected.insert(expected.end(), tick.begin(), tick.end());
    EXPECT_EQ(lcd_frames(w), expected);
}

INSTANTIATE_TEST_SUITE_P(, StatusLines, ::testing::ValuesIn(kFlagsCases), cases::ByLabel());

TEST_F(StatusLoop, StartsTheCounterAtZeroAndShowsItAfresh) {
    sim::World& w = boot();
    open_the_lcd();
    time_counter = 7;
    start_thread(Q7_show_status_func);
    Captured got = capture([] {
        plat_usleep(500000);
        EXPECT_EQ(time_counter, 0);
        time_counter = 12;
        plat_usleep(1000000);
    });
    const auto frames = lcd_frames(w);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].substr(0, 16), line0(0));
    EXPECT_EQ(frames[3].substr(0, 16), line0(12));
    // Whatever an earlier tick left, each tick starts from a blank frame.
    EXPECT_EQ(frames[3].substr(16), std::string(48, ' '));
}

TEST_F(StatusLoop, TemperaturePhaseQueriesEveryChipEverySecondWithTheOtherLinesBlank) {
    for (bool lcd_open : {true, false}) {
        SCOPED_TRACE(lcd_open ? "LCD open" : "LCD not open");
        reset_system_state();
        sim::World& w = bring_up();
        if (lcd_open) {
            open_the_lcd();
        }
        set_flags({true, true, true, true});  // the phase hides the status lines
        gBegin_read_temp = true;
        start_thread(Q7_receive_func);
        start_thread(Q7_show_status_func);
        const uint64_t t0 = now_ns();
        Captured got = capture([] { plat_usleep(3500000); });
        EXPECT_FALSE(got.stop);

        // Four ticks: one frame each, line 0 with the time and the rest blank.
        const auto frames = lcd_frames(w);
        if (lcd_open) {
            ASSERT_EQ(frames.size(), 4u);
            for (const std::string& f : frames) {
                EXPECT_EQ(f, line0(0) + std::string(48, ' '));
            }
        } else {
            EXPECT_EQ(frames.size(), 0u);
        }

        // Each tick: board temperature, chip temperature and status to the four chips.
        const Traffic t = take_traffic();
        ASSERT_EQ(t.frames.size(), 4u * 12u);
        const uint8_t order[4][2] = {{1, 0}, {8, 0}, {1, 1}, {8, 1}};
        const uint8_t codes[3] = {9, 10, 4};
        for (size_t tick = 0; tick < 4; ++tick) {
            SCOPED_TRACE(tick);
            const SentFrame& first = t.frames[tick * 12];
            EXPECT_GE(first.t_ns - t0, tick * kS);
            EXPECT_LT(first.t_ns - t0, tick * kS + (tick + 1) * 50 * kMs);
            for (size_t i = 0; i < 12; ++i) {
                const SentFrame& f = t.frames[tick * 12 + i];
                EXPECT_EQ(f.channel, order[i % 4][0]);
                EXPECT_EQ(f.chip(), order[i % 4][1]);
                EXPECT_EQ(f.code(), codes[i / 4]);
            }
        }
        // The answers reach the records through the receive loop.
        for (const auto& chip : order) {
            EXPECT_EQ(TQ7251_temperature[chip[0] * 4 + chip[1] * 2], 45);
            EXPECT_EQ(TQ7251_temperature[chip[0] * 4 + chip[1] * 2 + 1], 60);
        }
        EXPECT_EQ(total_tm, 4 * 4 * 8);

        // The phase is chosen afresh every second: off again, the status lines come back
        // and no more queries go out.
        gBegin_read_temp = false;
        capture([] { plat_usleep(1000000); });
        EXPECT_EQ(take_traffic().frames.size(), 0u);
        if (lcd_open) {
            const auto after = lcd_frames(w);
            ASSERT_EQ(after.size(), 7u);
            EXPECT_EQ(after.back(), line0(0) + "  set seed done " + " Begin read temp" + kBlank);
        }
    }
}

}  // namespace
