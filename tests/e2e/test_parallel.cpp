// The all-chips campaign with --parallel, end to end on the simulated control unit: the six
// upgrades of a pass side by side, each chip's outcome its own, every line whole, the same
// bytes on every run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using nlohmann::json;

// The all-chips campaign with the simulator's report and the program's result file.
SimRun run_campaign(const std::vector<std::string>& sim_options,
                    const std::vector<std::string>& args) {
    return run_sim(sim_options, args, true, true);
}

// What follows the last "clear uart" step of the run: the closing lines of the chips.
std::string closing_lines(const std::string& out) {
    const size_t at = out.find("\n--- single_Q7_board_test: UART");
    const size_t failed = out.find("\n!!! single_Q7_board_test: UART");
    return out.substr(std::min(at, failed));
}

TEST(ParallelCampaign, UpgradesEachPassSideBySideWithTheSameOutcomeAsInTurn) {
    const std::vector<std::string> faults = {"--firmware-size=3000", "--fault=status:10:0:5:18",
                                             "--fault=bad-sum:3:1:2"};
    const SimRun sequential = run_campaign(faults, {});
    const SimRun parallel = run_campaign(faults, {"--parallel"});
    EXPECT_EQ(sequential.process.status, 2);
    EXPECT_EQ(parallel.process.status, 2);

    // The same chips end the same way, reported in campaign order.
    EXPECT_EQ(closing_lines(parallel.process.out), closing_lines(sequential.process.out));
    EXPECT_NE(closing_lines(parallel.process.out)
                  .find("\n!!! single_Q7_board_test: UART10 ASIC0 not upgraded: 1 block not "
                        "acknowledged (result 0, ok; "),
              std::string::npos);
    ASSERT_EQ(parallel.result["chips"].size(), 12u);
    ASSERT_EQ(sequential.result["chips"].size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        const json& p = parallel.result["chips"][i];
        const json& s = sequential.result["chips"][i];
        SCOPED_TRACE(p.dump());
        for (const char* key :
             {"channel", "chip", "result", "blocks", "blocks_acknowledged", "upgraded", "why"}) {
            EXPECT_EQ(p[key], s[key]) << key;
        }
    }
    EXPECT_EQ(parallel.result["parallel"], true);
    for (const json& chip : parallel.report["chips"]) {
        EXPECT_EQ(chip["blocks_ok"], sequential.report["chips"][0]["blocks_ok"].get<int>() -
                                         (chip["channel"] == 10 && chip["chip"] == 0 ? 1 : 0))
            << chip;
    }

    // Side by side: each pass's six init waits begin before any of its chips reads the image.
    const std::string& out = parallel.process.out;
    const size_t first_image = out.find("TQ7251_upgrade: upgrade file length is");
    for (int channel : {1, 8, 2, 10, 3, 12}) {
        const size_t init = out.find("\n--- TQ7251_send_init_dead_wait_ack UART" +
                                     std::to_string(channel) + " ASIC0\n\n");
        EXPECT_LT(init, first_image) << channel;
    }
}

TEST(ParallelCampaign, EveryLineStaysWholeAndEveryRunPrintsTheSameBytes) {
    // A bad sum makes the exchange dump what it received, a line of bytes that must not be
    // split by the five other chips' lines.
    const std::vector<std::string> options = {"--fault=bad-sum:3:1:2", "--fault=noise:12:0:1:3"};
    const SimRun a = run_campaign(options, {"--parallel"});
    const SimRun b = run_campaign(options, {"--parallel"});
    EXPECT_EQ(a.process.out, b.process.out);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.report["virtual_us"], b.report["virtual_us"]);
    EXPECT_NE(a.process.out.find("\n!!! TQ7251_upgrade_bin_file_without_ending: Receive data crc "
                                 "error !!!\n\n\n!!!TQ7251_upgrade_bin_file_without_ending: "
                                 "received data are:\n0x55, 0xaa, 0x01, 0x06, 0x00, 0x07, \n\n"),
              std::string::npos)
        << a.process.out;
    // Every dump is whole: its head, one line of received bytes and an empty line.
    const std::string head = "received data are:\n";
    for (size_t at = a.process.out.find(head); at != std::string::npos;
         at = a.process.out.find(head, at + 1)) {
        const size_t bytes = at + head.size();
        const size_t end = a.process.out.find("\n\n", bytes);
        ASSERT_NE(end, std::string::npos);
        const std::string line = a.process.out.substr(bytes, end - bytes);
        EXPECT_EQ(line.find_first_not_of("0123456789abcdefx, "), std::string::npos) << line;
        EXPECT_EQ(line.size() % 6, 0u) << line;
    }
}

// The last chip started in a pass is its slowest: chip 0 of channel 12 answers only its fourth
// init. The pass waits for it too, so the power cycle comes after its last block.
TEST(ParallelCampaign, APassEndsOnlyWhenItsLastStartedChipIsDone) {
    const SimRun r = run_campaign({"--fault=init-after:12:0:4"}, {"--parallel", "--wait=30"});
    EXPECT_EQ(r.process.status, 0) << closing_lines(r.process.out);
    EXPECT_EQ(r.result["upgraded"], 12);
    for (const json& chip : r.report["chips"]) {
        EXPECT_EQ(chip["blocks_ok"], 64) << chip;
        EXPECT_EQ(chip["firmware_matches"], true) << chip;
    }
    EXPECT_NE(r.process.out.find("\n--- single_Q7_board_test: UART12 ASIC0 upgraded, result 0, 0 "
                                 "blocks not acknowledged\n"),
              std::string::npos);
}

TEST(ParallelCampaign, BoundedWaitsAndTheOneChipModeAreAsWithoutIt) {
    const SimRun j3 = run_campaign({"--boards=J3"}, {"--parallel", "--wait=5"});
    const SimRun j3_in_turn = run_campaign({"--boards=J3"}, {"--wait=5"});
    EXPECT_EQ(j3.process.status, 2);
    EXPECT_EQ(closing_lines(j3.process.out), closing_lines(j3_in_turn.process.out));
    EXPECT_EQ(j3.result["upgraded"], 4);
    for (const json& chip : j3.result["chips"]) {
        EXPECT_EQ(chip["upgraded"], chip["connector"] == "J3") << chip;
    }

    const SimRun one = run_campaign({}, {"--parallel", "12", "1"});
    const SimRun one_plain = run_campaign({}, {"12", "1"});
    EXPECT_EQ(one.process.out, one_plain.process.out);
    EXPECT_EQ(one.trace, one_plain.trace);
    EXPECT_EQ(one.result["parallel"], false);
}

}  // namespace
