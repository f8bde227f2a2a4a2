// The upgrade campaign after the bring-up: one chip or all twelve, with its register writes,
// pauses, init broadcast and FIFO clears, the closing line of each chip and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "board/Q7.h"
#include "board/Q7_campaign.h"
#include "chip/TQ7251.h"
#include "cli/program_table.h"
#include "named_cases.h"
#include "run/global.h"
#include "sim_test.h"
#include "wire.h"

namespace {

using Access = sim::FpgaModel::Access;
using cases::PrintTo;
using Target = std::pair<int, int>;  // channel, chip

constexpr uint64_t kMs = sim::kNsPerMs;
constexpr uint64_t kBringUpEndNs = 530 * kMs;  // its last write, 13 = 0xFFFF
constexpr uint8_t kChannels[] = {1, 8, 2, 10, 3, 12};

// The campaign's order: every chip 0, then every chip 1.
std::vector<Target> campaign_order() {
    std::vector<Target> order;
    for (int chip : {0, 1}) {
        for (uint8_t ch : kChannels) {
            order.emplace_back(ch, chip);
        }
    }
    return order;
}

// A chip's closing line; one that was not upgraded says why first (`why`, or for result 0 the
// blocks not acknowledged), then its result and blocks of the image of two blocks.
std::string chip_line(Target t, bool upgraded, int result, unsigned not_acknowledged,
                      const char* why = nullptr) {
    char line[200];
    if (upgraded) {
        std::snprintf(line, sizeof line,
                      "\n--- single_Q7_board_test: UART%d ASIC%d upgraded, result %d, %u blocks "
                      "not acknowledged\n",
                      t.first, t.second, result, not_acknowledged);
    } else if (why == nullptr) {
        std::snprintf(line, sizeof line,
                      "\n!!! single_Q7_board_test: UART%d ASIC%d not upgraded: %u block%s not "
                      "acknowledged (result %d, ok; %u of 2 blocks acknowledged)\n",
                      t.first, t.second, not_acknowledged, not_acknowledged == 1 ? "" : "s",
                      result, 2 - not_acknowledged);
    } else {
        std::snprintf(line, sizeof line,
                      "\n!!! single_Q7_board_test: UART%d ASIC%d not upgraded: %s (result %d; %u of "
                      "2 blocks acknowledged)\n",
                      t.first, t.second, why, result, 2 - not_acknowledged);
    }
    return line;
}

// The targets of the lines "\n--- <name> UART<ch> ASIC<chip>\n\n" in the order printed.
std::vector<Target> targets_printed(const std::string& out, const std::string& name) {
    std::vector<Target> targets;
    const std::string head = "\n--- " + name + " UART";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        int ch = -1, chip = -1;
        char end[3] = {};
        if (std::sscanf(out.c_str() + at + head.size(), "%d ASIC%d%2c", &ch, &chip, end) == 3 &&
            std::string(end) == "\n\n") {
            targets.emplace_back(ch, chip);
        }
    }
    return targets;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Register places of the campaign's channels.
struct ChannelRegs {
    uint8_t channel;
    uint32_t free_space, tx_control, tx_data, rx_count, rx_control, rx_data;
};
constexpr ChannelRegs kRegs[] = {
    {1, 96, 100, 101, 124, 132, 133}, {8, 96, 106, 107, 125, 138, 139},
    {2, 96, 102, 103, 124, 134, 135}, {10, 97, 110, 111, 126, 142, 143},
    {3, 96, 104, 105, 125, 136, 137}, {12, 97, 114, 115, 127, 146, 147},
};

// A register access without its value and time.
struct Step {
    bool write;
    uint32_t reg;
    bool operator==(const Step&) const = default;
};

std::vector<Step> steps_of(const std::vector<Access>& a, size_t from, size_t to) {
    std::vector<Step> s;
    for (size_t i = from; i < to; ++i) {
        s.push_back({a[i].write, a[i].reg});
    }
    return s;
}

// The accesses of the FIFO clears of the six channels: each transmit clear finds its FIFO
// empty at the first look; each receive clear drains `pending` bytes in one pass, if any,
// then finds the FIFO empty ten times.
std::vector<Step> clear_steps(uint32_t pending) {
    std::vector<Step> s;
    for (const ChannelRegs& r : kRegs) {
        s.push_back({false, r.free_space});
    }
    for (const ChannelRegs& r : kRegs) {
        if (pending != 0) {
            s.push_back({false, r.rx_count});
            s.push_back({true, r.rx_control});
            for (uint32_t i = 0; i < (pending + 3) / 4; ++i) {
                s.push_back({false, r.rx_data});
            }
        }
        for (int i = 0; i < 10; ++i) {
            s.push_back({false, r.rx_count});
        }
    }
    return s;
}

struct Write {
    uint64_t t_ms;
    uint32_t reg;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

// The writes of the power enables and chain resets from `from` on, in ms.
std::vector<Write> power_and_reset_writes(const std::vector<Access>& a, uint64_t from_ns) {
    std::vector<Write> w;
    for (const Access& x : a) {
        if (x.write && x.t_ns > from_ns && (x.reg == 38 || x.reg == 13)) {
            w.push_back({x.t_ns / kMs, x.reg, x.value});
        }
    }
    return w;
}

size_t index_of(const std::vector<Access>& a, size_t from, bool write, uint32_t reg) {
    for (size_t i = from; i < a.size(); ++i) {
        if (a[i].write == write && a[i].reg == reg) {
            return i;
        }
    }
    ADD_FAILURE() << "no access to register " << reg << " from " << from;
    return a.size();
}

class Campaign : public SimTest {
  protected:
    // A firmware image of one full block and a last block of 44 bytes.
    static sim::Scenario scenario(std::vector<const char*> faults = {}) {
        sim::Scenario s;
        s.firmware = sim::generated_image(300);
        for (const char* text : faults) {
            std::string error;
            auto f = sim::parse_fault(text, &error);
            EXPECT_TRUE(f) << error;
            if (f) {
                s.faults.push_back(*f);
            }
        }
        return s;
    }

    struct Run {
        Captured got;
        int not_upgraded = -1;
        std::vector<Access> accesses;  // from the start of the bring-up
    };

    Run campaign(sim::Scenario s, uint8_t mode, int channel = 0, int chip = 0) {
        boot_mapped(std::move(s));
        Run r;
        r.got = capture([&] {
            r.not_upgraded = single_Q7_board_test({.mode = mode, .channel = channel, .chip = chip});
        });
        r.accesses = take_accesses();
        return r;
    }
};

// ---- One chip ----------------------------------------------------------------------------

TEST_F(Campaign, OneChipModePowersReleasesAndUpgradesOnlyItsTarget) {
    // The target is handed on in its low 8 bits.
    for (Target arg : {Target{12, 1}, Target{268, 257}}) {
        SCOPED_TRACE(arg.first);
        reset_system_state();
        Run r = campaign(scenario(), 0, arg.first, arg.second);
        sim::World& w = world();
        EXPECT_FALSE(r.got.stop);
        EXPECT_EQ(r.not_upgraded, 0);

        // 38 = 7 and 13 = 0, each 100 ms after the write before, then the upgrade 100 ms later
        // with its first send; nothing else between them.
        EXPECT_EQ(power_and_reset_writes(r.accesses, kBringUpEndNs),
                  (std::vector<Write>{{630, 38, 7}, {730, 13, 0}}));
        const auto& a = r.accesses;
        auto write_at = [&a](size_t i) { return Write{a[i].t_ns / kMs, a[i].reg, a[i].value}; };
        size_t end = 0;  // the bring-up's last write
        while (end < a.size() && a[end].t_ns < kBringUpEndNs) {
            ++end;
        }
        ASSERT_LT(end + 3, a.size());
        EXPECT_EQ(write_at(end), (Write{530, 13, 0xFFFF}));
        EXPECT_EQ(write_at(end + 1), (Write{630, 38, 7}));
        EXPECT_EQ(write_at(end + 2), (Write{730, 13, 0}));
        EXPECT_EQ(a[end + 3].t_ns, 830 * kMs);
        EXPECT_EQ((Step{a[end + 3].write, a[end + 3].reg}), (Step{false, 97}))
            << "the first send of the upgrade, no clear before it";
        const size_t first = end + 3;
        const ChannelRegs& r12 = kRegs[5];
        for (size_t i = first; i < a.size(); ++i) {
            const uint32_t reg = a[i].reg;
            ASSERT_TRUE(reg == r12.free_space || reg == r12.tx_control || reg == r12.tx_data ||
                        reg == r12.rx_count || reg == r12.rx_control || reg == r12.rx_data)
                << "register " << reg << " at " << a[i].t_ns;
        }

        EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init_dead_wait_ack"),
                  std::vector<Target>{Target(12, 1)});
        EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init"), std::vector<Target>{})
            << "no init broadcast";
        EXPECT_TRUE(ends_with(r.got.out, chip_line({12, 1}, true, 0, 0))) << r.got.out;
        for (const sim::ChipRecord& c : w.chips()) {
            const bool target = c.channel == 12 && c.chip == 1;
            EXPECT_EQ(c.frames, target ? (std::map<uint8_t, uint64_t>{{0, 1}, {6, 1}, {7, 1}})
                                       : (std::map<uint8_t, uint64_t>{}))
                << int(c.channel) << "/" << int(c.chip);
        }
        EXPECT_TRUE(w.firmware_matches(chip_record(w, 12, 1)));
    }
}

// ---- All chips ---------------------------------------------------------------------------

TEST_F(Campaign, AllChipsModeUpgradesTheTwelveInOrderAndReportsEach) {
    Run r = campaign(scenario(), 1);
    sim::World& w = world();
    EXPECT_FALSE(r.got.stop);
    EXPECT_EQ(r.not_upgraded, 0);
    EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init_dead_wait_ack"), campaign_order());
    std::string lines;
    for (Target t : campaign_order()) {
        lines += chip_line(t, true, 0, 0);
    }
    EXPECT_TRUE(ends_with(r.got.out, lines)) << r.got.out;
    for (const sim::ChipRecord& c : w.chips()) {
        SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.chip));
        // One init of the broadcast, one of its own upgrade.
        EXPECT_EQ(c.frames, (std::map<uint8_t, uint64_t>{{0, 2}, {6, 1}, {7, 1}}));
        EXPECT_TRUE(w.firmware_matches(c));
    }
}

TEST_F(Campaign, AllChipsModeBroadcastsInitOnceBeforeTheClearsAndPowerCyclesBetweenPasses) {
    Run r = campaign(scenario(), 1);
    const auto& a = r.accesses;
    sim::World& w = world();

    // The twelve init frames of the broadcast, printed before the first upgrade begins.
    std::vector<Target> broadcast;
    for (uint8_t ch : kChannels) {
        broadcast.emplace_back(ch, 0);
        broadcast.emplace_back(ch, 1);
    }
    EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init"), broadcast);
    EXPECT_LT(r.got.out.rfind("\n--- TQ7251_send_init UART"),
              r.got.out.find("\n--- TQ7251_send_init_dead_wait_ack"));

    // Power and resets: 10 s after the bring-up all on, released 100 ms later; the power cycle
    // between the passes; nothing after it.
    const auto writes = power_and_reset_writes(a, kBringUpEndNs);
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes[0], (Write{10530, 38, 7}));
    EXPECT_EQ(writes[1], (Write{10630, 13, 0}));
    const uint64_t p = writes[2].t_ms;  // the power cycle starts when the first pass ends
    EXPECT_EQ(writes[2], (Write{p, 38, 0}));
    EXPECT_EQ(writes[3], (Write{p + 100, 13, 0xFFFF}));
    EXPECT_EQ(writes[4], (Write{p + 10100, 38, 7}));
    EXPECT_EQ(writes[5], (Write{p + 10200, 13, 0}));

    // The broadcast 1 s after the release, then 10 s, then the clears: transmit then receive,
    // each receive FIFO holding the init answers of its two chips.
    size_t i = 0;
    std::vector<uint64_t> broadcast_ms;
    while (broadcast_ms.size() < 12 && i < a.size()) {
        if (a[i].write && a[i].value == 0x80000005u && a[i].reg >= 100 && a[i].reg <= 119 &&
            a[i].t_ns >= 10630 * kMs) {
            broadcast_ms.push_back(a[i].t_ns / kMs);
        }
        ++i;
    }
    ASSERT_EQ(broadcast_ms.size(), 12u);
    EXPECT_EQ(broadcast_ms.front(), 11630u);
    // A second frame on a channel waits 3 ms for the transmitter to go idle.
    EXPECT_EQ(broadcast_ms.back(), 11630u + 18);
    const size_t first_upgrade = index_of(a, i, true, 101) - 2;  // its send reads 96 and 100
    EXPECT_EQ(a[i].t_ns, (11630 + 18 + 10000) * kMs);
    EXPECT_EQ(steps_of(a, i, first_upgrade), clear_steps(14));

    // After the power cycle: 1 s, the same clears with nothing to drain, then the second pass.
    const size_t second = index_of(a, first_upgrade, true, 13);
    ASSERT_LT(second + 1, a.size());
    EXPECT_EQ(a[second].t_ns, (p + 100) * kMs);
    const size_t released = index_of(a, second + 1, true, 13) + 1;
    const size_t second_pass = index_of(a, released, true, 101) - 2;
    EXPECT_EQ(a[released].t_ns, (p + 11200) * kMs);
    EXPECT_EQ(steps_of(a, released, second_pass), clear_steps(0));

    // On every channel: both broadcast inits and chip 0's upgrade before the power cycle,
    // chip 1's upgrade after it, without another init frame.
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {0, 0}, {0, 6},
                                                       {0, 7}, {1, 0}, {1, 6}, {1, 7}};
    for (uint8_t ch : kChannels) {
        SCOPED_TRACE(int(ch));
        const auto frames = frames_sent(w, ch);
        std::vector<std::pair<int, int>> got;
        for (const WireFrame& f : frames) {
            got.emplace_back(f.chip, f.code);
        }
        ASSERT_EQ(got, expected);
        EXPECT_LT(frames[4].end_ns, p * kMs);
        EXPECT_GT(frames[5].end_ns, (p + 10200) * kMs);
    }
}

struct FailedChipCase {
    const char* label;
    const char* fault;
    int result;
    unsigned not_acknowledged;
    const char* why;  // null: the blocks not acknowledged
};

constexpr FailedChipCase kFailedChipCases[] = {
    {"its full block refused", "status:1:0:0:16", 0, 1, nullptr},
    {"its full block never answered", "no-header:1:0:0", -1, 2, "a full block got no usable answer"},
};

class AFailedChip : public Campaign, public ::testing::WithParamInterface<FailedChipCase> {};

TEST_P(AFailedChip, IsReportedAndTheNextOneIsUpgraded) {
    const FailedChipCase& c = GetParam();
    Run r = campaign(scenario({c.fault}), 1);
    EXPECT_FALSE(r.got.stop);
    EXPECT_EQ(r.not_upgraded, 1);
    EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init_dead_wait_ack"), campaign_order());
    std::string lines;
    for (Target t : campaign_order()) {
        const bool failed = t == Target(1, 0);
        lines += chip_line(t, !failed, failed ? c.result : 0, failed ? c.not_acknowledged : 0,
                           failed ? c.why : nullptr);
    }
    EXPECT_TRUE(ends_with(r.got.out, lines)) << r.got.out;
    EXPECT_FALSE(world().firmware_matches(chip_record(world(), 1, 0)));
    EXPECT_TRUE(world().firmware_matches(chip_record(world(), 8, 0)));
}

INSTANTIATE_TEST_SUITE_P(, AFailedChip, ::testing::ValuesIn(kFailedChipCases), cases::ByLabel());

// With the board on J3 alone, every connector is still powered and the first chip, on J2's
// channel 1, never answers: its init is repeated until the time limit.
TEST_F(Campaign, AllChipsModeWithTheBoardOnJ3WaitsWithoutEndOnTheFirstChip) {
    sim::Scenario s = scenario();
    s.boards = sim::kJ3;
    s.board_id = sim::default_board_id(sim::kJ3);
    s.time_limit_ns = 60 * sim::kNsPerS;
    Run r = campaign(s, 1);
    sim::World& w = world();
    ASSERT_TRUE(r.got.stop);
    EXPECT_EQ(r.got.stop->reason, sim::Stopped::Reason::kTimeLimit);
    EXPECT_NE(r.got.out.find("We use J3: Uart 2, Uart 10, I2c 1"), std::string::npos);
    EXPECT_EQ(power_and_reset_writes(r.accesses, kBringUpEndNs),
              (std::vector<Write>{{10530, 38, 7}, {10630, 13, 0}}));
    EXPECT_EQ(targets_printed(r.got.out, "TQ7251_send_init_dead_wait_ack"),
              std::vector<Target>{Target(1, 0)});
    EXPECT_TRUE(ends_with(r.got.out, "\n--- TQ7251_send_init_dead_wait_ack UART1 ASIC0\n\n"));

    // Channel 1: the two broadcast frames, then chip 0's init every 1.3 s up to the limit.
    const auto frames = frames_sent(w, 1);
    ASSERT_GT(frames.size(), 3u);
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].chip, 0);
        EXPECT_EQ(frames[i].code, TQ7251_CMD_INIT);
        if (i > 2) {
            EXPECT_EQ(frames[i].end_ns - frames[i - 1].end_ns, 1300 * kMs);
        }
    }
    EXPECT_GT(frames.back().end_ns + 1300 * kMs, s.time_limit_ns);
    for (const sim::ChipRecord& c : w.chips()) {
        EXPECT_EQ(c.frames, (std::map<uint8_t, uint64_t>{{0, 1}})) << "only the broadcast";
    }
}

// ---- The program's exit status -----------------------------------------------------------

struct ExitCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<const char*> faults;
    bool fpga_mem_missing;
    int status;
    std::string tail;
};

const ExitCase kExitCases[] = {
    {"one chip upgraded", {"12", "1"}, {}, false, 0, chip_line({12, 1}, true, 0, 0)},
    {"one chip with a refused block",
     {"12", "1"},
     {"status:12:1:0:17"},
     false,
     2,
     chip_line({12, 1}, false, 0, 1)},
    {"twelve chips upgraded", {}, {}, false, 0, chip_line({12, 1}, true, 0, 0)},
    {"one of twelve with a refused last block",
     {},
     {"status:3:1:1:18"},
     false,
     2,
     chip_line({3, 1}, false, 0, 1) + chip_line({12, 1}, true, 0, 0)},
    {"start-up failed", {"12", "1"}, {}, true, 1, "\n\n--- cgpu_init fail\n"},
};

class ExitStatus : public Campaign, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatus, Is0OnlyWhenEveryTargetedChipWasUpgraded) {
    const ExitCase& c = GetParam();
    sim::Scenario s = scenario(c.faults);
    if (c.fpga_mem_missing) {
        s.missing = {sim::Device::kFpgaMem};
    }
    sim::World& w = boot(s);
    sim::World::Outcome outcome;
    Captured got =
        capture([&] { outcome = sim::run_program(w, *sim::find_program("upgrade"), c.args); });
    EXPECT_FALSE(outcome.stop);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_TRUE(ends_with(got.out, c.tail))
        << got.out.substr(got.out.size() - std::min<size_t>(got.out.size(), 400));
}

INSTANTIATE_TEST_SUITE_P(, ExitStatus, ::testing::ValuesIn(kExitCases), cases::ByLabel());

}  // namespace

// The detected board's chips, in campaign order, whichever connector carries it; no board,
// no chip. The one-chip mode keeps its target.
TEST(DetectedBoardTargets, AreTheBoardsFourChipsInCampaignOrder) {
    struct {
        uint8_t uart1, uart2, port;
        std::vector<Target> targets;
    } const cases[] = {
        {1, 8, 1, {{1, 0}, {8, 0}, {1, 1}, {8, 1}}},
        {2, 10, 2, {{2, 0}, {10, 0}, {2, 1}, {10, 1}}},
        {3, 12, 4, {{3, 0}, {12, 0}, {3, 1}, {12, 1}}},
        {0, 0, 0, {}},
    };
    const Q7_campaign_request detected = {.mode = 1, .detected_board = true};
    const Q7_campaign_request one_chip = {
        .mode = 0, .channel = 12, .chip = 1, .detected_board = true};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.uart1));
        gUart1 = c.uart1;
        gUart2 = c.uart2;
        gWhich_port = c.port;
        Q7_target targets[Q7_CAMPAIGN_CHIPS];
        const uint32_t count = Q7_campaign_targets(detected, targets);
        std::vector<Target> got;
        for (uint32_t i = 0; i < count; ++i) {
            got.emplace_back(targets[i].channel, targets[i].chip);
        }
        EXPECT_EQ(got, c.targets);
        ASSERT_EQ(Q7_campaign_targets(one_chip, targets), 1u);
        EXPECT_EQ(Target(targets[0].channel, targets[0].chip), Target(12, 1));
    }
    reset_system_state();
}
