// The register window: opening and closing it, register access, the init handshake, fan and
// baud rate.
#include <gtest/gtest.h>

#include "fpga/fpga.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;
using sim::Device;

class FpgaWindow : public SimTest {};

struct OpenCase {
    const char* label;
    // A device listed here fails at open, while one in unmappable opens but fails at mmap, so each
    // of the two devices has two separate ways to fail.
    std::set<Device> missing;
    std::set<Device> unmappable;
    int result;
    const char* out;
    size_t open_after_init;  // descriptors the failed step leaves for the close
    bool window_mapped;      // whether the close has a window to unmap
};

// The cases follow the order of the steps: open and map the window, print the mode word, then open
// and map the memory. Each expected output stops at the step that fails. A failed mmap leaves its
// own descriptor open, so "window not mappable" ends with 1 descriptor and "memory not mappable"
// with 2, the window then still being mapped.
const OpenCase kOpenCases[] = {
    {"both present",
     {},
     {},
     0,
     "mmap axi_fpga_addr = 0x76fff000\naxi_fpga_addr data = 0x725\n"
     "mmap fpga_mem_addr = 0x75e00000\n",
     2,
     true},
    {"window missing",
     {Device::kFpga},
     {},
     -1,
     "/dev/axi_fpga_dev open failed. fd = -1\n"
     "!!! quarvel_axi_init: /dev/axi_fpga_dev: No such file or directory\n",
     0,
     false},
    {"window not mappable",
     {},
     {Device::kFpga},
     -1,
     "mmap axi_fpga_addr failed. axi_fpga_addr = 0xffffffff\n"
     "!!! quarvel_axi_init: /dev/axi_fpga_dev: Cannot allocate memory\n",
     1,
     false},
    {"memory missing",
     {Device::kFpgaMem},
     {},
     -1,
     "mmap axi_fpga_addr = 0x76fff000\naxi_fpga_addr data = 0x725\n"
     "/dev/fpga_mem open failed. fd_fpga_mem = -1\n"
     "!!! quarvel_axi_init: /dev/fpga_mem: No such file or directory\n",
     1,
     true},
    {"memory not mappable",
     {},
     {Device::kFpgaMem},
     -1,
     "mmap axi_fpga_addr = 0x76fff000\naxi_fpga_addr data = 0x725\n"
     "mmap fpga_mem_addr failed. fpga_mem_addr = 0xffffffff\n"
     "!!! quarvel_axi_init: /dev/fpga_mem: Cannot allocate memory\n",
     2,
     true},
};

class WindowOpen : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

// Runs the init against one set of failing devices, then checks that a single close brings
// descriptors and mapping back to nothing, however far the init got.
TEST_P(WindowOpen, ReportsTheFailedStepAndCloseReleasesWhatWasOpened) {
    const OpenCase& c = GetParam();
    sim::Scenario s;
    s.missing = c.missing;
    s.unmappable = c.unmappable;
    // Plain boot leaves the window unopened, so the init under test is the first to touch the
    // devices.
    sim::World& w = boot(s);
    int result = 0;
    EXPECT_EQ(capture([&] { result = quarvel_axi_init(); }).out, c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w.devices().open_count(), c.open_after_init);
    EXPECT_EQ(w.devices().window() != nullptr, c.window_mapped);
    // The close prints the same banner whether the init succeeded or failed, and reports nothing
    // about steps that were never reached.
    EXPECT_EQ(capture([] { quarvel_axi_close(); }).out, "\n\n--- quarvel_axi_close\n");
    EXPECT_EQ(w.devices().open_count(), 0u);
    EXPECT_EQ(w.devices().window(), nullptr);
    // A second close finds nothing left to release.
    EXPECT_EQ(capture([] { quarvel_axi_close(); }).out, "\n\n--- quarvel_axi_close\n");
}

INSTANTIATE_TEST_SUITE_P(, WindowOpen, ::testing::ValuesIn(kOpenCases), cases::ByLabel());

TEST_F(FpgaWindow, WatchdogStopsALoopThatPollsWithoutSleeping) {
    sim::Scenario s;
    s.watchdog_ms = 50;
    boot_mapped(s);
    auto c = capture([] {
        for (;;) {
            read_axi_fpga(32);
        }
    });
    // Must be an ASSERT, as the next line dereferences the stop. The loop has no exit of its own,
    // so the test gets here only once the simulation has ended it.
    ASSERT_TRUE(c.stop);
    EXPECT_EQ(c.stop->reason, sim::Stopped::Reason::kWatchdog);
}

TEST_F(FpgaWindow, PrintsTheLow16BitsOfTheModeWord) {
    sim::Scenario s;
    s.fpga_mode_word = 0x12345678;
    boot(s);
    EXPECT_NE(capture([] { quarvel_axi_init(); }).out.find("axi_fpga_addr data = 0x5678\n"),
              std::string::npos);
}

TEST_F(FpgaWindow, RegistersReadAsSignedAndWriteOneWordEach) {
    sim::Scenario s;
    s.fpga_mode_word = 0x80000001u;
    boot_mapped(s);
    // 0x80000001 has the top bit set, so as a 32-bit int it is negative, which the next check
    // confirms.
    EXPECT_EQ(read_axi_fpga(0), static_cast<int>(0x80000001u));
    EXPECT_LT(read_axi_fpga(0), 0);
    write_axi_fpga(33, 0x12345678);
    EXPECT_EQ(read_axi_fpga(33), 0x12345678);
    auto a = take_accesses();
    // Two reads of register 0, the write and the read back make four, which puts the write at
    // index 2. The mode word read during mapping is not among them.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_TRUE(a[2].write);
    EXPECT_EQ(a[2].reg, 33u);
    EXPECT_EQ(a[2].value, 0x12345678u);
}

TEST_F(FpgaWindow, AccessOutsideTheWindowStopsTheSimulatedUnit) {
    boot_mapped();
    auto c = capture([] { read_axi_fpga(192); });
    ASSERT_TRUE(c.stop);
    EXPECT_EQ(c.stop->reason, sim::Stopped::Reason::kCrash);
}

struct InitCase {
    const char* label;
    uint64_t handshake_ns;
    // In microseconds from the call of init_fpga, with the first poll made at once, before any
    // sleep.
    std::vector<uint64_t> poll_us;  // times of the reads of register 32
    uint64_t return_us;
};

// The return time is the last poll plus 100 ms of settling. For 25 ms the polls at 0, 10 and 20 ms
// find the handshake still running and the one at 30 ms finds it done, giving 130000 us. At
// exactly 20 ms the poll at that very moment already counts as done, so there is none at 30 ms.
const InitCase kInitCases[] = {
    {"finished at once", 0, {0}, 100000},
    {"25 ms", 25'000'000, {0, 10000, 20000, 30000}, 130000},
    {"exactly 20 ms", 20'000'000, {0, 10000, 20000}, 120000},
};

class InitHandshake : public SimTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitHandshake, PollsEvery10msThenSettles100ms) {
    const InitCase& c = GetParam();
    sim::Scenario s;
    s.fpga_init_ns = c.handshake_ns;
    sim::World& w = boot_mapped(s);
    // Taken after the mapping, so that the times below count from the handshake alone.
    const uint64_t start = w.clock().now_ns();
    EXPECT_EQ(capture([] { init_fpga(); }).out, "");
    auto a = take_accesses();
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a[0].write);
    EXPECT_EQ(a[0].reg, 32u);
    EXPECT_EQ(a[0].value, 0x80008000u);
    std::vector<uint64_t> polls;
    // Starts at 1 because entry 0 is the write that starts the handshake; the rest must be reads
    // of the same register.
    for (size_t i = 1; i < a.size(); ++i) {
        EXPECT_FALSE(a[i].write);
        EXPECT_EQ(a[i].reg, 32u);
        polls.push_back((a[i].t_ns - start) / 1000);
    }
    EXPECT_EQ(polls, c.poll_us);
    EXPECT_EQ((w.clock().now_ns() - start) / 1000, c.return_us);
}

INSTANTIATE_TEST_SUITE_P(, InitHandshake, ::testing::ValuesIn(kInitCases), cases::ByLabel());

TEST_F(FpgaWindow, StuckHandshakeWaitsUntilTheTimeLimit) {
    sim::Scenario s;
    s.faults.push_back({sim::Fault::Kind::kFpgaInitStuck});
    s.time_limit_ns = 2 * sim::kNsPerS;
    sim::World& w = boot_mapped(s);
    auto c = capture([] { init_fpga(); });
    ASSERT_TRUE(c.stop);
    EXPECT_EQ(c.stop->reason, sim::Stopped::Reason::kTimeLimit);
    // Polls at 0, 10, ... 1990 ms make 200; the limit of 2 s ends the run before another one.
    EXPECT_EQ(w.fpga().reads(), 1u + 200u);  // mode word at mapping, then a poll every 10 ms
}

// Bounded, a stuck handshake is given up at the bound, after one last read of register 32
// there; a handshake that finishes in time is waited for as without a bound.
TEST_F(FpgaWindow, BoundedHandshakeGivesUpAtTheBound) {
    struct {
        bool stuck;
        uint32_t seconds;
        int result;
        uint64_t end_us;
        // One read at 0 and one after each 10 ms step: a bound of 1 s has 100 steps, hence 101
        // reads. Giving up skips the 100 ms of settling, so the end time is the bound itself. The
        // handshake that finishes is read at 0, 10, 20 and 30 ms and then settles, ending at 130
        // ms.
        uint64_t reads;  // of register 32
    } const cases[] = {
        {true, 1, -1, 1000000, 1 + 100},
        {true, 3, -1, 3000000, 1 + 300},
        {false, 1, 0, 130000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        sim::Scenario s;
        if (c.stuck) {
            s.faults.push_back({sim::Fault::Kind::kFpgaInitStuck});
        }
        sim::World& w = boot_mapped(s);
        const uint64_t start = w.clock().now_ns();
        // Neither of the expected results, so a call that never assigned it would be noticed.
        int result = 7;
        auto got = capture([&] { result = init_fpga_within(c.seconds); });
        // The bounded wait has to end by returning to its caller, not by the simulation stopping
        // it.
        EXPECT_FALSE(got.stop);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ((w.clock().now_ns() - start) / 1000, c.end_us);
        EXPECT_EQ(take_accesses().size(), 1 + c.reads);  // the start, then the reads
        EXPECT_EQ(got.out, c.stuck ? "\n!!! init_fpga_within: the FPGA did not finish its init "
                                     "within " + std::to_string(c.seconds) + " s\n\n"
                                   : "");
    }
}

TEST_F(FpgaWindow, BaudRateSelectorAndFan) {
    struct {
        int baud;
        // Empty when the rate is refused, in which case no register at all may be written.
        std::optional<uint32_t> reg15;
        const char* out;
    } const cases[] = {
        {961538, 1, ""},
        {120192, 8, ""},
        {115200, std::nullopt, "\n--- set_fpga_baud: Don't support 115200 baud!!!\n\n"},
        {0, std::nullopt, "\n--- set_fpga_baud: Don't support 0 baud!!!\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        // A fresh boot for each rate, so the accesses taken below belong to this case alone.
        boot_mapped();
        EXPECT_EQ(capture([&] { set_fpga_baud(c.baud); }).out, c.out);
        auto a = take_accesses();
        if (c.reg15) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].reg, 15u);
            EXPECT_EQ(a[0].value, *c.reg15);
        } else {
            EXPECT_TRUE(a.empty());
        }
    }
    boot_mapped();
    // The value does not fit a positive int; the cast hands over its bit pattern, and all 32 bits
    // must reach register 33 unchanged.
    set_fan_control(static_cast<int>(0xDEADBEEFu));
    auto a = take_accesses();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].reg, 33u);
    EXPECT_EQ(a[0].value, 0xDEADBEEFu);
}

}  // namespace
