// The bench station end to end on the simulated control unit: boards put in and taken out at
// virtual times, the key pressed, and what the operator sees (the LCD, the LEDs), what the log
// keeps, and that no connector is ever powered without a board in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using nlohmann::json;

const std::string kSim = Q7_SIM_PATH;

struct StationRun {
    ProcessResult process;
    json report;
    std::vector<json> log;  // one object per line
    std::string trace;
};

// Every run is judged (q7-sim --judge): a false claim of the station makes it exit 126.
StationRun run_station(const std::vector<std::string>& sim_options,
                       const std::vector<std::string>& args, const std::string& log_path = "",
                       bool judged = true) {
    const std::string report = temp_path("station-report.json");
    const std::string trace = temp_path("station-trace");
    const std::string log = log_path.empty() ? temp_path("station.jsonl") : log_path;
    std::remove(log.c_str());
    std::vector<std::string> argv = {kSim, "--program=station", "--boards=none",
                                     "--report=" + report, "--trace=" + trace};
    if (judged) {
        argv.push_back("--judge");
    }
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.push_back("--");
    argv.push_back("--log=" + log);
    argv.insert(argv.end(), args.begin(), args.end());
    StationRun r;
    r.process = run_process(argv);
    const std::string text = read_file(report);
    r.report = text.empty() ? json() : json::parse(text);
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        r.log.push_back(json::parse(line));
    }
    r.trace = read_file(trace);
    return r;
}

// The LCD's frames as their four lines joined by '|', each line's trailing spaces kept.
std::vector<std::string> frames(const json& report) {
    std::vector<std::string> out;
    for (const json& f : report["lcd_timeline"]) {
        std::string joined;
        for (const json& line : f["lines"]) {
            joined += (joined.empty() ? "" : "|") + line.get<std::string>();
        }
        out.push_back(joined);
    }
    return out;
}

bool has_frame(const std::vector<std::string>& all, const std::string& part) {
    for (const std::string& f : all) {
        if (f.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The value last written to register 38 (the connectors' power).
std::string last_power_write(const std::string& trace) {
    std::istringstream lines(trace);
    std::string us, kind, value, last;
    int reg = 0;
    while (lines >> us >> kind >> reg >> value) {
        if (kind == "W" && reg == 38) {
            last = value;
        }
    }
    return last;
}

// Every log line has the keys a reader relies on, with their types.
void expect_line_keys(const json& line, int sequence, const std::string& connector) {
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["format"], 1);
    EXPECT_EQ(line["program"], "q7-station");
    EXPECT_EQ(line["board"], sequence);
    EXPECT_EQ(line["connector"], connector);
    EXPECT_TRUE(line["passed"].is_boolean());
    EXPECT_TRUE(line["interrupted"].is_boolean());
    EXPECT_TRUE(line["session"].is_string());
    ASSERT_EQ(line["chips"].size(), 4u);
    for (const json& chip : line["chips"]) {
        EXPECT_TRUE(chip["channel"].is_number_integer());
        EXPECT_TRUE(chip["chip"].is_number_integer());
        EXPECT_TRUE(chip["passed"].is_boolean());
    }
}

// Three boards in turn, flashed and tested with a key press each: J2 good, J3 with a chip that
// never acknowledges the nonce difficulty, J4 pulled out during its test (it is tested from
// about 209 s to 218 s of virtual time).
TEST(Station, ThreeBoardsInTurnEachWithItsVerdictAndNoConnectorPoweredWithoutABoard) {
    const StationRun r = run_station(
        {"--insert=J2@1", "--key=3", "--remove=J2@70", "--insert=J3@75", "--key=78",
         "--fault=ignore:2:0:1", "--remove=J3@160", "--insert=J4@165", "--key=168",
         "--remove=J4@212", "--signal=TERM@240"},
        {"--upgrade", "--key", "--seconds=3"});
    EXPECT_EQ(r.process.status, 143) << r.process.err;
    ASSERT_EQ(r.log.size(), 3u) << r.process.out;
    expect_line_keys(r.log[0], 1, "J2");
    expect_line_keys(r.log[1], 2, "J3");
    expect_line_keys(r.log[2], 3, "J4");
    for (const json& line : r.log) {
        EXPECT_EQ(line["session"], r.log[0]["session"]);
        EXPECT_EQ(line["interrupted"], false);
        EXPECT_EQ(line["image"]["sha256"].get<std::string>().size(), 64u);
    }

    // J2: every chip flashed and passed.
    EXPECT_EQ(r.log[0]["passed"], true);
    for (const json& chip : r.log[0]["chips"]) {
        EXPECT_EQ(chip["passed"], true);
        EXPECT_EQ(chip["upgrade"]["upgraded"], true);
        EXPECT_EQ(chip["test"]["verdict"], "passed");
    }
    // J3: only the chip that ignored the nonce difficulty is to blame.
    EXPECT_EQ(r.log[1]["passed"], false);
    for (const json& chip : r.log[1]["chips"]) {
        SCOPED_TRACE(chip.dump());
        const bool faulty = chip["channel"] == 2 && chip["chip"] == 0;
        EXPECT_EQ(chip["upgrade"]["upgraded"], true);
        EXPECT_EQ(chip["test"]["verdict"], faulty ? "failed" : "not run");
        EXPECT_EQ(chip["test"]["why"],
                  faulty ? json::array({"nonce difficulty not acknowledged"}) : json::array());
    }
    // J4: pulled out during its test.
    EXPECT_EQ(r.log[2]["passed"], false);
    EXPECT_EQ(r.log[2]["removed"], true);
    EXPECT_EQ(r.log[2]["why"], "the board was removed");

    const std::vector<std::string> f = frames(r.report);
    ASSERT_FALSE(f.empty());
    EXPECT_TRUE(has_frame(f, "Q7 bench station|insert a board  |boards 0"));
    EXPECT_TRUE(has_frame(f, "board in J2     |press the key"));
    EXPECT_TRUE(has_frame(f, "J2 flashing"));
    EXPECT_TRUE(has_frame(f, "   time "));  // the test's own progress screen
    EXPECT_TRUE(has_frame(f, "PASS J2         |4 chips passed  |                |remove the board"));
    EXPECT_TRUE(has_frame(f, "FAIL J3         |UART2 ASIC0     |diff not acked  |remove the board"));
    EXPECT_TRUE(has_frame(f, "FAIL J4         |board removed"));
    EXPECT_TRUE(has_frame(f, "insert a board  |boards 3        |pass 1 fail 2"));
    EXPECT_EQ(f.back().rfind("station stopped |by SIGTERM", 0), 0u) << f.back();

    // The verdicts' LEDs: green for J2, red for J3.
    bool green = false;
    bool red = false;
    for (const json& led : r.report["led_timeline"]) {
        green = green || led["green"] == "1";
        red = red || led["red"] == "1";
    }
    EXPECT_TRUE(green);
    EXPECT_TRUE(red);

    // Only a connector holding a board was ever powered, and only its own.
    EXPECT_EQ(r.report["unsafe_power_ups"], 0);
    for (const json& up : r.report["power_ups"]) {
        EXPECT_EQ(up["board_in"], true) << up;
    }
    EXPECT_EQ(last_power_write(r.trace), "0x00000000");
}

// The verdict is logged before it shows, and the connector is off before the LCD says the
// board may come out.
TEST(Station, LogsTheVerdictBeforeItShowsAndPowersOffBeforeTheBoardMayComeOut) {
    const StationRun r = run_station({"--insert=J3@1", "--signal=INT@30"}, {"--seconds=2"});
    EXPECT_EQ(r.process.status, 130) << r.process.err;
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["passed"], true);
    EXPECT_EQ(r.log[0]["upgrade"], false);
    EXPECT_EQ(r.log[0]["chips"][0]["upgrade"], nullptr);
    // The frame that says the board may come out follows the last power write of the board.
    uint64_t remove_us = 0;
    for (const json& frame : r.report["lcd_timeline"]) {
        if (frame["lines"][3] == "remove the board") {
            remove_us = frame["us"];
            break;
        }
    }
    ASSERT_NE(remove_us, 0u);
    std::istringstream lines(r.trace);
    std::string kind, value;
    uint64_t us = 0;
    uint64_t last_off_us = 0;
    std::string power_at_remove;  // the last value written at or before the frame
    int reg = 0;
    while (lines >> us >> kind >> reg >> value) {
        if (kind == "W" && reg == 38 && us <= remove_us + 1) {
            EXPECT_TRUE(value == "0x00000000" || us < remove_us) << us << " " << value;
            last_off_us = value == "0x00000000" ? us : last_off_us;
            power_at_remove = value;
        }
    }
    EXPECT_LE(last_off_us, remove_us);
    EXPECT_GT(last_off_us, 0u);
    EXPECT_EQ(power_at_remove, "0x00000000") << "the connector is off when the frame shows";
}

struct StopCase {
    const char* label;
    std::vector<std::string> sim_options;
    int status;
    size_t lines;  // log lines written
};

// A stop in any state: the board under work gets its line, marked interrupted, and every
// connector goes off.
TEST(Station, StopWhileIdleOrWhileTestingLeavesTheLogWholeAndEveryConnectorOff) {
    const StopCase cases[] = {
        {"idle", {"--signal=TERM@5"}, 143, 0},
        {"testing", {"--insert=J2@1", "--signal=TERM@6"}, 143, 1},
        {"flashing", {"--insert=J4@1", "--signal=INT@20"}, 130, 1},
        // The station took the board at 2.13 s and is checking it is in before powering it.
        {"checking the board before its power-up", {"--insert=J4@1", "--signal=TERM@2.32"}, 143,
         1},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"--seconds=3"};
        if (std::string(c.label) == "flashing") {
            args.push_back("--upgrade");
        }
        const StationRun r = run_station(c.sim_options, args);
        EXPECT_EQ(r.process.status, c.status) << r.process.out;
        ASSERT_EQ(r.log.size(), c.lines);
        if (c.lines == 1) {
            EXPECT_EQ(r.log[0]["interrupted"], true);
            EXPECT_EQ(r.log[0]["passed"], false);
            EXPECT_EQ(r.log[0]["why"], c.status == 130 ? "stopped by SIGINT" : "stopped by SIGTERM");
        }
        EXPECT_EQ(last_power_write(r.trace), "0x00000000");
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
        const std::vector<std::string> f = frames(r.report);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f.back().rfind("station stopped ", 0), 0u) << f.back();
    }
}

// With --metrics, each board's line also goes to a metrics file the textfile collector
// serves: the station's verdicts, each chip's flash and test.
TEST(Station, WritesTheLastBoardsMetricsBesideItsLogLine) {
    const std::string metrics = temp_path("q7-station.prom");
    std::remove(metrics.c_str());
    const StationRun r = run_station({"--insert=J2@1", "--fault=no-nonce:8:1", "--signal=TERM@60"},
                                     {"--upgrade", "--seconds=3", "--metrics=" + metrics});
    EXPECT_EQ(r.process.status, 143);
    ASSERT_EQ(r.log.size(), 1u);
    const std::string text = read_file(metrics);
    for (const char* line : {
             "q7_board_passed{program=\"q7-station\",connector=\"J2\"} 0\n",
             "q7_board_chip_passed{program=\"q7-station\",connector=\"J2\",channel=\"8\",chip=\"1\"} 0\n",
             "q7_board_chip_passed{program=\"q7-station\",connector=\"J2\",channel=\"1\",chip=\"0\"} 1\n",
             "q7_chip_upgraded{program=\"q7-station\",connector=\"J2\",channel=\"8\",chip=\"1\"} 1\n",
             "q7_board_chip_nonces{program=\"q7-station\",connector=\"J2\",channel=\"8\",chip=\"1\"} 0\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    const std::string promtool = Q7_PROMTOOL;
    if (promtool.empty()) {
        GTEST_SKIP() << "promtool was not found when the build was configured";
    }
    const ProcessResult check = run_host_process({promtool, "check", "metrics"}, metrics);
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}

// A station that ends before its first board (no Q7 board configured, no FPGA, a log it
// cannot write) says in its metrics how the run ended, and nothing of a board: it tested none.
TEST(Station, EndingBeforeItsFirstBoardWritesNoBoardVerdictToItsMetrics) {
    const std::string metrics = temp_path("q7-station-end.prom");
    const std::string dir = temp_path("no-such-folder");
    const struct {
        const char* label;
        std::vector<std::string> sim_options;
        std::string log;
        int status;
    } cases[] = {
        {"no Q7 board configured", {"--no-config"}, "", 2},
        {"no FPGA", {"--missing=fpga"}, "", 1},
        {"the log cannot be written", {"--insert=J2@1"}, dir + "/station.jsonl", 74},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(metrics.c_str());
        const StationRun r = run_station(c.sim_options, {"--metrics=" + metrics}, c.log);
        EXPECT_EQ(r.process.status, c.status) << r.process.out;
        const std::string text = read_file(metrics);
        EXPECT_NE(text.find("q7_run_exit_status{program=\"q7-station\"} " +
                            std::to_string(c.status) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("q7_board"), std::string::npos) << text;
    }
}

// A log that cannot be written stops the station before any board is powered.
TEST(Station, ALogThatCannotBeWrittenStopsTheStation) {
    const std::string dir = temp_path("no-such-folder");
    const StationRun r = run_station({"--insert=J2@1"}, {}, dir + "/station.jsonl");
    EXPECT_EQ(r.process.status, 74) << r.process.out;
    EXPECT_NE(r.process.out.find("!!! q7_station: the log " + dir +
                                 "/station.jsonl cannot be written (No such file or directory): "
                                 "the station stops"),
              std::string::npos)
        << r.process.out;
    const std::vector<std::string> f = frames(r.report);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back().rfind("LOG NOT WRITTEN ", 0), 0u) << f.back();
    EXPECT_TRUE(r.report["power_ups"].empty());
}

// With --key, a press while the board is still in tests it again: a second line, the same
// connector, the next number.
TEST(Station, AKeyPressWhileTheBoardIsInTestsItAgain) {
    const StationRun r =
        run_station({"--insert=J2@1", "--key=3", "--key=25", "--signal=TERM@50"},
                    {"--key", "--seconds=2"});
    EXPECT_EQ(r.process.status, 143);
    ASSERT_EQ(r.log.size(), 2u) << r.process.out;
    EXPECT_EQ(r.log[0]["board"], 1);
    EXPECT_EQ(r.log[1]["board"], 2);
    for (const json& line : r.log) {
        EXPECT_EQ(line["connector"], "J2");
        EXPECT_EQ(line["passed"], true);
    }
    EXPECT_EQ(r.report["unsafe_power_ups"], 0);
}

// A board pulled out in the temperature phase: off within a second, the phase cut short, the
// station idle again within three (the phase would have run 60 s).
TEST(Station, ABoardPulledOutInItsTemperaturePhaseIsLetGoAtOnce) {
    const StationRun r =
        run_station({"--insert=J3@1", "--remove=J3@12", "--signal=TERM@30"}, {"--seconds=60"});
    EXPECT_EQ(r.process.status, 143);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["removed"], true);
    EXPECT_EQ(r.log[0]["passed"], false);
    uint64_t idle_us = 0;
    for (const json& frame : r.report["lcd_timeline"]) {
        if (frame["us"].get<uint64_t>() > 12'000'000 && frame["lines"][0] == "Q7 bench station") {
            idle_us = frame["us"];
            break;
        }
    }
    EXPECT_GT(idle_us, 12'000'000u);
    EXPECT_LT(idle_us, 15'000'000u) << "idle again within three seconds of the removal";
    EXPECT_EQ(r.report["unsafe_power_ups"], 0);
}

// A board half inserted (its word bouncing) is not taken: the debounce waits for a second of
// the same known word.
TEST(Station, ABoardIsTakenOnlyOnceItsWordHasStayedForASecond) {
    const StationRun r = run_station({"--insert=J2@1", "--remove=J2@1.7", "--signal=TERM@6"},
                                     {"--seconds=2"});
    EXPECT_EQ(r.process.status, 143);
    EXPECT_TRUE(r.log.empty()) << r.log[0];
    EXPECT_TRUE(r.report["power_ups"].empty());
}

// Reads of the word a quarter of a second apart can miss a quick pull and re-seat: a board is
// taken only once its word also reads throughout, so that a board still going in (here at
// 2.13 s, in the middle of its bounce) is not taken, found gone and logged as removed.
TEST(Station, ABoardIsTakenOnlyOnceItsWordAlsoReadsThroughout) {
    const StationRun r = run_station(
        {"--insert=J4@0.732", "--remove=J4@1.73", "--insert=J4@2.008", "--signal=TERM@30"},
        {"--seconds=3"});
    EXPECT_EQ(r.process.status, 143) << r.process.err;
    ASSERT_EQ(r.log.size(), 1u) << r.process.out;
    EXPECT_EQ(r.log[0]["removed"], false);
    EXPECT_EQ(r.log[0]["passed"], true);
}

// The first frame at or after `from_us` whose first line starts with `head`; 0 when none.
uint64_t first_frame_at(const json& report, uint64_t from_us, const std::string& head) {
    for (const json& frame : report["lcd_timeline"]) {
        if (frame["us"].get<uint64_t>() >= from_us &&
            frame["lines"][0].get<std::string>().rfind(head, 0) == 0) {
            return frame["us"];
        }
    }
    return 0;
}

// Neither LED lit with the other, at any moment; the last state of each.
void expect_one_led_at_a_time(const json& report, std::string* red, std::string* green) {
    std::string r = "0";
    std::string g = "0";
    for (const json& led : report["led_timeline"]) {
        r = led["red"].is_string() ? led["red"].get<std::string>() : r;
        g = led["green"].is_string() ? led["green"].get<std::string>() : g;
        EXPECT_FALSE(r == "1" && g == "1") << "both LEDs lit at " << led["us"];
    }
    *red = r;
    *green = g;
}

std::string chip_metric(const std::string& family, const json& chip) {
    return family + "{program=\"q7-station\",connector=\"" + chip["connector"].get<std::string>() + "\",channel=\"" +
           std::to_string(chip["channel"].get<int>()) + "\",chip=\"" +
           std::to_string(chip["chip"].get<int>()) + "\"} ";
}

// A board pulled out during its work, whatever the work was doing, fails as removed in the
// log and the metrics; no chip passes on the unfinished work and none is blamed for it, and the
// station lets the board go at once.
TEST(Station, ABoardPulledDuringItsWorkFailsAsRemovedWithItsUnfinishedChipsNotRun) {
    const struct {
        const char* label;
        std::vector<std::string> sim_options;
        std::vector<std::string> args;
        double removed_at;
        bool tested;  // the test had started
    } cases[] = {
        // The campaign flashes chip 0 of each channel, then chip 1: at 26 s UART1 ASIC0 is
        // flashed and UART8 ASIC0 waits for its init.
        {"during the flash", {"--insert=J2@1", "--remove=J2@26"}, {"--upgrade"}, 26, false},
        // UART1 ASIC0 answers only its eighth init: the pull comes during the init step.
        {"during the test's steps",
         {"--insert=J2@1", "--fault=init-after:1:0:8", "--remove=J2@6"},
         {},
         6,
         true},
        {"during the temperature phase", {"--insert=J2@1", "--remove=J2@12"}, {}, 12, true},
    };
    const std::string metrics = temp_path("q7-station-removed.prom");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(metrics.c_str());
        std::vector<std::string> sim = c.sim_options;
        sim.push_back("--signal=TERM@40");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seconds=10", "--metrics=" + metrics});
        const StationRun r = run_station(sim, args);
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 1u) << r.process.out;
        const json& line = r.log[0];
        EXPECT_EQ(line["passed"], false);
        EXPECT_EQ(line["removed"], true);
        EXPECT_EQ(line["why"], "the board was removed");
        const std::string text = read_file(metrics);
        EXPECT_NE(text.find("q7_board_passed{program=\"q7-station\",connector=\"J2\"} 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("q7_board_removed{program=\"q7-station\",connector=\"J2\"} 1\n"), std::string::npos) << text;
        for (const json& chip : line["chips"]) {
            SCOPED_TRACE(chip.dump());
            EXPECT_EQ(chip["passed"], false);
            EXPECT_EQ(chip["verdict"], "not run");
            EXPECT_NE(text.find(chip_metric("q7_board_chip_passed", chip) + "0\n"),
                      std::string::npos);
            EXPECT_NE(text.find(chip_metric("q7_board_chip_failed", chip) + "0\n"),
                      std::string::npos);
            EXPECT_EQ(chip["test"].is_object(), c.tested);
            if (c.tested) {
                EXPECT_EQ(chip["test"]["verdict"], "not run");
                EXPECT_EQ(chip["test"]["why"], json::array());
            }
        }
        if (!c.tested) {
            // The campaign stops at the pull: the chip under way is abandoned, no later one
            // is begun.
            std::vector<std::string> names;
            for (const json& chip : line["chips"]) {
                names.push_back(chip["upgrade"]["result_name"]);
            }
            EXPECT_EQ(names, (std::vector<std::string>{"ok", "not reached",
                                                       "abandoned: the board went away",
                                                       "not reached"}));
        }
        // The pull is acted on once.
        size_t seen = 0;
        for (size_t at = r.process.out.find("is no longer seen"); at != std::string::npos;
             at = r.process.out.find("is no longer seen", at + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, 1u) << r.process.out;
        const auto removed_us = static_cast<uint64_t>(c.removed_at * 1e6);
        const uint64_t idle_us = first_frame_at(r.report, removed_us, "Q7 bench station");
        EXPECT_GT(idle_us, removed_us);
        EXPECT_LT(idle_us, removed_us + 3'000'000) << "idle again within three seconds";
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
        EXPECT_EQ(last_power_write(r.trace), "0x00000000");
    }
}

// A pull that begins in the watcher's last reads before the work ends by itself (its
// connector goes off at 17.66 s) is not yet seen by the watcher: the board is still said to
// be removed, not passed, and no verdict screen or LED stands for it. As at any pull, no chip
// passes on it, though their tests had ended: the board test does the same.
TEST(Station, APullJustBeforeTheWorksEndIsARemoval) {
    for (const char* at : {"17.56", "17.62", "17.65"}) {
        SCOPED_TRACE(at);
        const StationRun r = run_station(
            {"--insert=J2@1", std::string("--remove=J2@") + at, "--signal=TERM@30"},
            {"--seconds=10"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 1u) << r.process.out;
        EXPECT_EQ(r.log[0]["passed"], false);
        EXPECT_EQ(r.log[0]["removed"], true);
        EXPECT_EQ(r.log[0]["why"], "the board was removed");
        for (const json& chip : r.log[0]["chips"]) {
            EXPECT_EQ(chip["verdict"], "not run") << chip;
        }
        EXPECT_NE(r.process.out.find("the board on J2 is no longer seen"), std::string::npos)
            << r.process.out;
        EXPECT_EQ(first_frame_at(r.report, 0, "PASS"), 0u);
        EXPECT_EQ(r.report["leds"]["green"], "0");
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
    }
}

// A board that leaves, even for a moment, is done with: its verdict and LEDs end at once, and
// the board that is in next, the same one re-seated or another swapped in, is a new board,
// tested again. Its chips are not blamed for the moment it was out.
TEST(Station, ABoardSwappedOrReSeatedIsANewBoardTestedAgain) {
    const struct {
        const char* label;
        std::vector<std::string> sim_options;
        double left_at;
        bool first_removed;  // left during its work
    } cases[] = {
        {"swapped within half a second after its verdict",
         {"--insert=J2@1", "--remove=J2@20", "--insert=J2@20.5"},
         20,
         false},
        {"re-seated during its test", {"--insert=J2@1", "--remove=J2@8", "--insert=J2@8.2"}, 8,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> sim = c.sim_options;
        sim.push_back("--signal=TERM@50");
        // Re-seated before the station has let it go, the board shows no FAIL screen (it
        // would stand for the board now in), which the judge does not allow yet: unjudged.
        const StationRun r = run_station(sim, {"--seconds=3"}, "", !c.first_removed);
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 2u) << r.process.out;
        EXPECT_EQ(r.log[0]["removed"], c.first_removed);
        EXPECT_EQ(r.log[0]["passed"], !c.first_removed);
        for (const json& chip : r.log[0]["chips"]) {
            EXPECT_NE(chip["verdict"], "failed") << chip;
        }
        EXPECT_EQ(r.log[1]["board"], 2);
        EXPECT_EQ(r.log[1]["passed"], true);
        // The first board's screen is gone within a poll of its leaving, before any board is
        // back in, and nothing shows a verdict until the new board's.
        const auto left_us = static_cast<uint64_t>(c.left_at * 1e6);
        const uint64_t idle_us = first_frame_at(r.report, left_us, "Q7 bench station");
        EXPECT_GE(idle_us, left_us);
        EXPECT_LT(idle_us, left_us + (c.first_removed ? 3'000'000 : 200'000));
        const uint64_t next_us = first_frame_at(r.report, idle_us + 1, "PASS");
        EXPECT_GT(next_us, idle_us + 1'000'000) << "the new board is tested before its verdict";
        bool green_between = false;
        for (const json& led : r.report["led_timeline"]) {
            const uint64_t us = led["us"];
            green_between = green_between || (us > idle_us && us < next_us && led["green"] == "1");
        }
        EXPECT_FALSE(green_between);
        std::string red, green;
        expect_one_led_at_a_time(r.report, &red, &green);
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
    }
}

// A board going into a connector earlier in the order J2, J3, J4 hides the word of the board
// under work: that board cannot be watched any more, so its work ends with every connector
// off, unfinished but not removed; the board that hid it is tested next, and the hidden one,
// still in when its word shows again, is not taken for a new board until it has left.
TEST(Station, ABoardHiddenByOneGoingInEarlierInTheOrderIsNotSaidRemoved) {
    {
        SCOPED_TRACE("a board in J2 for half a second; J3 re-seated later is a new board");
        const StationRun r = run_station({"--insert=J3@1", "--insert=J2@8", "--remove=J2@8.5",
                                          "--remove=J3@20", "--insert=J3@21", "--signal=TERM@40"},
                                         {"--seconds=3"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 2u) << r.process.out;
        EXPECT_EQ(r.log[0]["removed"], false);
        EXPECT_EQ(r.log[0]["why"], "another board went in");
        EXPECT_EQ(r.log[1]["connector"], "J3");
        EXPECT_EQ(r.log[1]["passed"], true);
        EXPECT_GT(r.log[1]["started"].get<std::string>(), "2026-01-01T00:00:21Z");
    }
    {
        SCOPED_TRACE("a board in J2 after J3's verdict: J3 is not tested again once J2 left");
        const StationRun r = run_station(
            {"--insert=J3@1", "--insert=J2@15", "--remove=J2@35", "--signal=TERM@50"},
            {"--seconds=3"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 2u) << r.process.out;
        EXPECT_EQ(r.log[0]["connector"], "J3");
        EXPECT_EQ(r.log[0]["passed"], true);
        EXPECT_EQ(r.log[1]["connector"], "J2");
    }
    const StationRun r =
        run_station({"--insert=J3@1", "--insert=J2@8", "--remove=J2@30", "--signal=TERM@60"},
                    {"--seconds=3"});
    EXPECT_EQ(r.process.status, 143) << r.process.err;
    ASSERT_EQ(r.log.size(), 2u) << r.process.out;
    EXPECT_EQ(r.log[0]["connector"], "J3");
    EXPECT_EQ(r.log[0]["passed"], false);
    EXPECT_EQ(r.log[0]["removed"], false);
    EXPECT_EQ(r.log[0]["why"], "another board went in");
    for (const json& chip : r.log[0]["chips"]) {
        EXPECT_EQ(chip["verdict"], "not run") << chip;
    }
    EXPECT_EQ(r.log[1]["connector"], "J2");
    EXPECT_EQ(r.log[1]["passed"], true);
    // No verdict shows while J2 is in: it would stand for J2.
    EXPECT_FALSE(has_frame(frames(r.report), "FAIL J3"));
    EXPECT_EQ(r.report["unsafe_power_ups"], 0);
    for (const json& up : r.report["power_ups"]) {
        EXPECT_EQ(up["board_in"], true) << up;
    }
}

// Presence is checked right before every power-up: a key press just after the board left,
// or a pull that begins just before the power-up, powers nothing and logs no board that is
// not there.
TEST(Station, NothingIsPoweredForABoardThatIsLeaving) {
    const struct {
        const char* label;
        std::vector<std::string> sim_options;
        std::vector<std::string> args;
        size_t lines;
        size_t power_ups;
    } cases[] = {
        {"a press just after the board left",
         {"--insert=J2@1", "--remove=J2@3", "--key=3.1"},
         {"--key"},
         0,
         0},
        {"a press for a retest just after the board left",
         {"--insert=J2@1", "--key=3", "--remove=J2@15", "--key=15.05"},
         {"--key"},
         1,
         1},
        // The station takes the board at 2.22 s and powers it about 0.2 s later.
        {"a pull just before the power-up", {"--insert=J2@1", "--remove=J2@2.3"}, {}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> sim = c.sim_options;
        sim.push_back("--signal=TERM@30");
        std::vector<std::string> args = c.args;
        args.push_back("--seconds=2");
        const StationRun r = run_station(sim, args);
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        EXPECT_EQ(r.log.size(), c.lines) << r.process.out;
        EXPECT_EQ(r.report["unsafe_power_ups"], 0);
        EXPECT_EQ(r.report["power_ups"].size(), c.power_ups) << r.report["power_ups"];
        if (c.lines == 1 && c.power_ups == 0) {
            EXPECT_EQ(r.log[0]["removed"], true);
            EXPECT_EQ(r.log[0]["chips"][0]["test"], nullptr);
        }
    }
}

// With --key: a retest's verdict replaces the last one, LEDs and all (one LED at a time), and
// a key still held as a verdict shows is no new press.
TEST(Station, ARetestsVerdictReplacesTheLastAndAHeldKeyIsNoPress) {
    {
        SCOPED_TRACE("a failed test, then a pass: UART1 ASIC1 answers only its fortieth init");
        const StationRun r = run_station({"--insert=J2@1", "--key=3", "--key=45",
                                          "--fault=init-after:1:1:40", "--signal=TERM@100"},
                                         {"--key", "--seconds=3"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 2u);
        EXPECT_EQ(r.log[0]["passed"], false);
        EXPECT_EQ(r.log[1]["passed"], true);
        std::string red, green;
        expect_one_led_at_a_time(r.report, &red, &green);
        EXPECT_EQ(green, "1");
        EXPECT_EQ(red, "0");
    }
    {
        SCOPED_TRACE("a pass, then a retest cut short: the board pulled out during it");
        const StationRun r =
            run_station({"--insert=J2@1", "--key=3", "--key=20", "--remove=J2@26",
                         "--signal=TERM@100"},
                        {"--key", "--seconds=3"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 2u);
        EXPECT_EQ(r.log[0]["passed"], true);
        EXPECT_EQ(r.log[1]["passed"], false);
        EXPECT_EQ(r.log[1]["removed"], true);
        // The pass's green goes off as the retest begins; a board that left shows no verdict.
        std::string red, green;
        expect_one_led_at_a_time(r.report, &red, &green);
        EXPECT_EQ(red, "0");
        EXPECT_EQ(green, "0");
    }
    {
        SCOPED_TRACE("a key held from before the verdict (it shows at 11.45 s) to after it");
        const StationRun r = run_station({"--insert=J2@1", "--key=3", "--key=11.35", "--signal=TERM@40"},
                                         {"--key", "--seconds=2"});
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        EXPECT_EQ(r.log.size(), 1u) << r.process.out;
        EXPECT_TRUE(has_frame(frames(r.report), "PASS J2         |4 chips passed  |                |remove the board"));
    }
}

// Whom a failed board blames: the first failing chip in the board's order on the LCD, each
// failing chip by name in the log, and a chip whose flash failed never passes on its test.
TEST(Station, AFailedBoardNamesItsFirstFailingChip) {
    const struct {
        const char* label;
        std::vector<std::string> sim_options;
        std::vector<std::string> args;
        std::string frame;
        std::vector<int> failed;  // places of the chips that fail
        const char* others;       // the others' verdict
    } cases[] = {
        {"two chips ignore the nonce difficulty",
         {"--insert=J3@1", "--fault=ignore:10:1:1", "--fault=ignore:2:0:1"},
         {},
         "FAIL J3 2 chips |UART2 ASIC0     |diff not acked",
         {0, 3},
         "not run"},
        // It answers the 31st init, within the step's last wait: acknowledged.
        {"a chip answers the last init in time", {"--insert=J3@1", "--fault=init-after:2:1:31"},
         {}, "PASS J3", {}, "passed"},
        {"a chip answers only after the init step closed",
         {"--insert=J3@1", "--fault=init-after:2:1:32"},
         {},
         "FAIL J3         |UART2 ASIC1     |init not acked",
         {1},
         "not run"},
        // Its flash's init times out; by then it answers init, and passes the test.
        {"a chip whose flash failed",
         {"--insert=J3@1", "--fault=init-after:2:1:10"},
         {"--upgrade", "--wait=5"},
         "FAIL J3         |UART2 ASIC1     |",
         {1},
         "passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> sim = c.sim_options;
        sim.push_back("--signal=TERM@150");
        std::vector<std::string> args = c.args;
        args.push_back("--seconds=3");
        const StationRun r = run_station(sim, args);
        EXPECT_EQ(r.process.status, 143) << r.process.err;
        ASSERT_EQ(r.log.size(), 1u) << r.process.out;
        EXPECT_EQ(r.log[0]["passed"], c.failed.empty());
        for (int place = 0; place < 4; ++place) {
            const json& chip = r.log[0]["chips"][static_cast<size_t>(place)];
            SCOPED_TRACE(chip.dump());
            const bool fails =
                std::find(c.failed.begin(), c.failed.end(), place) != c.failed.end();
            EXPECT_EQ(chip["verdict"], fails ? "failed" : c.others);
            EXPECT_EQ(chip["passed"], !fails && std::string(c.others) == "passed");
        }
        EXPECT_TRUE(has_frame(frames(r.report), c.frame)) << c.frame;
    }
}

}  // namespace
