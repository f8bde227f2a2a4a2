// What a program holds when its run ends (files, streams, heap blocks) belongs to the
// simulated control unit and goes with it, however the run ended: the system's code catches
// nothing. Under AddressSanitizer, LeakSanitizer checks at the end of each test that nothing
// was left behind.
#include <gtest/gtest.h>

#include "cli/program_table.h"
#include "fpga/fpga.h"
#include "named_cases.h"
#include "platform/platform.h"
#include "sim_test.h"
#include "util/config.h"

namespace {

using cases::PrintTo;
using Reason = sim::Stopped::Reason;

// Opens the configuration file, takes a heap block and polls a register without sleeping
// until the watchdog stops it.
int poll_holding_a_file(int, char**) {
    plat_fopen(CONFIG_FILE, "r");
    plat_malloc(64);
    quarvel_axi_init();
    for (;;) {
        read_axi_fpga(FPGA_REG_MODE);
    }
}

// Exits with a file and a heap block still held, as a process may.
int exit_holding_a_file(int, char**) {
    plat_fopen(CONFIG_FILE, "r");
    plat_malloc(64);
    plat_exit(3);
}

struct HeldCase {
    const char* label;
    sim::Program program;
    std::vector<std::string> args;
    std::vector<std::string> faults;
    std::optional<Reason> reason;  // nullopt: the program exited
    size_t streams, blocks, bytes;
};

const HeldCase kHeldCases[] = {
    // The last block of a 1000-byte image is answered without a header, so the upgrade
    // waits for ever, holding the firmware file and its 1001-byte image buffer.
    {"the time limit in the last block's endless wait",
     *sim::find_program("upgrade"),
     {"12", "1"},
     {"no-header:12:1:3"},
     Reason::kTimeLimit,
     1,
     1,
     1001},
    {"the watchdog in a loop that polls without sleeping",
     {"poll", "poll", poll_holding_a_file},
     {},
     {},
     Reason::kWatchdog,
     1,
     1,
     64},
    {"an exit", {"exit", "exit", exit_holding_a_file}, {}, {}, std::nullopt, 1, 1, 64},
};

class WhatTheProgramHeld : public SimTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(WhatTheProgramHeld, GoesWithTheWorld) {
    const HeldCase& c = GetParam();
    sim::Scenario s;
    s.firmware = sim::generated_image(1000);
    s.time_limit_ns = 30 * sim::kNsPerS;
    s.watchdog_ms = 1;
    for (const std::string& text : c.faults) {
        std::string error;
        s.faults.push_back(*sim::parse_fault(text, &error));
    }
    sim::World& w = boot(s);
    sim::World::Outcome outcome;
    capture([&] { outcome = sim::run_program(w, c.program, c.args); });
    ASSERT_EQ(outcome.stop.has_value(), c.reason.has_value());
    if (c.reason) {
        EXPECT_EQ(outcome.stop->reason, *c.reason) << outcome.stop->why;
    }
    // Held at the end, and owned by the world: the next boot (or the test's end) destroys it
    // and releases them.
    EXPECT_EQ(w.devices().open_streams(), c.streams);
    EXPECT_EQ(w.live_blocks(), c.blocks);
    EXPECT_EQ(w.live_bytes(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(, WhatTheProgramHeld, ::testing::ValuesIn(kHeldCases), cases::ByLabel());

struct ClosedStreamCase {
    const char* label;
    void (*misuse)(plat_file* closed);
};

const ClosedStreamCase kClosedStreamCases[] = {
    {"closed twice", [](plat_file* f) { plat_fclose(f); }},
    {"read after its close",
     [](plat_file* f) {
         char c;
         plat_fread(&c, 1, 1, f);
     }},
    {"a line read after its close",
     [](plat_file* f) {
         char line[8];
         plat_fgets(line, sizeof line, f);
     }},
    {"a seek after its close", [](plat_file* f) { plat_fseek(f, 0, SEEK_SET); }},
};

class AStreamThatIsNotOpen : public SimTest,
                             public ::testing::WithParamInterface<ClosedStreamCase> {};

TEST_P(AStreamThatIsNotOpen, CannotBeUsed) {
    sim::World& w = boot();
    plat_file* file = plat_fopen(CONFIG_FILE, "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(plat_fclose(file), 0);
    Captured got = capture([&] { GetParam().misuse(file); });
    ASSERT_TRUE(got.stop);
    EXPECT_EQ(got.stop->reason, Reason::kCrash);
    EXPECT_EQ(w.devices().open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, AStreamThatIsNotOpen, ::testing::ValuesIn(kClosedStreamCases),
                         cases::ByLabel());

}  // namespace
