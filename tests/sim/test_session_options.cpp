// q7-sim's options for a session of boards that come and go and of key presses: what they
// refuse, and a run in which a board goes in after the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_cases.h"
#include "process.h"
#include "sim_run.h"

namespace {

using cases::PrintTo;

struct RefusalCase {
    const char* label;
    std::vector<std::string> options;
    const char* says;  // part of the line on standard error
};

const RefusalCase kRefusalCases[] = {
    {"an insertion into no connector", {"--insert=J5@1"}, "--insert takes J2, J3 or J4"},
    {"an insertion without a time", {"--insert=J2"}, "not 'J2'"},
    {"a removal at a negative time", {"--remove=J2@-1"}, "--remove takes"},
    {"a key press that is no time", {"--key=soon"}, "--key takes a number of seconds"},
    {"a removal from an empty connector",
     {"--boards=J2", "--remove=J3@1"},
     "--remove=J3 at 1 s: J3 holds no board then"},
    {"an insertion into a full connector", {"--insert=J2@1"}, "J2 holds a board then"},
    {"a removal within the insertion",
     {"--boards=none", "--insert=J4@1", "--remove=J4@1.1"},
     "begins before the last insertion or removal of J4 has ended"},
    {"a fault on a connector that never holds a board",
     {"--boards=J2", "--fault=silent:3:0"},
     "which carries no board"},
};

class SessionRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SessionRefusal, IsABadCommandLine) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> argv = {Q7_SIM_PATH};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(, SessionRefusal, ::testing::ValuesIn(kRefusalCases), cases::ByLabel());

// J2 from the start, a board into J4 just after it, none in J3: the bring-up detects J2, the
// campaign powers all three connectors in each pass, and the board that went into J4 is
// upgraded with J2's, a fault of its channel included. Only J3's power-ups are unsafe.
TEST(Session, ABoardInsertedAfterTheStartIsUpgradedAndTheEmptyConnectorCounts) {
    const SimRun r =
        run_sim({"--boards=J2", "--insert=J4@0.01", "--firmware-size=512", "--fault=silent:12:1"},
                {"--wait=1"}, false, true);
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    EXPECT_NE(r.process.out.find("We use J2"), std::string::npos);
    ASSERT_EQ(r.report["chips"].size(), 8u) << "the chips of J2 and J4";
    for (const auto& chip : r.report["chips"]) {
        const bool silent = chip["channel"] == 12 && chip["chip"] == 1;
        EXPECT_EQ(chip["firmware_matches"], !silent) << chip;
    }
    size_t unsafe = 0;
    for (const auto& p : r.report["power_ups"]) {
        EXPECT_EQ(p["board_in"], p["connector"] != "J3") << p;
        unsafe += p["board_in"] ? 0 : 1;
    }
    EXPECT_EQ(unsafe, 2u) << "J3 in each of the two passes";
    EXPECT_EQ(r.report["unsafe_power_ups"], 2);
}

}  // namespace
