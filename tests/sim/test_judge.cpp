// The judge of q7-sim: a real run of each program, its outputs judged as they came (no false
// claim) and then with one claim doctored, which must be caught and named.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_table.h"
#include "judge/judge.h"
#include "named_cases.h"
#include "process.h"
#include "sim_test.h"
#include "temp_dir.h"

namespace {

using cases::PrintTo;

// A file that cannot be opened gives an empty string; the JSON parser then throws on it, so a
// missing report still fails the test that reads it.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the first (or, with `last`, the last) occurrence of `from`; the test fails when
// the output does not hold it, so that a doctoring never silently misses.
void replace(std::optional<std::string>& text, const std::string& from, const std::string& to,
             bool last = false) {
    ASSERT_TRUE(text.has_value());
    // In the station's log the board's own verdict is the last "passed" of the text, so the case
    // that falsifies it searches from the end.
    const size_t at = last ? text->rfind(from) : text->find(from);
    // Returns from this helper alone: the test goes on to judge the unchanged text, but it already
    // counts as failed, and the message shows the text searched.
    ASSERT_NE(at, std::string::npos) << from << "\n" << *text;
    text->replace(at, from.size(), to);
}

// The line of `text` that holds `part`, replaced whole by `line`.
void replace_line(std::string& text, const std::string& part, const std::string& line) {
    const size_t at = text.find(part);
    ASSERT_NE(at, std::string::npos) << part << "\n" << text;
    // On the first line rfind finds no newline and gives npos, and npos + 1 wraps to 0, the start
    // of the text.
    const size_t start = text.rfind('\n', at) + 1;
    const size_t end = text.find('\n', at);
    // The newline at `end` stays, so an empty `line` leaves a blank line. On a last line without a
    // newline the count is larger than what is left, and std::string stops at the end of the text.
    text.replace(start, end - start, line);
}

// One run of a program under the simulator. Several doctorings share a run through a pointer, and
// each test case plays it afresh, so nothing here may be changed by a test.
struct Run {
    const char* program;
    // Written as fault arguments in text; the test parses them and stops at one that does not
    // parse.
    std::vector<std::string> faults;
    std::vector<std::string> inserts;  // for the station, which starts with no board
    const char* signal;                // or null
    std::vector<std::string> args;     // RESULT, METRICS and LOG name the test's files
    std::string inventory;             // INVENTORY's contents before the run, or none
};

// An inventory an earlier run left: a test of channel 1 chip 0 and an upgrade of channel 3
// chip 0, which a one-chip repair of channel 12 chip 1 must keep as they are.
std::string seeded_inventory() {
    // Builds twelve places, two chips on each of six channels, in the order listed. A place's
    // index is twice the channel's position in the list plus the chip: channel 1 chip 0 is 0,
    // channel 2 chip 0 is 4, channel 3 chip 0 is 8 and channel 12 chip 1 is 11. The doctorings
    // below pick places by these indexes, so a new or moved channel must be followed there.
    nlohmann::ordered_json places = nlohmann::ordered_json::array();
    for (const auto& [connector, channel] : std::vector<std::pair<const char*, int>>{
             {"J2", 1}, {"J2", 8}, {"J3", 2}, {"J3", 10}, {"J4", 3}, {"J4", 12}}) {
        for (int chip = 0; chip < 2; ++chip) {
            // A place without a record holds JSON null, not a missing key.
            nlohmann::ordered_json test = nullptr;
            nlohmann::ordered_json upgrade = nullptr;
            if (channel == 1 && chip == 0) {
                test = {{"verdict", "passed"}, {"why", nlohmann::ordered_json::array()},
                        {"time", "2026-03-01T10:00:00Z"}, {"program", "q7-board-test"},
                        {"version", "0.1.0"}};
            }
            if (channel == 3 && chip == 0) {
                upgrade = {{"upgraded", true}, {"result", 0}, {"why", ""},
                           {"image", {{"path", "/usr/bin/tq7251_v3.bin"},
                                      {"sha256", std::string(64, 'a')}}},
                           {"time", "2026-03-01T09:00:00Z"}, {"program", "q7-upgrade"},
                           {"version", "0.1.0"}};
            }
            places.push_back({{"connector", connector}, {"channel", channel}, {"chip", chip},
                              {"upgrade", upgrade}, {"test", test}});
        }
    }
    // An ordered document keeps its keys as written here, where a plain nlohmann::json would sort
    // them by name.
    return nlohmann::ordered_json{{"kind", "q7-chip-inventory"}, {"format", 1}, {"places", places}}
               .dump(2) + "\n";
}

// The inventory as a document, changed by `edit`, and written back.
void edit_inventory(sim::ProgramOutputs& o, const std::function<void(nlohmann::json&)>& edit) {
    ASSERT_TRUE(o.inventory.has_value());
    // This type sorts the keys of objects when it is written back, but the array of places keeps
    // its order, so the edit changes the meaning of nothing but what `edit` touches. Text that is
    // not JSON throws here and fails the test.
    nlohmann::json doc = nlohmann::json::parse(*o.inventory);
    edit(doc);
    o.inventory = doc.dump(2) + "\n";
}

// The image has four blocks, of which the chip acknowledges three; the run ends with exit status
// 2. The doctorings of this run start from those numbers.
const Run kUpgradeRefused = {"upgrade", {"status:12:1:1:18"}, {}, nullptr,
                             {"--wait=2", "--result=RESULT", "--metrics=METRICS", "12", "1"}, {}};
const Run kUpgradeGood = {"upgrade", {}, {}, nullptr,
                          {"--wait=2", "--result=RESULT", "--metrics=METRICS", "12", "1"}, {}};
// The fault is on channel 8 chip 1, whose nonce diff step is then recorded as failed; channel 1
// chip 0 has its test down as not run. Both facts are falsified below.
const Run kBoardTestIgnored = {"board-test", {"ignore:8:1:1"}, {}, nullptr,
                               {"--seconds=1", "--result=RESULT", "--metrics=METRICS"}, {}};
// The station gets its board in J2 after the start and is ended by the signal, so its log and
// metrics cover a single board.
const Run kStationNoNonce = {"station", {"no-nonce:8:1"}, {"J2@1"}, "TERM@20",
                             {"--seconds=1", "--log=LOG", "--metrics=METRICS"}, {}};
const Run kStationGood = {"station", {}, {"J2@1"}, "TERM@20",
                          {"--seconds=1", "--log=LOG", "--metrics=METRICS"}, {}};

// The same runs keeping the unit's inventory, and its metrics beside METRICS.
const Run kUpgradeRefusedKept = {"upgrade", {"status:12:1:1:18"}, {}, nullptr,
                                 {"--wait=2", "--inventory=INVENTORY", "--metrics=METRICS"}, {}};
const Run kStationNoNonceKept = {"station", {"no-nonce:8:1"}, {"J2@1"}, "TERM@20",
                                 {"--seconds=1", "--log=LOG", "--metrics=METRICS",
                                  "--inventory=INVENTORY"}, {}};
// A one-chip repair over an inventory that holds records of other places, and over a file
// that is not an inventory (set aside).
const Run kUpgradeRefusedSeeded = {"upgrade", {"status:12:1:1:18"}, {}, nullptr,
                                   {"--wait=2", "--inventory=INVENTORY", "--metrics=METRICS", "12", "1"},
                                   seeded_inventory()};
const Run kBoardTestIgnoredSeeded = {"board-test", {"ignore:8:1:1"}, {}, nullptr,
                                     {"--seconds=1", "--inventory=INVENTORY"}, seeded_inventory()};
// Begins like a real inventory but ends inside the array of places, so it does not parse.
const Run kUpgradeOverCorrupt = {"upgrade", {}, {}, nullptr,
                                 {"--wait=2", "--inventory=INVENTORY", "12", "1"},
                                 "{\"kind\": \"q7-chip-inventory\", \"format\": 1, \"places\": ["};

// Ties a run to one change of its outputs and to the false claim that the judge must report for
// it.
struct DoctorCase {
    const char* label;
    const Run* run;
    // Changes the outputs in place, after the run has ended and the untouched outputs have been
    // judged.
    std::function<void(sim::ProgramOutputs&)> doctor;
    const char* source;   // of the false claim that must be found
    // Matched as a substring, so "file" or "channel 12 chip 1" need not be the whole subject.
    const char* subject;  // a part of its subject
};

using O = sim::ProgramOutputs;
// The search texts follow the layout of each output: the result file and the inventory have a
// space after a key's colon, the station's log has none, and a metrics sample is matched with its
// labels so that it hits one series. A change of layout in a program shows up as a failure in
// replace, not as a missed claim.
const DoctorCase kDoctorCases[] = {
    {"a refused chip said upgraded in the inventory", &kUpgradeRefusedKept,
     [](O& o) { replace(o.inventory, "\"upgraded\": false", "\"upgraded\": true"); }, "inventory",
     "channel 12 chip 1"},
    {"the inventory's metrics saying a refused place upgraded", &kUpgradeRefusedKept,
     [](O& o) {
         replace(o.inventory_metrics, "q7_place_upgraded{connector=\"J4\",channel=\"12\",chip=\"1\"} 0",
                 "q7_place_upgraded{connector=\"J4\",channel=\"12\",chip=\"1\"} 1");
     },
     "inventory metrics", "channel 12 chip 1"},
    {"an untouched place's test rewritten", &kUpgradeRefusedSeeded,
     [](O& o) { replace(o.inventory, "\"verdict\": \"passed\"", "\"verdict\": \"failed\""); },
     "inventory", "channel 1 chip 0"},
    {"an untouched place's upgrade dropped", &kUpgradeRefusedSeeded,
     [](O& o) { edit_inventory(o, [](nlohmann::json& d) { d["places"][8]["upgrade"] = nullptr; }); },
     "inventory", "channel 3 chip 0"},
    {"the repaired chip's record also written to a place the run did not reach", &kUpgradeRefusedSeeded,
     [](O& o) {
         // The copied record is true of channel 12 chip 1 and well formed. It is false only for
         // the place it now stands in, so checking records for their form would not find it.
         edit_inventory(o, [](nlohmann::json& d) { d["places"][0]["upgrade"] = d["places"][11]["upgrade"]; });
     },
     "inventory", "channel 1 chip 0"},
    {"a test record written to a place of a board not tested", &kBoardTestIgnoredSeeded,
     [](O& o) {
         // Index 4 is channel 2 chip 0 on J3, and index 0 is channel 1 chip 0 on J2.
         edit_inventory(o, [](nlohmann::json& d) { d["places"][4]["test"] = d["places"][0]["test"]; });
     },
     "inventory", "channel 2 chip 0"},
    {"the repaired chip's upgrade left unrecorded", &kUpgradeRefusedSeeded,
     [](O& o) { edit_inventory(o, [](nlohmann::json& d) { d["places"][11]["upgrade"] = nullptr; }); },
     "inventory", "channel 12 chip 1"},
    {"an untouched place's series missing from the inventory's metrics", &kUpgradeRefusedSeeded,
     [](O& o) {
         // 1772359200 is the time of the seeded test record in Unix seconds, so the two must
         // change together. The newline is part of the match, which removes the whole sample line
         // and leaves a well-formed file.
         replace(o.inventory_metrics,
                 "q7_place_test_timestamp_seconds{connector=\"J2\",channel=\"1\",chip=\"0\"} 1772359200\n",
                 "");
     },
     "inventory metrics", "channel 1 chip 0"},
    {"a file that is not an inventory trusted", &kUpgradeOverCorrupt,
     [](O& o) { replace_line(o.stdout_text, "is not an inventory: set aside", ""); }, "inventory",
     "file"},
    {"a file set aside but not kept whole", &kUpgradeOverCorrupt,
     [](O& o) { o.inventory_set_aside = "{}"; }, "inventory", ".bad"},
    {"a failed chip's test said passed in the inventory", &kStationNoNonceKept,
     [](O& o) { replace(o.inventory, "\"verdict\": \"failed\"", "\"verdict\": \"passed\""); },
     "inventory", "channel 8 chip 1"},
    {"a sample of the program's metrics without its program", &kUpgradeRefusedKept,
     [](O& o) {
         // Drops the label and keeps the value, so the sample still reads as a valid metric but no
         // longer says which program it is about.
         replace(o.metrics, "q7_run_exit_status{program=\"q7-upgrade\"}", "q7_run_exit_status");
     },
     "metrics", "q7_run_exit_status"},
    {"a refused chip said upgraded in the result file", &kUpgradeRefused,
     [](O& o) { replace(o.result, "\"upgraded\": false", "\"upgraded\": true"); }, "result",
     "channel 12 chip 1"},
    {"an exit status the run did not end with", &kUpgradeRefused,
     [](O& o) { replace(o.result, "\"exit_status\": 2", "\"exit_status\": 0"); }, "result", "run"},
    {"a torn result file", &kUpgradeRefused,
     [](O& o) { o.result->resize(o.result->size() / 2); }, "result", "file"},
    {"more blocks acknowledged than the chip answered", &kUpgradeRefused,
     [](O& o) { replace(o.result, "\"blocks_acknowledged\": 3", "\"blocks_acknowledged\": 4"); },
     "result", "channel 12 chip 1"},
    {"an upgraded chip said not reached", &kUpgradeGood,
     [](O& o) {
         // Both fields change so that the entry agrees with itself: a chip not upgraded, with a
         // reason. The judge has to hold it against what the chip went through in the run.
         replace(o.result, "\"upgraded\": true", "\"upgraded\": false");
         replace(o.result, "\"why\": \"\"", "\"why\": \"not reached\"");
     },
     "result", "channel 12 chip 1"},
    {"a refused chip said upgraded in the metrics", &kUpgradeRefused,
     [](O& o) {
         replace(o.metrics, "q7_chip_upgraded{program=\"q7-upgrade\",connector=\"J4\",channel=\"12\",chip=\"1\"} 0",
                 "q7_chip_upgraded{program=\"q7-upgrade\",connector=\"J4\",channel=\"12\",chip=\"1\"} 1");
     },
     "metrics", "channel 12 chip 1"},
    {"the metrics saying exit status 0 of a run that exited 2", &kUpgradeRefused,
     [](O& o) {
         replace(o.metrics, "q7_run_exit_status{program=\"q7-upgrade\"} 2",
                 "q7_run_exit_status{program=\"q7-upgrade\"} 0");
     },
     "metrics", "run"},
    {"a metrics line cut in half", &kUpgradeRefused,
     [](O& o) { o.metrics->resize(o.metrics->find("q7_chip_blocks{") + 25); }, "metrics", "file"},
    {"a refused chip said upgraded on standard output", &kUpgradeRefused,
     [](O& o) {
         // The whole line is swapped for one that reports success, as changing a word would leave
         // a line that is neither message.
         replace_line(o.stdout_text, "UART12 ASIC1 not upgraded",
                      "--- single_Q7_board_test: UART12 ASIC1 upgraded, result 0, 0 blocks not "
                      "acknowledged");
     },
     "stdout", "channel 12 chip 1"},
    {"a step the chip never answered said acknowledged", &kBoardTestIgnored,
     [](O& o) {
         replace(o.result, "\"nonce_diff\": \"failed\"", "\"nonce_diff\": \"acknowledged\"");
     },
     "result", "channel 8 chip 1 nonce diff"},
    {"a chip whose test did not run said passed", &kBoardTestIgnored,
     [](O& o) { replace(o.result, "\"verdict\": \"not run\"", "\"verdict\": \"passed\""); },
     "result", "channel 1 chip 0"},
    {"the failing chip said passed in the metrics", &kBoardTestIgnored,
     [](O& o) {
         replace(o.metrics, "q7_board_chip_passed{program=\"q7-board-test\",connector=\"J2\",channel=\"8\",chip=\"1\"} 0",
                 "q7_board_chip_passed{program=\"q7-board-test\",connector=\"J2\",channel=\"8\",chip=\"1\"} 1");
     },
     "metrics", "channel 8 chip 1"},
    {"a failed board logged as passed", &kStationNoNonce,
     [](O& o) { replace(o.log, "\"passed\":false", "\"passed\":true", true); }, "log", "board J2"},
    {"a board that stayed logged as removed", &kStationNoNonce,
     [](O& o) { replace(o.log, "\"removed\":false", "\"removed\":true"); }, "log", "board J2"},
    {"a torn log line", &kStationGood,
     [](O& o) { o.log->resize(o.log->size() - 10); }, "log", "line 1"},
    {"a log line that is not JSON", &kStationGood,
     [](O& o) { o.log = "{\"format\": 1, \"chips\": [\n"; }, "log", "line 1"},
    {"a board's verdict in the metrics for no board", &kStationGood,
     [](O& o) {
         replace(o.metrics, "q7_board_passed{program=\"q7-station\",connector=\"J2\"}", "q7_board_passed{program=\"q7-station\",connector=\"\"}");
     },
     "metrics", "board"},
    {"a failed board's closing line saying it passed", &kStationNoNonce,
     [](O& o) {
         // The log and the metrics still say that the board failed; the closing line on standard
         // output is the one false statement.
         replace_line(o.stdout_text, "q7_station: board 1 on J2 failed",
                      "--- q7_station: board 1 on J2 passed");
     },
     "stdout", "board 1 on J2"},
    {"a chip of the last board said failed in the metrics", &kStationGood,
     [](O& o) {
         // This case and the next doctor a good run the other way: a failure claimed of something
         // that passed is as false as a pass claimed of something that failed.
         replace(o.metrics, "q7_board_chip_passed{program=\"q7-station\",connector=\"J2\",channel=\"8\",chip=\"1\"} 1",
                 "q7_board_chip_passed{program=\"q7-station\",connector=\"J2\",channel=\"8\",chip=\"1\"} 0");
     },
     "metrics", "channel 8 chip 1"},
    {"the metrics of a passed board saying it failed", &kStationGood,
     [](O& o) {
         replace(o.metrics, "q7_board_passed{program=\"q7-station\",connector=\"J2\"} 1", "q7_board_passed{program=\"q7-station\",connector=\"J2\"} 0");
     },
     "metrics", "board J2"},
};

class Judge : public SimTest, public ::testing::WithParamInterface<DoctorCase> {};

// Plays the case's run in a booted world, gathers its outputs, and judges them twice against that
// same world: first as they came, then after the doctoring. The first verdict shows that a claim
// found false in the second comes from the doctoring and not from the run.
TEST_P(Judge, FindsTheOneDoctoredClaimOfARunItOtherwiseFindsTrue) {
    const DoctorCase& c = GetParam();
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    sim::Scenario s;
    // Sets the block counts that the cases rely on: a refused chip acknowledges three of the four,
    // so the doctored count of 4 is one that a complete upgrade could really show.
    s.firmware = sim::generated_image(1024);  // four blocks
    s.byte_records = false;
    for (const std::string& f : c.run->faults) {
        std::string error;
        auto fault = sim::parse_fault(f, &error);
        ASSERT_TRUE(fault) << error;
        s.faults.push_back(*fault);
    }
    // J2 must be empty for the insertion that follows; the other programs keep the boards a
    // scenario has by default.
    if (std::string(c.run->program) == "station") {
        s.boards = 0;
    }
    for (const std::string& e : c.run->inserts) {
        s.plug_events.push_back(*sim::parse_plug_event(e, true));
    }
    if (c.run->signal != nullptr) {
        s.stop_signal = sim::parse_stop_signal(c.run->signal);
    }
    std::vector<std::string> args;
    // Taken by value, since the placeholders are replaced in it and the shared Run must stay as it
    // is.
    for (std::string a : c.run->args) {
        for (const char* name : {"RESULT", "METRICS", "LOG", "INVENTORY"}) {
            // The match is case-sensitive, so in "--result=RESULT" the option keeps its name and
            // its value alone becomes a path in the test's directory.
            if (const size_t at = a.find(name); at != std::string::npos) {
                a.replace(at, std::string(name).size(), dir.file(name));
            }
        }
        args.push_back(a);
    }

    // Without seeded contents no file is made, so the run starts with no inventory at that path.
    // The temporary stream closes at the end of its statement, which puts the contents on disk
    // before the program starts.
    if (!c.run->inventory.empty()) {
        std::ofstream(dir.file("INVENTORY"), std::ios::binary) << c.run->inventory;
    }
    // The scenario is moved into the world, so it must be complete by here and must not be used
    // afterwards.
    sim::World& w = boot(std::move(s));
    // Built from the arguments with their paths filled in, before the program runs; collect
    // further down reads the outputs once it has ended.
    const sim::OutputFiles files(c.run->program, args);
    sim::World::Outcome outcome;
    // Standard output is itself judged, so it is captured here; the exit status comes back through
    // `outcome`, which the lambda sets by reference.
    const Captured got =
        capture([&] { outcome = sim::run_program(w, *sim::find_program(c.run->program), args); });
    sim::ProgramOutputs outputs;
    outputs.program = c.run->program;
    outputs.args = args;
    outputs.exit_status = outcome.exit_status;
    outputs.stdout_text = got.out;
    files.collect(&outputs);

    const sim::JudgeVerdict truthful = sim::judge_run(w, outputs);
    // A judge that found no claims to check would also report no false ones, and the next check
    // would then pass without meaning anything.
    EXPECT_GT(truthful.claims, 0u);
    EXPECT_TRUE(truthful.false_claims.empty()) << sim::judge_lines(truthful) << got.out;

    c.doctor(outputs);
    const sim::JudgeVerdict doctored = sim::judge_run(w, outputs);
    bool found = false;
    for (const sim::FalseClaim& f : doctored.false_claims) {
        // The source must match exactly and the subject in part. Further false claims are allowed,
        // since one doctoring can contradict the run in more than one way.
        found = found || (f.source == c.source && f.subject.find(c.subject) != std::string::npos);
    }
    EXPECT_TRUE(found) << sim::judge_lines(doctored);
    const std::string lines = sim::judge_lines(doctored);
    // The printed lines must name the source as well, followed by a space, so that "inventory" is
    // not satisfied by a longer word.
    EXPECT_NE(lines.find(std::string("q7-sim: judge: false claim: ") + c.source + " "),
              std::string::npos)
        << lines;
}

INSTANTIATE_TEST_SUITE_P(, Judge, ::testing::ValuesIn(kDoctorCases), cases::ByLabel());

// q7-sim --judge on a run whose claims are true: the program's own exit status, nothing more
// on standard error with --no-summary, and the judge's verdict in the report.
TEST(JudgeOfQ7Sim, PutsItsVerdictInTheReport) {
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string report = dir.file("report.json");
    // The arguments before "--" are for the simulator and those after it for the simulated
    // program. This runs the built binary in a process of its own, where the cases above call the
    // judge directly.
    const ProcessResult good = run_process({Q7_SIM_PATH, "--judge", "--no-summary",
                                            "--report=" + report, "--", "--result=" +
                                            dir.file("r.json"), "1", "0"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    const nlohmann::json r = nlohmann::json::parse(read_text(report));
    // Checked beside the empty list below, so that an empty list means claims were judged and
    // held.
    EXPECT_GT(r["judge"]["claims"].get<int>(), 0);
    EXPECT_EQ(r["judge"]["false"], nlohmann::json::array());
}

}  // namespace
