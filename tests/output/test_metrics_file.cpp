// The metrics file: the exposition text read from result documents of both programs, its
// escaping, what it leaves out, and its atomic write.
#include "output/metrics_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "process.h"
#include "sim_test.h"
#include "temp_dir.h"

namespace {

using cases::PrintTo;
using nlohmann::ordered_json;

// getline drops the line feed and yields no empty last line after a final one, so "a\nb\n" and
// "a\nb" both give two lines. A text without its closing line feed can't be told apart here;
// samples_of checks that on the raw text. An empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Cuts at the first brace or space, so it serves a sample with labels, a sample without labels and
// the rest of a HELP line alike. If neither character is there, find_first_of returns npos and
// substr keeps the whole string.
std::string name_of(const std::string& sample) {
    return sample.substr(0, sample.find_first_of("{ "));
}

// The sample lines, in order; and the text checked for the shape the format asks: lines ended
// by a line feed, each family once, its HELP and TYPE gauge lines before its samples, which
// stand together.
std::vector<std::string> samples_of(const std::string& text) {
    // empty() has to be tested first, since back() on an empty string is undefined. An empty text
    // is allowed: it is what a document without any usable value gives.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::vector<std::string> samples;
    std::set<std::string> families;
    // help_of is the family announced by the last HELP line, current the one whose TYPE line has
    // been seen too. Samples are held against current, so a sample standing between HELP and TYPE
    // fails.
    std::string help_of;
    std::string current;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("# HELP ")) {
            // 7 is the length of "# HELP ", so name_of gets the family name followed by its help
            // text.
            help_of = name_of(line.substr(7));
            // insert reports false for a name already in the set. Together with the check of each
            // sample against current this proves that a family's samples stand together: going
            // back to an earlier family would need a second HELP line for it.
            EXPECT_TRUE(families.insert(help_of).second) << "family twice: " << line;
            // 8 counts the 7 characters of the prefix and the space after the name, so at least
            // one character of help must follow. "# HELP abc x" has 12 characters, more than 8 +
            // 3.
            EXPECT_GT(line.size(), 8 + help_of.size()) << "no help text: " << line;
        } else if (line.starts_with("# TYPE ")) {
            // Comparing the whole line checks three things at once: that the TYPE line follows its
            // own HELP line, that it names the same family, and that the type is gauge.
            EXPECT_EQ(line, "# TYPE " + help_of + " gauge");
            current = help_of;
        } else {
            // Whatever is neither HELP nor TYPE lands here, so a stray comment or blank line also
            // ends up in the returned list and breaks the comparison with the expected samples.
            EXPECT_EQ(name_of(line), current) << "sample outside its family: " << line;
            samples.push_back(line);
        }
    }
    return samples;
}

// Goes through the finished text rather than the document's values, so every test that compares
// samples this way checks the shape of the text as well.
std::vector<std::string> samples_of(const ordered_json& document) {
    return samples_of(Q7_metrics_text(document));
}

// An upgrade stopped by SIGTERM in its third chip: one upgraded, one failed, one stopped
// during its upgrade, two not reached (one of them on a channel without a connector).
ordered_json stopped_upgrade() {
    // The numbers agree with each other: upgraded 1 and not_upgraded 4 make the five chips listed,
    // and ended lies 65 seconds after started. A null result marks a chip without a final answer,
    // while its block counts and seconds are still numbers, 0 if it was not reached.
    ordered_json j = ordered_json::parse(R"({
      "format": 1, "program": "q7-upgrade", "version": "0.1.0", "command_line": ["q7-upgrade"],
      "started": "2026-01-01T00:00:00Z", "ended": "2026-01-01T00:01:05Z", "host": "q7-sim",
      "exit_status": 143, "exit_meaning": "stopped by SIGTERM", "interrupted": true,
      "mode": "all chips", "parallel": false, "wait_seconds": null, "detected_board": false,
      "board": {"connector": "J2", "channels": [1, 8]},
      "image": {"path": "", "size": 16384,
                "sha256": "2e1e603b56fe858ab2fca7d6852c8f0ea731935d9a3ebfcf82c44c92a9c77226"},
      "chips": [
        {"connector": "J2", "channel": 1, "chip": 0, "result": 0, "result_name": "ok",
         "blocks": 64, "blocks_acknowledged": 64, "blocks_sent": 64, "upgraded": true,
         "why": "", "seconds": 2.196},
        {"connector": "J2", "channel": 8, "chip": 0, "result": -128,
         "result_name": "a full block got no usable answer", "blocks": 64,
         "blocks_acknowledged": 5, "blocks_sent": 6, "upgraded": false,
         "why": "a full block got no usable answer", "seconds": 0.5},
        {"connector": "J3", "channel": 2, "chip": 0, "result": null,
         "result_name": "stopped during its upgrade", "blocks": 64, "blocks_acknowledged": 10,
         "blocks_sent": 11, "upgraded": false, "why": "stopped during its upgrade",
         "seconds": 1.25},
        {"connector": "J3", "channel": 10, "chip": 0, "result": null,
         "result_name": "not reached", "blocks": 0, "blocks_acknowledged": 0, "blocks_sent": 0,
         "upgraded": false, "why": "not reached", "seconds": 0.0},
        {"connector": null, "channel": 9, "chip": 1, "result": null,
         "result_name": "not reached", "blocks": 0, "blocks_acknowledged": 0, "blocks_sent": 0,
         "upgraded": false, "why": "not reached", "seconds": 0.0}
      ],
      "upgraded": 1, "not_upgraded": 4, "why": null
    })");
    // A path with every character a label value escapes, and a byte that is not UTF-8.
    j["image"]["path"] = "/srv/fw \"q7\"\\new\nline\xff.bin";
    // The path could not stand in the parsed text, because the parser refuses a byte that is not
    // UTF-8. Assigning a std::string to a JSON value does not check it, so the bad byte reaches
    // the code under test.
    return j;
}

TEST(MetricsText, OfAnUpgradeGivesEveryChipItsSamplesAndEscapesTheLabels) {
    // Samples are grouped by family, and inside a family the chips keep the document's order:
    // channel 10 comes after channel 2, where sorting as text would turn them round.
    // 2026-01-01T00:00:00Z is 1767225600 in Unix time, so the end is 1767225665. In the path the
    // quote, backslash and line feed are written as two characters each, and the byte 0xFF becomes
    // U+FFFD, which is EF BF BD in UTF-8. A null connector gives an empty label, not a left-out
    // one.
    const std::vector<std::string> expected = {
        R"(q7_build_info{program="q7-upgrade",version="0.1.0"} 1)",
        R"(q7_run_end_timestamp_seconds{program="q7-upgrade"} 1767225665)",
        R"(q7_run_duration_seconds{program="q7-upgrade"} 65)",
        R"(q7_run_exit_status{program="q7-upgrade"} 143)",
        R"(q7_run_interrupted{program="q7-upgrade"} 1)",
        "q7_image_info{program=\"q7-upgrade\",path=\"/srv/fw \\\"q7\\\"\\\\new\\nline\xEF\xBF\xBD.bin\","
        "sha256=\"2e1e603b56fe858ab2fca7d6852c8f0ea731935d9a3ebfcf82c44c92a9c77226\"} 1",
        "q7_image_size_bytes{program=\"q7-upgrade\"} 16384",
        "q7_upgrade_chips_targeted{program=\"q7-upgrade\"} 5",
        "q7_upgrade_chips_upgraded{program=\"q7-upgrade\"} 1",
        R"(q7_chip_upgraded{program="q7-upgrade",connector="J2",channel="1",chip="0"} 1)",
        R"(q7_chip_upgraded{program="q7-upgrade",connector="J2",channel="8",chip="0"} 0)",
        R"(q7_chip_upgraded{program="q7-upgrade",connector="J3",channel="2",chip="0"} 0)",
        R"(q7_chip_upgraded{program="q7-upgrade",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_chip_upgraded{program="q7-upgrade",connector="",channel="9",chip="1"} 0)",
        R"(q7_chip_blocks{program="q7-upgrade",connector="J2",channel="1",chip="0"} 64)",
        R"(q7_chip_blocks{program="q7-upgrade",connector="J2",channel="8",chip="0"} 64)",
        R"(q7_chip_blocks{program="q7-upgrade",connector="J3",channel="2",chip="0"} 64)",
        R"(q7_chip_blocks{program="q7-upgrade",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_chip_blocks{program="q7-upgrade",connector="",channel="9",chip="1"} 0)",
        R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J2",channel="1",chip="0"} 64)",
        R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J2",channel="8",chip="0"} 5)",
        R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J3",channel="2",chip="0"} 10)",
        R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_chip_blocks_acknowledged{program="q7-upgrade",connector="",channel="9",chip="1"} 0)",
        // No result for the chip stopped during its upgrade, nor for those not reached.
        R"(q7_chip_upgrade_result{program="q7-upgrade",connector="J2",channel="1",chip="0"} 0)",
        R"(q7_chip_upgrade_result{program="q7-upgrade",connector="J2",channel="8",chip="0"} -128)",
        R"(q7_chip_upgrade_duration_seconds{program="q7-upgrade",connector="J2",channel="1",chip="0"} 2.196)",
        R"(q7_chip_upgrade_duration_seconds{program="q7-upgrade",connector="J2",channel="8",chip="0"} 0.5)",
        R"(q7_chip_upgrade_duration_seconds{program="q7-upgrade",connector="J3",channel="2",chip="0"} 1.25)",
        R"(q7_chip_upgrade_duration_seconds{program="q7-upgrade",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_chip_upgrade_duration_seconds{program="q7-upgrade",connector="",channel="9",chip="1"} 0)",
    };
    // Comparing vectors checks the order and the absence of further samples, not just the presence
    // of the expected ones.
    EXPECT_EQ(samples_of(stopped_upgrade()), expected);
}

TEST(MetricsText, OfABoardTestGivesTheBoardAndEachChipTheirVerdicts) {
    // The chips state their verdict in different ways: the first two by passed alone, the third by
    // passed together with a verdict, the fourth by verdict "passed" alone, without steps. The
    // seconds value of 3 differs from the 8 seconds between started and ended, so the expected
    // duration shows which of the two is used.
    const ordered_json j = ordered_json::parse(R"({
      "format": 1, "program": "q7-board-test", "version": "0.1.0",
      "command_line": ["q7-board-test", "--seconds=3"],
      "started": "2026-01-01T00:00:00Z", "ended": "2026-01-01T00:00:08Z", "host": "q7-sim",
      "exit_status": 2, "exit_meaning": "the board failed, or there was none to test",
      "interrupted": false, "seconds": 3,
      "board": {"connector": "J3", "channels": [2, 10]},
      "chips": [
        {"connector": "J3", "channel": 2, "chip": 0,
         "steps": {"init": true, "nonce_diff": true, "nonce_interval": true, "seed": true},
         "board_temperature": 45, "chip_temperature": 0, "nonces": 2, "passed": true,
         "why": []},
        {"connector": "J3", "channel": 2, "chip": 1,
         "steps": {"init": true, "nonce_diff": true, "nonce_interval": true, "seed": true},
         "board_temperature": -24, "chip_temperature": null, "nonces": 0, "passed": false,
         "why": ["no chip temperature answered", "no nonce returned"]},
        {"connector": "J3", "channel": 10, "chip": 0,
         "steps": {"init": false, "nonce_diff": false, "nonce_interval": false, "seed": false},
         "board_temperature": null, "chip_temperature": null, "nonces": 0, "passed": false,
         "verdict": "not run", "why": ["init not acknowledged"]},
        {"connector": "J3", "channel": 10, "chip": 1, "verdict": "passed",
         "board_temperature": 46, "chip_temperature": 61, "nonces": 3}
      ],
      "why": null, "passed": false
    })");
    // A null temperature leaves out its sample, while 0 and -24 are kept: four chips give three
    // board temperatures and two chip temperatures. Verdicts and nonces are there for all four,
    // since a nonce count of 0 is a value too.
    const std::vector<std::string> expected = {
        R"(q7_build_info{program="q7-board-test",version="0.1.0"} 1)",
        R"(q7_run_end_timestamp_seconds{program="q7-board-test"} 1767225608)",
        R"(q7_run_duration_seconds{program="q7-board-test"} 8)",
        R"(q7_run_exit_status{program="q7-board-test"} 2)",
        R"(q7_run_interrupted{program="q7-board-test"} 0)",
        R"(q7_board_passed{program="q7-board-test",connector="J3"} 0)",
        R"(q7_board_chip_passed{program="q7-board-test",connector="J3",channel="2",chip="0"} 1)",
        R"(q7_board_chip_passed{program="q7-board-test",connector="J3",channel="2",chip="1"} 0)",
        R"(q7_board_chip_passed{program="q7-board-test",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_board_chip_passed{program="q7-board-test",connector="J3",channel="10",chip="1"} 1)",
        // Raw values, 0 and below included; none for a chip that never answered.
        R"(q7_board_chip_board_temperature_raw{program="q7-board-test",connector="J3",channel="2",chip="0"} 45)",
        R"(q7_board_chip_board_temperature_raw{program="q7-board-test",connector="J3",channel="2",chip="1"} -24)",
        R"(q7_board_chip_board_temperature_raw{program="q7-board-test",connector="J3",channel="10",chip="1"} 46)",
        R"(q7_board_chip_temperature_raw{program="q7-board-test",connector="J3",channel="2",chip="0"} 0)",
        R"(q7_board_chip_temperature_raw{program="q7-board-test",connector="J3",channel="10",chip="1"} 61)",
        R"(q7_board_chip_nonces{program="q7-board-test",connector="J3",channel="2",chip="0"} 2)",
        R"(q7_board_chip_nonces{program="q7-board-test",connector="J3",channel="2",chip="1"} 0)",
        R"(q7_board_chip_nonces{program="q7-board-test",connector="J3",channel="10",chip="0"} 0)",
        R"(q7_board_chip_nonces{program="q7-board-test",connector="J3",channel="10",chip="1"} 3)",
    };
    EXPECT_EQ(samples_of(j), expected);
}

// One document and the samples it must give. An empty list is an expectation as well: nothing in
// that document may reach the text.
struct DocumentCase {
    const char* label;
    const char* document;
    std::vector<std::string> samples;
};

// Each unusable value costs only the samples that depend on it. A numeric version drops the build
// info but keeps the exit status; an end before the start keeps the end time, 1772323200, and
// drops the duration. The two upgrade counts go together: with not_upgraded as the text "0", even
// the valid upgraded 1 gives no sample. A chip is known by channel and chip number alone, so the
// entry on J2 repeats channel 1, chip 0 and is dropped; the first entry wins, with its non-text
// connector shown as empty.
const DocumentCase kDocumentCases[] = {
    {"not an object", R"([{"program": "q7-upgrade"}])", {}},
    {"no program", R"({"exit_status": 0, "interrupted": false})", {}},
    {"an empty program", R"({"program": "", "exit_status": 0})", {}},
    {"a program that is not a text", R"({"program": 7, "exit_status": 0})", {}},
    {"values of the wrong type",
     R"({"program": "q7-upgrade", "started": 0, "ended": "2026-01-01 00:00:10",
         "exit_status": "2", "interrupted": 1,
         "image": {"path": "/usr/bin/tq7251_v3.bin", "size": "16384", "sha256": null},
         "upgraded": 1, "not_upgraded": "0", "chips": {"channel": 1, "chip": 0}})",
     {}},
    {"values out of range",
     R"({"program": "q7-upgrade", "exit_status": 256, "interrupted": false,
         "image": {"path": "/usr/bin/tq7251_v3.bin", "size": -1,
                   "sha256": "2E1E603B56FE858AB2FCA7D6852C8F0EA731935D9A3EBFCF82C44C92A9C77226"},
         "upgraded": -1, "not_upgraded": 0})",
     {R"(q7_run_interrupted{program="q7-upgrade"} 0)"}},
    {"a day that does not exist",
     R"({"program": "q7-upgrade", "started": "2026-02-28T00:00:00Z",
         "ended": "2026-02-29T00:00:00Z"})",
     {}},
    {"a version that is not a short text",
     R"({"program": "q7-upgrade", "version": 1, "exit_status": 0})",
     {R"(q7_run_exit_status{program="q7-upgrade"} 0)"}},
    {"an end before the start",
     R"({"program": "q7-upgrade", "started": "2026-03-01T00:00:10Z",
         "ended": "2026-03-01T00:00:00Z"})",
     {R"(q7_run_end_timestamp_seconds{program="q7-upgrade"} 1772323200)"}},
    // The program decides which families a document gives, whatever other keys it holds.
    {"a program of its own",
     R"({"program": "q7-unknown", "exit_status": 0, "passed": true, "upgraded": 1,
         "not_upgraded": 0, "image": {"path": "/x", "size": 1},
         "chips": [{"channel": 1, "chip": 0, "upgraded": true, "passed": true, "nonces": 1}]})",
     {R"(q7_run_exit_status{program="q7-unknown"} 0)"}},
    {"an upgrade with the keys of a board test",
     R"({"program": "q7-upgrade", "passed": false, "verdict": "failed",
         "chips": [{"channel": 1, "chip": 0, "verdict": "failed", "nonces": 0}]})",
     {}},
    {"a board test without a board",
     R"({"program": "q7-board-test", "board": null, "chips": [], "why": "no hash board detected",
         "passed": false})",
     {R"(q7_board_passed{program="q7-board-test",connector=""} 0)"}},
    {"chips that cannot be placed or are listed twice",
     R"({"program": "q7-upgrade", "chips": [
         "J2", {"channel": "1", "chip": 0, "upgraded": true},
         {"channel": 256, "chip": 0, "upgraded": true}, {"channel": 1, "upgraded": true},
         {"connector": 2, "channel": 1, "chip": 0, "upgraded": true},
         {"connector": "J2", "channel": 1, "chip": 0, "upgraded": false}]})",
     {R"(q7_chip_upgraded{program="q7-upgrade",connector="",channel="1",chip="0"} 1)"}},
};

// Needs no simulated unit, unlike MetricsFile below: the text is made from the document alone,
// without touching a file.
class MetricsOfDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(MetricsOfDocument, TakesOnlyValuesOfTheirTypeAndRange) {
    const DocumentCase& c = GetParam();
    // The last argument turns off exceptions, so malformed JSON comes back as a discarded value
    // that the next line can report with its text.
    const ordered_json j = ordered_json::parse(c.document, nullptr, false);
    // Without this stop, a typing error in a case that expects no samples could go unnoticed,
    // because a discarded value is not an object either.
    ASSERT_FALSE(j.is_discarded()) << c.document;
    EXPECT_EQ(samples_of(j), c.samples);
}

// The empty first argument leaves the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, MetricsOfDocument, ::testing::ValuesIn(kDocumentCases),
                         cases::ByLabel());

TEST(MetricsText, TakesNoMoreChipsThanARunCanHave) {
    // The document has nothing but a program and chips, and each chip has only its upgraded flag.
    // So one chip gives exactly one sample, and the number of samples is the number of chips
    // taken.
    ordered_json j = {{"program", "q7-upgrade"}, {"chips", ordered_json::array()}};
    for (int i = 0; i < 100; ++i) {
        // The channel changes with every entry, so the rule against listing a chip twice removes
        // none of them.
        j["chips"].push_back({{"channel", i}, {"chip", 0}, {"upgraded", true}});
    }
    const std::vector<std::string> samples = samples_of(j);
    // Has to stop the test on a mismatch, since back() on an empty vector is undefined. The last
    // sample being channel 63 then shows that the first 64 entries, 0 to 63, are the ones kept.
    ASSERT_EQ(samples.size(), 64u);
    EXPECT_EQ(samples.back(), R"(q7_chip_upgraded{program="q7-upgrade",connector="",channel="63",chip="0"} 1)");
}

// Writing: through a temporary file renamed over the target, or a failure line and the target
// left as it was.
class MetricsFile : public SimTest {
  protected:
    // The base class is set up first, then the unit is booted, before a test body writes anything.
    void SetUp() override {
        SimTest::SetUp();
        boot();  // the host file goes through the simulated unit's platform layer
    }
    // gtest builds a new fixture object for each test, so the two tests don't share a folder. Each
    // asserts that the path is not empty before it uses the folder.
    TempDir dir;
};

TEST_F(MetricsFile, ReplacesTheFileWhole) {
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("q7-upgrade.prom");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The old contents are therefore on disk before the metrics are written.
    std::ofstream(path) << "old contents, longer than nothing\n";
    const ordered_json j = stopped_upgrade();
    // The return value is checked inside the lambda because capture hands back only what was
    // printed.
    const Captured c = capture([&] { EXPECT_EQ(Q7_write_metrics(path.c_str(), j), 0); });
    EXPECT_EQ(c.out, "");
    // The file must match the text byte for byte, so neither appended output nor a rest of the old
    // contents can pass. What the text itself must hold is checked by the MetricsText tests.
    EXPECT_EQ(read_file(path), Q7_metrics_text(j));
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    // A temporary file left behind after the rename would make this count 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(MetricsFile, FailureIsReportedAndLeavesTheFileAsItWas) {
    ASSERT_FALSE(dir.path().empty());
    // The parent folder is never created, so the write fails with the system's "No such file or
    // directory", which the message must carry along with the full path.
    const std::string missing_folder = dir.file("no-such-folder/q7.prom");
    Captured c = capture(
        [&] { EXPECT_EQ(Q7_write_metrics(missing_folder.c_str(), stopped_upgrade()), -1); });
    EXPECT_EQ(c.out, "\n!!! metrics_file: cannot write the metrics file " + missing_folder +
                         ": No such file or directory\n");

    const std::string path = dir.file("q7.prom");
    std::ofstream(path) << "old contents\n";
    // An array is valid JSON but not a result document, so this is refused for its content
    // although the path is writable. The message differs from that of a failed write and has no
    // system error in it.
    c = capture([&] { EXPECT_EQ(Q7_write_metrics(path.c_str(), ordered_json::array()), -1); });
    EXPECT_EQ(c.out, "\n!!! metrics_file: no result document for the metrics file " + path + "\n");
    // A target opened for writing before the document was checked would be empty by now.
    EXPECT_EQ(read_file(path), "old contents\n");
}

}  // namespace
