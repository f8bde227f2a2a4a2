// Boards that come and go on the simulated control unit: the identification word over
// insertions and removals with their bounce, chips that exist only while their board is in,
// the faults of a channel on whatever board is in, the power-ups the report counts as unsafe,
// and which sets of insertions and removals can happen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;
using Bytes = std::vector<uint8_t>;

// The words that register 2 gives for a board settled in J2, J3 or J4. With several boards in, the
// word table expects J2's before J3's and J3's before J4's.
constexpr uint32_t kJ2Word = 0x01000302u;
constexpr uint32_t kJ3Word = 0x02000C04u;
constexpr uint32_t kJ4Word = 0x04003008u;
constexpr uint64_t kMs = sim::kNsPerMs;

// Times are written in milliseconds and stored in nanoseconds, so in(sim::kJ4, 1000) is an
// insertion at 1,000,000,000 ns.
sim::PlugEvent in(sim::Connector c, uint64_t ms) {
    return {c, true, ms * kMs};
}
sim::PlugEvent out(sim::Connector c, uint64_t ms) {
    return {c, false, ms * kMs};
}

// `boards` is a bit mask of the connectors that are full at the start; `events` then changes that
// over virtual time.
sim::Scenario with_boards(uint8_t boards, std::vector<sim::PlugEvent> events = {}) {
    sim::Scenario s;
    s.boards = boards;
    s.plug_events = std::move(events);
    return s;
}

class Connectors : public SimTest {
  protected:
    uint64_t now_ns() { return world().clock().now_ns(); }
    // Sleeps until the virtual time `ms`.
    void at_ms(uint64_t ms) {
        // The difference below is unsigned, so a time already past would wrap to a huge sleep. The
        // assertion returns from this helper and not from the test, which goes on with the failure
        // recorded.
        ASSERT_GE(ms * kMs, now_ns());
        plat_usleep(static_cast<uint32_t>((ms * kMs - now_ns()) / sim::kNsPerUs));
    }
    uint32_t id_word() { return static_cast<uint32_t>(read_axi_fpga(2)); }

    // The answer to an init frame on the channel, sent now: the reply's bytes, none when no
    // chip answered within 5 ms.
    Bytes init_answer(uint8_t channel, uint8_t chip) {
        // The last byte is the low byte of the sum of the four before it: 0xAA + 0x55 is 0xFF, so
        // chip 0 gets 0xFF, and chip 1 gets 0x100 cut down to 0x00.
        const Bytes frame = {0xAA, 0x55, chip, 0x00, static_cast<uint8_t>(0xFF + chip)};
        EXPECT_EQ(uart_send(channel, frame.data(), 5), 5);
        plat_usleep(5000);
        // Sized by what is waiting after the sleep, so silence gives an empty vector and the
        // receive call is skipped.
        Bytes got(static_cast<size_t>(check_how_many_uart_data_in_fpga(channel)));
        if (!got.empty()) {
            uart_receive(channel, got.data(), static_cast<uint32_t>(got.size()));
        }
        return got;
    }
    // Counts the init frames that the chip itself heard, which tells a silent chip from one that
    // is not there: neither answers, but the silent one has heard the frame. No entry under key 0
    // means none heard, while a missing chip record fails the test.
    uint64_t init_frames(uint8_t channel, uint8_t chip) {
        for (const sim::ChipRecord& c : world().chips()) {
            if (c.channel == channel && c.chip == chip) {
                auto it = c.frames.find(0);
                return it == c.frames.end() ? 0 : it->second;
            }
        }
        ADD_FAILURE() << "no chip record for channel " << int{channel};
        return 0;
    }
    nlohmann::json report() {
        return nlohmann::json::parse(world().report_json({0, std::nullopt}));
    }
};

// ---- The identification word ---------------------------------------------------------------

struct WordCase {
    const char* label;
    uint8_t boards;
    std::vector<sim::PlugEvent> events;
    // The virtual time at which the word is read, counted from boot.
    uint64_t at_ms;
    uint32_t word;
};

// Where events are given, the settled readings come at least 200 ms after the last one, past the
// bounce; the reading at 999 ms comes 1 ms before the insertion starts.
const WordCase kWordCases[] = {
    {"no board", 0, {}, 0, 0},
    {"J3 alone", sim::kJ3, {}, 0, kJ3Word},
    {"all three read as J2", sim::kJ2 | sim::kJ3 | sim::kJ4, {}, 0, kJ2Word},
    {"J3 and J4 read as J3", sim::kJ3 | sim::kJ4, {}, 0, kJ3Word},
    {"before an insertion", 0, {in(sim::kJ4, 1000)}, 999, 0},
    {"after an insertion", 0, {in(sim::kJ4, 1000)}, 1200, kJ4Word},
    {"after the board first in was removed",
     sim::kJ2 | sim::kJ4,
     {out(sim::kJ2, 1000)},
     1200,
     kJ4Word},
    {"after the last board was removed", sim::kJ3, {out(sim::kJ3, 1000)}, 1200, 0},
    {"a board put back",
     0,
     {in(sim::kJ2, 0), out(sim::kJ2, 500), in(sim::kJ2, 1000)},
     1300,
     kJ2Word},
    {"a later board behind J2 does not show", sim::kJ2, {in(sim::kJ3, 100)}, 500, kJ2Word},
};

class Word : public Connectors, public ::testing::WithParamInterface<WordCase> {};

TEST_P(Word, FollowsTheBoardsIn) {
    const WordCase& c = GetParam();
    boot_mapped(with_boards(c.boards, c.events));
    at_ms(c.at_ms);
    EXPECT_EQ(id_word(), c.word);
}

INSTANTIATE_TEST_SUITE_P(, Word, ::testing::ValuesIn(kWordCases), cases::ByLabel());

// A scenario with `board_id` set answers with that value both before and after J3 goes in, where
// the word would otherwise go from 0 to J3's.
TEST_F(Connectors, AFixedWordStaysWhateverTheBoardsDo) {
    sim::Scenario s = with_boards(0, {in(sim::kJ3, 100)});
    s.board_id = 0x12345678u;
    boot_mapped(s);
    EXPECT_EQ(id_word(), 0x12345678u);
    at_ms(1000);
    EXPECT_EQ(id_word(), 0x12345678u);
}

// Over an insertion or a removal the word flickers between the connector's word, a partial
// word and the word without the board, never steady for long; then it settles.
TEST_F(Connectors, WordBouncesOverAnInsertionAndARemovalThenSettles) {
    boot_mapped(with_boards(0, {in(sim::kJ4, 1000), out(sim::kJ4, 3000)}));
    // Both changes happen in one run, so the removal starts from the word that the insertion
    // settled on. The first pass ends at 1000 + 200 + 1000 = 2200 ms, which leaves time for the
    // second to sleep until 2999 ms.
    for (auto [start_ms, before, after] :
         {std::tuple{1000u, 0u, kJ4Word}, std::tuple{3000u, kJ4Word, 0u}}) {
        SCOPED_TRACE(start_ms);
        at_ms(start_ms - 1);
        EXPECT_EQ(id_word(), before);
        at_ms(start_ms);
        std::set<uint32_t> seen;
        uint64_t run_ms = 0, longest_known_ms = 0;
        for (int ms = 0; ms < 200; ++ms) {
            const uint32_t w = id_word();
            seen.insert(w);
            // Length of the current run of 1 ms samples that show the whole word; a different
            // reading sets it back to 0, so the longest run measures how steady the word looked.
            run_ms = w == kJ4Word ? run_ms + 1 : 0;
            longest_known_ms = std::max(longest_known_ms, run_ms);
            plat_usleep(1000);
        }
        // Compared as a whole set, so a fourth value fails as much as a missing one. The partial
        // word is J4's with its low byte cleared: 0x04003008 becomes 0x04003000.
        EXPECT_EQ(seen, (std::set<uint32_t>{0, 0x04003000u, kJ4Word}));
        EXPECT_LE(longest_known_ms, 60u) << "a half-inserted board must not look steady";
        EXPECT_GT(longest_known_ms, 0u) << "the whole word shows in the bounce";
        // Twenty readings, 50 ms apart, show that the word stays settled for the second after the
        // bounce.
        for (int ms = 0; ms < 1000; ms += 50) {
            EXPECT_EQ(id_word(), after);
            plat_usleep(50000);
        }
    }
}

// ---- The chips of a board that comes and goes ----------------------------------------------

TEST_F(Connectors, ChipsAnswerOnlyWhileTheirBoardIsFullyIn) {
    boot_mapped(with_boards(0, {in(sim::kJ4, 1000), out(sim::kJ4, 2000)}));
    // Bit value 4 powers J4 while it is still empty. The register is not written again, so the
    // answer at 1300 ms comes from a chip whose board went into a connector already powered.
    write_axi_fpga(38, 4);
    write_axi_fpga(13, 0);
    at_ms(500);
    EXPECT_EQ(init_answer(12, 1), Bytes{}) << "no board yet";
    EXPECT_EQ(init_frames(12, 1), 0u) << "a chip that is not there hears nothing";
    at_ms(1100);
    EXPECT_EQ(init_answer(12, 1), Bytes{}) << "the board is still going in";
    at_ms(1300);
    EXPECT_EQ(init_answer(12, 1), (Bytes{0x55, 0xAA, 0x01, 0x00, 0x00, 0x03, 0x03}));
    // Still one after three attempts: the frames sent at 500 ms and 1100 ms reached no chip and
    // are not counted.
    EXPECT_EQ(init_frames(12, 1), 1u);
    // The very moment the removal begins: the chip is already gone, although the word goes on
    // bouncing.
    at_ms(2000);
    EXPECT_EQ(init_answer(12, 1), Bytes{}) << "the board is coming out";
    at_ms(2500);
    EXPECT_EQ(init_answer(12, 1), Bytes{});
    EXPECT_EQ(init_frames(12, 1), 1u);
}

TEST_F(Connectors, AnAnswerNotYetSentIsLostWithTheBoard) {
    boot_mapped(with_boards(sim::kJ4, {out(sim::kJ4, 1000)}));
    write_axi_fpga(38, 4);
    write_axi_fpga(13, 0);
    at_ms(999);
    // Brings the time to 999.9 ms, which at_ms cannot reach as it takes whole milliseconds. The
    // frame leaves with the board still in, and its answer falls due just after the removal has
    // begun.
    plat_usleep(900);
    const Bytes frame = {0xAA, 0x55, 0x01, 0x00, 0x00};
    ASSERT_EQ(uart_send(12, frame.data(), 5), 5);  // answered 0.25 ms later, after 1 s
    plat_usleep(5000);
    EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 0);
}

TEST_F(Connectors, AChannelsFaultAppliesToTheBoardInsertedLater) {
    sim::Scenario s = with_boards(0, {in(sim::kJ4, 100)});
    s.faults.push_back({sim::Fault::Kind::kSilent, 12, 1});
    std::string error;
    // The fault names a chip of J4 while no board is in at the start; the check must accept it
    // because the scenario's events insert that board later.
    ASSERT_TRUE(sim::check_fault(s.faults[0], s, &error)) << error;
    boot_mapped(s);
    write_axi_fpga(38, 4);
    write_axi_fpga(13, 0);
    at_ms(400);
    EXPECT_EQ(init_answer(12, 1), Bytes{});
    // The other chip of the channel gives its full seven bytes, so the silence belongs to chip 1
    // and not to the channel or the board.
    EXPECT_EQ(init_answer(12, 0).size(), 7u);
    EXPECT_EQ(init_frames(12, 1), 1u) << "silent, but there";
}

// ---- Power-ups -------------------------------------------------------------------------------

struct PowerCase {
    const char* label;
    uint8_t boards;
    std::vector<sim::PlugEvent> events;
    uint64_t at_ms;
    uint32_t power;  // written to register 38 at that time, from 0
    // Expected entries of the report, in its order, one for each bit that goes from 0 to 1.
    std::vector<std::pair<std::string, bool>> power_ups;  // connector, board in
};

// Power bits are 1 for J2, 2 for J3 and 4 for J4, so 7 switches on the three together. A board
// counts as in once its insertion has ended, and as out from the start of its removal: 50 ms into
// either one the power-up is unsafe.
const PowerCase kPowerCases[] = {
    {"a connector with its board", sim::kJ3, {}, 100, 2, {{"J3", true}}},
    {"an empty connector", sim::kJ3, {}, 100, 4, {{"J4", false}}},
    {"all three with one board",
     sim::kJ2,
     {},
     100,
     7,
     {{"J2", true}, {"J3", false}, {"J4", false}}},
    {"during an insertion", 0, {in(sim::kJ2, 100)}, 150, 1, {{"J2", false}}},
    {"right after an insertion", 0, {in(sim::kJ2, 100)}, 300, 1, {{"J2", true}}},
    {"during a removal", sim::kJ2, {out(sim::kJ2, 100)}, 150, 1, {{"J2", false}}},
    {"after a removal", sim::kJ2, {out(sim::kJ2, 100)}, 400, 1, {{"J2", false}}},
};

class PowerUp : public Connectors, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerUp, IsUnsafeWithoutABoardFullyIn) {
    const PowerCase& c = GetParam();
    boot_mapped(with_boards(c.boards, c.events));
    at_ms(c.at_ms);
    write_axi_fpga(38, static_cast<int>(c.power));
    write_axi_fpga(38, static_cast<int>(c.power));  // already on: no new power-up
    const nlohmann::json r = report();
    // Must stop the test on a mismatch, since the loop below indexes the report by the expected
    // entries. Two entries for one connector would mean that the repeated write was counted.
    ASSERT_EQ(r["power_ups"].size(), c.power_ups.size()) << r["power_ups"];
    size_t unsafe = 0;
    for (size_t i = 0; i < c.power_ups.size(); ++i) {
        EXPECT_EQ(r["power_ups"][i]["us"], c.at_ms * 1000);
        EXPECT_EQ(r["power_ups"][i]["connector"], c.power_ups[i].first);
        EXPECT_EQ(r["power_ups"][i]["board_in"], c.power_ups[i].second);
        // With power 7 and a board in J2 alone, J3 and J4 add one each and the total is 2.
        unsafe += c.power_ups[i].second ? 0 : 1;
    }
    EXPECT_EQ(r["unsafe_power_ups"], unsafe);
}

INSTANTIATE_TEST_SUITE_P(, PowerUp, ::testing::ValuesIn(kPowerCases), cases::ByLabel());

// A power-up is a change from 0 to 1, so the write of 0 in between makes the second write of 1
// count as a new one.
TEST_F(Connectors, PoweringOffAndOnAgainCountsAgain) {
    boot_mapped(with_boards(0));
    write_axi_fpga(38, 1);
    write_axi_fpga(38, 0);
    write_axi_fpga(38, 1);
    EXPECT_EQ(report()["unsafe_power_ups"], 2);
}

// ---- Which insertions and removals can happen -----------------------------------------------

struct PlugCheckCase {
    const char* label;
    uint8_t boards;
    std::vector<sim::PlugEvent> events;
    const char* error;  // part of the refusal; null when taken
};

// Events are judged in order of time, not as listed, and for each connector on its own. A change
// may begin 200 ms after the last one on that connector, but 100 ms after is refused.
const PlugCheckCase kPlugCheckCases[] = {
    {"in, out and in again", 0, {in(sim::kJ2, 0), out(sim::kJ2, 200), in(sim::kJ2, 400)}, nullptr},
    {"given out of order", 0, {out(sim::kJ2, 5000), in(sim::kJ2, 1000)}, nullptr},
    {"three connectors at once", 0, {in(sim::kJ2, 0), in(sim::kJ3, 0), in(sim::kJ4, 0)}, nullptr},
    {"into a full connector",
     sim::kJ3,
     {in(sim::kJ3, 1000)},
     "--insert=J3 at 1 s: J3 holds a board"},
    {"out of an empty one", 0, {out(sim::kJ4, 1000)}, "--remove=J4 at 1 s: J4 holds no board"},
    {"twice in", 0, {in(sim::kJ2, 0), in(sim::kJ2, 1000)}, "J2 holds a board then"},
    {"out within the insertion",
     0,
     {in(sim::kJ2, 1000), out(sim::kJ2, 1100)},
     "--remove=J2 at 1.1 s begins before the last insertion or removal of J2 has ended"},
};

// Needs no simulated unit: the check looks at the scenario alone, before a world is booted from
// it.
class PlugCheck : public ::testing::TestWithParam<PlugCheckCase> {};

TEST_P(PlugCheck, RefusesWhatCannotHappen) {
    const PlugCheckCase& c = GetParam();
    std::string error;
    const bool taken = sim::check_plug_events(with_boards(c.boards, c.events), &error);
    if (c.error == nullptr) {
        EXPECT_TRUE(taken) << error;
    } else {
        EXPECT_FALSE(taken);
        // A part of the message is enough, so a case can leave out the option and time that stand
        // before it.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(, PlugCheck, ::testing::ValuesIn(kPlugCheckCases), cases::ByLabel());

}  // namespace
