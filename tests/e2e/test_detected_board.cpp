// q7-upgrade --detected-board, end to end on the simulated control unit: the all-chips
// campaign upgrades the chips of the detected board only, and does everything else as it
// does without the option.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using nlohmann::json;

struct Access {
    uint64_t us;
    char kind;  // 'R' or 'W'
    int reg;
    std::string value;
    bool operator==(const Access&) const = default;
};

std::vector<Access> accesses(const std::string& trace) {
    std::vector<Access> list;
    std::istringstream lines(trace);
    Access a{};
    while (lines >> a.us >> a.kind >> a.reg >> a.value) {
        list.push_back(a);
    }
    return list;
}

// Writes outside the UART block: the mode, power, reset, fan and baud registers.
std::vector<Access> board_writes(const std::vector<Access>& list) {
    std::vector<Access> writes;
    for (const Access& a : list) {
        if (a.kind == 'W' && (a.reg < 96 || a.reg > 151)) {
            writes.push_back(a);
        }
    }
    return writes;
}

// The chips in the order of their closing lines.
std::vector<std::string> closing_chips(const std::string& out) {
    std::vector<std::string> chips;
    const std::string head = " single_Q7_board_test: UART";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const size_t from = at + head.size();
        chips.push_back(out.substr(from, out.find(' ', out.find(" ASIC", from) + 1) - from));
    }
    return chips;
}

// The campaign with the option against the campaign without it, one board on J3: the same
// pauses, broadcast, clears and power cycle, and only the board's four chips upgraded.
TEST(DetectedBoard, UpgradesTheFourChipsOfTheBoardAndDoesTheRestAsTheFullCampaign) {
    const std::vector<std::string> kBoardChips = {"2 ASIC0", "10 ASIC0", "2 ASIC1", "10 ASIC1"};
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "--parallel" : "in turn");
        std::vector<std::string> args = {"--wait=5"};
        if (parallel) {
            args.push_back("--parallel");
        }
        const SimRun full = run_sim({"--boards=J3"}, args);
        args.push_back("--detected-board");
        const SimRun board = run_sim({"--boards=J3"}, args);
        EXPECT_EQ(full.process.status, 2);
        ASSERT_EQ(board.process.status, 0) << board.process.out;

        EXPECT_EQ(closing_chips(board.process.out), kBoardChips) << board.process.out;
        // The other connectors' chips get the init broadcast and nothing of an upgrade.
        for (const int channel : {1, 8, 3, 12}) {
            const std::string wait =
                "TQ7251_send_init_dead_wait_ack UART" + std::to_string(channel) + " ";
            EXPECT_EQ(board.process.out.find(wait), std::string::npos) << channel;
            EXPECT_NE(board.process.out.find("TQ7251_send_init UART" + std::to_string(channel) +
                                             " ASIC1\n"),
                      std::string::npos)
                << channel;
        }
        ASSERT_EQ(board.result["chips"].size(), kBoardChips.size());
        for (const json& chip : board.result["chips"]) {
            EXPECT_EQ(chip["connector"], "J3") << chip;
            EXPECT_EQ(chip["upgraded"], true) << chip;
        }
        EXPECT_EQ(board.result["detected_board"], true);
        EXPECT_EQ(board.result["parallel"], parallel);
        EXPECT_EQ(board.result["board"],
                  json::parse(R"({"connector": "J3", "channels": [2, 10]})"));
        EXPECT_EQ(board.result["why"], nullptr);
        EXPECT_EQ(full.result["detected_board"], false);
        EXPECT_EQ(full.result["board"], board.result["board"]);

        // Power, resets and the rest, value for value; and apart from the passes themselves,
        // whose length differs, the same time between one such write and the next.
        const std::vector<Access> full_access = accesses(full.trace);
        const std::vector<Access> board_access = accesses(board.trace);
        const std::vector<Access> a = board_writes(full_access);
        const std::vector<Access> b = board_writes(board_access);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 2u);
        uint64_t first_release_us = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE("write " + std::to_string(i));
            EXPECT_EQ(b[i].reg, a[i].reg);
            EXPECT_EQ(b[i].value, a[i].value);
            const bool after_pass = i > 0 && a[i - 1].reg == 13 && a[i - 1].value == "0x00000000";
            if (i > 0 && !after_pass) {
                EXPECT_EQ(b[i].us - b[i - 1].us, a[i].us - a[i - 1].us);
            }
            if (first_release_us == 0 && a[i].reg == 13 && a[i].value == "0x00000000") {
                first_release_us = a[i].us;
            }
        }
        // Everything up to the first pass, the init broadcast to all twelve chips and the
        // FIFO clears, which begin a settling second and a ten-second pause after the release
        // and take some time of their own, is the same access for access: the runs part only
        // once the first pass has begun.
        size_t same = 0;
        while (same < full_access.size() && same < board_access.size() &&
               full_access[same] == board_access[same]) {
            ++same;
        }
        ASSERT_LT(same, board_access.size());
        EXPECT_GT(board_access[same].us, first_release_us + 11'000'000u);
    }
}

TEST(DetectedBoard, NoBoardDetectedUpgradesNothingAndSaysWhy) {
    const SimRun r = run_sim({"--boards=none"}, {"--detected-board", "--wait=5"});
    EXPECT_EQ(r.process.status, 2);
    const std::string& out = r.process.out;
    EXPECT_NE(out.find("\n!!! single_Q7_board_test: no hash board detected, no chip to upgrade\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("TQ7251_"), std::string::npos) << "a chip was addressed";
    // The run ends with every connector unpowered and every chain held in reset.
    const std::vector<Access> writes = board_writes(accesses(r.trace));
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2].reg, 38);
    EXPECT_EQ(writes[writes.size() - 2].value, "0x00000000");
    EXPECT_EQ(writes.back().reg, 13);
    EXPECT_EQ(writes.back().value, "0x0000ffff");

    EXPECT_EQ(r.result["exit_status"], 2);
    EXPECT_EQ(r.result["exit_meaning"], "no hash board detected, no chip to upgrade");
    EXPECT_EQ(r.result["board"], nullptr);
    EXPECT_EQ(r.result["detected_board"], true);
    EXPECT_TRUE(r.result["chips"].empty());
    EXPECT_EQ(r.result["why"], "no hash board detected");
    EXPECT_EQ(r.result["not_upgraded"], 0);

    // A start-up that fails before the detection: no board, no chip, and why.
    const SimRun failed = run_sim({"--missing=fpga"}, {"--detected-board"});
    EXPECT_EQ(failed.process.status, 1);
    EXPECT_TRUE(failed.result["chips"].empty());
    EXPECT_EQ(failed.result["board"], nullptr);
    EXPECT_EQ(failed.result["why"], "the run ended before the board was detected");
}

// The detection and the plan are one step: a stop just after the detection (0.13 s, during
// the baud pause) lists the detected board's chips as not reached, never a board without chips.
TEST(DetectedBoard, AStopJustAfterTheDetectionListsTheBoardsChips) {
    const SimRun r = run_sim({"--boards=J3", "--signal=TERM@0.15"}, {"--detected-board"});
    EXPECT_EQ(r.process.status, 143);
    EXPECT_EQ(r.result["board"], json({{"connector", "J3"}, {"channels", {2, 10}}}));
    EXPECT_EQ(r.result["why"], nullptr);
    ASSERT_EQ(r.result["chips"].size(), 4u);
    for (const json& chip : r.result["chips"]) {
        EXPECT_EQ(chip["connector"], "J3");
        EXPECT_EQ(chip["why"], "not reached");
    }
}

TEST(DetectedBoard, IsRefusedWithAOneChipTarget) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--detected-board", "2", "0"},
          {"12", "1", "--detected-board"}}) {
        const SimRun r = run_sim({"--boards=J3"}, args);
        EXPECT_EQ(r.process.status, 64);
        EXPECT_EQ(r.process.out, "");
        EXPECT_NE(r.process.err.find("q7-upgrade: --detected-board applies to the all-chips "
                                     "upgrade, not to a CHANNEL CHIP target (see q7-upgrade "
                                     "--help)\n"),
                  std::string::npos)
            << r.process.err;
        EXPECT_EQ(r.trace, "") << "a register was touched";
        EXPECT_TRUE(r.result.is_null()) << "a result file was written";
    }
}

}  // namespace
