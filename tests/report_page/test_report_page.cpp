// The fleet report pages (fleet-report.html, board-test-report.html) in a real browser: the
// role's own templates are rendered by Ansible from a JSON report of a mixed fleet, and the
// page is loaded in headless Chromium with no network. It must load without an error, show
// the JSON report's counts, give a failed chip's cell its reason, show hostile unit names as
// text, and filter on #attention. A screenshot of each page stays in the build folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "browser.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the fixture's folder and programs ----

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "q7-report-page-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

struct CommandRun {
    int status = -1;
    std::string output;
};

// Runs argv with standard output and error in one file of `dir`.
CommandRun run(const std::vector<std::string>& argv, const fs::path& dir) {
    const std::string log = (dir / "run.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    CommandRun r;
    pid_t pid;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// ---- the fleet ----

// One chip entry of the upgrade's report, as report.yml keeps it.
json upgrade_chip(const std::string& connector, int channel, int chip, bool upgraded,
                  json result, const std::string& result_name, const std::string& why) {
    return {{"connector", connector}, {"channel", channel},         {"chip", chip},
            {"upgraded", upgraded},   {"result", std::move(result)}, {"result_name", result_name},
            {"why", why}};
}

// The twelve chips of an all-chips upgrade, in campaign order, all upgraded.
json all_chips_upgraded() {
    json chips = json::array();
    for (int index : {0, 1}) {
        for (const auto& [connector, channel] :
             std::vector<std::pair<std::string, int>>{{"J2", 1}, {"J2", 8}, {"J3", 2},
                                                      {"J3", 10}, {"J4", 3}, {"J4", 12}}) {
            chips.push_back(upgrade_chip(connector, channel, index, true, 0, "ok", ""));
        }
    }
    return chips;
}

json& chip_at(json& chips, int channel, int chip) {
    for (json& c : chips) {
        if (c["channel"] == channel && c["chip"] == chip) {
            return c;
        }
    }
    throw std::runtime_error("no such chip");
}

constexpr const char* kHostileName = "<img src=x onerror=\"window.q7Injected=1\">&amp;'unit'";
constexpr const char* kHostileWhy = "</script><script>window.q7Injected=2</script> <b>& more";
// A unit whose lock another program held: nothing was done, its program said who.
constexpr const char* kBusyWhy =
    "q7-upgrade: the unit is busy: q7-station (pid 812) holds its lock "
    "/run/lock/q7-control-unit.lock since 2026-01-01T08:00:00Z; run again once it has ended, or "
    "wait for it with --wait-lock=SECONDS";
constexpr const char* kStopped =
    "the rollout stopped after batch 2, in which 2 of 3 units failed (66.7 %, more than "
    "q7_max_fail_percentage 10 %)";

// A rollout with every kind of unit: upgraded, already upgraded, one-board, failed chips, an
// unreachable unit, an interrupted run, a hostile name and units the stop left alone.
json mixed_fleet_report() {
    json units = json::array();
    units.push_back({{"unit", "unit-01"}, {"outcome", "upgraded"}, {"chips", all_chips_upgraded()}});
    units.push_back(
        {{"unit", "unit-02"}, {"outcome", "already upgraded"}, {"chips", all_chips_upgraded()}});

    json silent = all_chips_upgraded();
    chip_at(silent, 8, 1) = upgrade_chip("J2", 8, 1, false, -111, "init wait timed out",
                                         "init wait timed out");
    units.push_back({{"unit", "unit-03"},
                     {"outcome", "failed"},
                     {"why", "failed: J2 channel 8 chip 1 (init wait timed out)"},
                     {"chips", silent}});

    units.push_back({{"unit", "unit-04"},
                     {"outcome", "failed"},
                     {"why", "the unit cannot be reached: ssh: connect to host port 1"},
                     {"chips", json::array()}});

    json stopped = all_chips_upgraded();
    chip_at(stopped, 2, 1) =
        upgrade_chip("J3", 2, 1, false, nullptr, "stopped during its upgrade", "stopped during its upgrade");
    for (auto [channel, chip] : std::vector<std::pair<int, int>>{{10, 1}, {3, 1}, {12, 1}}) {
        json& c = chip_at(stopped, channel, chip);
        c = upgrade_chip(c["connector"], channel, chip, false, nullptr, "not reached", "not reached");
    }
    units.push_back({{"unit", "unit-05"},
                     {"outcome", "failed"},
                     {"why", "did not end within 60 s"},
                     {"chips", stopped}});

    json one_board = json::array();
    for (auto [channel, chip] : std::vector<std::pair<int, int>>{{2, 0}, {10, 0}, {2, 1}, {10, 1}}) {
        one_board.push_back(upgrade_chip("J3", channel, chip, true, 0, "ok", ""));
    }
    units.push_back({{"unit", "unit-06"}, {"outcome", "upgraded"}, {"chips", one_board}});

    json refused = all_chips_upgraded();
    chip_at(refused, 3, 0) = upgrade_chip("J4", 3, 0, false, 0, "ok", kHostileWhy);
    units.push_back(
        {{"unit", kHostileName}, {"outcome", "failed"}, {"why", kHostileWhy}, {"chips", refused}});

    units.push_back({{"unit", "unit-08"}, {"outcome", "not reached"}, {"why", kStopped},
                     {"chips", json::array()}});
    units.push_back(
        {{"unit", "unit-09"}, {"outcome", "busy"}, {"why", kBusyWhy}, {"chips", json::array()}});
    return {{"format", 1},
            {"playbook", "upgrade"},
            {"written", "2026-01-01T00:10:00Z"},
            {"image", "/srv/q7/tq7251_v3.bin"},
            {"image_sha256", std::string(64, 'a')},
            {"image_sha256_found", std::string(64, 'a')},
            {"stopped", kStopped},
            {"units", units}};
}

json board_chip(int channel, int chip, bool passed, json why, const char* verdict) {
    json c = {{"connector", "J2"}, {"channel", channel}, {"chip", chip},
              {"passed", passed},  {"why", std::move(why)}};
    if (verdict) {
        c["verdict"] = verdict;
    }
    return c;
}

// A board test with chips that carry a verdict and chips of the older entries that do not.
json mixed_board_test_report() {
    const std::vector<std::pair<int, int>> places = {{1, 0}, {1, 1}, {8, 0}, {8, 1}};
    auto board = [&](const char* verdict) {
        json chips = json::array();
        for (auto [channel, chip] : places) {
            chips.push_back(board_chip(channel, chip, true, json::array(), verdict));
        }
        return chips;
    };
    json units = json::array();
    units.push_back({{"unit", "unit-01"}, {"outcome", "passed"}, {"chips", board("passed")}});
    units.push_back({{"unit", "unit-02"}, {"outcome", "passed"}, {"chips", board(nullptr)}});

    json no_nonce = board("passed");
    no_nonce[3] = board_chip(8, 1, false, {"no nonce returned"}, "failed");
    units.push_back({{"unit", "unit-03"},
                     {"outcome", "failed"},
                     {"why", "failed: J2 channel 8 chip 1 (no nonce returned)"},
                     {"chips", no_nonce}});

    json old_entries = board(nullptr);
    old_entries[0] = board_chip(1, 0, false, {"no chip temperature answered", "no nonce returned"},
                                nullptr);
    units.push_back({{"unit", kHostileName},
                     {"outcome", "failed"},
                     {"why", kHostileWhy},
                     {"chips", old_entries}});

    json not_run = json::array();
    for (auto [channel, chip] : places) {
        not_run.push_back(board_chip(channel, chip, false, {"init not acknowledged"}, "not run"));
    }
    units.push_back({{"unit", "unit-05"}, {"outcome", "failed"}, {"why", "stopped by SIGTERM"},
                     {"chips", not_run}});
    units.push_back({{"unit", "unit-06"}, {"outcome", "not reached"},
                     {"why", "the run did not reach the unit"}, {"chips", json::array()}});
    units.push_back(
        {{"unit", "unit-07"}, {"outcome", "busy"}, {"why", kBusyWhy}, {"chips", json::array()}});
    return {{"format", 1},          {"playbook", "board test"}, {"written", "2026-01-01T00:10:00Z"},
            {"image", nullptr},     {"image_sha256", nullptr},   {"image_sha256_found", nullptr},
            {"stopped", nullptr},   {"units", units}};
}

// ---- what the page must show, from the JSON report ----

struct PageKind {
    std::string page;  // the page file and its template, without extension
    std::vector<std::string> good_outcomes;
    // The state a chip's cell must show, from the report alone.
    std::string (*chip_state)(const json& unit, const json& chip);
};

std::string upgrade_chip_state(const json& unit, const json& chip) {
    if (chip.at("upgraded") == true) {
        return unit.at("outcome") == "already upgraded" ? "already" : "upgraded";
    }
    return chip.at("result_name") == "not reached" ? "notreached" : "failed";
}

std::string board_chip_state(const json&, const json& chip) {
    if (chip.contains("verdict")) {
        const std::string verdict = chip["verdict"];
        if (verdict == "passed" || verdict == "failed") {
            return verdict;
        }
        return verdict == "not run" ? "notreached" : "unknown";
    }
    return chip.at("passed") == true ? "passed" : "failed";
}

const PageKind kFleetPage = {"fleet-report", {"upgraded", "already upgraded"}, upgrade_chip_state};
const PageKind kBoardTestPage = {"board-test-report", {"passed"}, board_chip_state};

std::map<std::string, int> expected_counts(const PageKind& kind, const json& report) {
    std::map<std::string, int> counts;
    for (const json& unit : report.at("units")) {
        ++counts["unit:" + unit.at("outcome").get<std::string>()];
        for (const json& chip : unit.at("chips")) {
            ++counts["chip:" + kind.chip_state(unit, chip)];
        }
    }
    return counts;
}

// Every [data-count] the page shows ("unit:failed" for the units, "chip:failed" for the
// chips), with its number; zero counts left out.
constexpr const char* kShownCounts = R"js(
(() => {
  const counts = {};
  for (const [box, prefix] of [["unit-counts", "unit:"], ["chip-counts", "chip:"]]) {
    for (const e of document.getElementById(box).querySelectorAll("[data-count]")) {
      const n = Number(e.querySelector(".n").textContent);
      if (n) counts[prefix + e.dataset.count] = n;
    }
  }
  return counts;
})())js";

// Each unit tile shown: its name as the page shows it, its outcome, and its chips' cells
// (channel, chip, class, title, accessible label).
constexpr const char* kShownUnits = R"js(
[...document.querySelectorAll("#grid .unit")].filter((t) => t.offsetParent !== null).map((t) => ({
  name: t.querySelector(".name").textContent,
  outcome: t.dataset.outcome,
  cells: [...t.querySelectorAll(".cell")].map((c) => ({
    channel: c.dataset.channel === undefined ? null : Number(c.dataset.channel),
    chip: c.dataset.chip === undefined ? null : Number(c.dataset.chip),
    state: c.className.replace("cell ", ""),
    title: c.title,
    label: c.getAttribute("aria-label"),
  })),
})))js";

class ReportPageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir_ = new fs::path(make_temp_dir()); }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    void SetUp() override {
        if (std::string(Q7_ANSIBLE_PLAYBOOK).empty()) {
            GTEST_SKIP() << "ansible-playbook was not found when the build was configured: "
                            "scripts/install-deps installs Debian's ansible-core";
        }
        chromium_ = Browser::find();
        if (!chromium_) {
            GTEST_SKIP() << "chromium was not found on PATH (or as $Q7_CHROMIUM): "
                            "scripts/install-deps installs Debian's chromium";
        }
    }

    // The page the role's template makes of `report`.
    fs::path render(const PageKind& kind, const json& report) {
        const fs::path folder = *dir_ / kind.page;
        fs::create_directories(folder);
        const fs::path input = folder / (kind.page + ".json");
        std::ofstream(input) << report.dump(2);
        const fs::path page = folder / (kind.page + ".html");
        const CommandRun r = run({"/usr/bin/env", "ANSIBLE_NOCOLOR=1",
                           "ANSIBLE_LOCAL_TEMP=" + (folder / "ansible").string(),
                           Q7_ANSIBLE_PLAYBOOK, "-i", "localhost,", "-c", "local",
                           "-e", "ansible_python_interpreter={{ ansible_playbook_python }}",
                           "-e", "q7_template=" + kind.page + ".html.j2",
                           "-e", "q7_report_file=" + input.string(),
                           "-e", "q7_page_file=" + page.string(), Q7_RENDER_PLAYBOOK},
                          folder);
        EXPECT_EQ(r.status, 0) << r.output;
        return page;
    }

    // The checks both pages share; returns the tiles shown at first.
    json check_page(const PageKind& kind, const json& report) {
        const fs::path page = render(kind, report);
        Browser browser(*chromium_, *dir_ / (kind.page + "-profile"));
        const std::string url = "file://" + page.string();
        browser.load(url);
        EXPECT_EQ(browser.evaluate("window.q7Injected === undefined"), true);
        EXPECT_EQ(browser.evaluate("document.scripts.length"), 2);
        EXPECT_EQ(browser.evaluate("document.querySelectorAll('#grid img').length"), 0);

        // Counts.
        std::map<std::string, int> shown;
        const json counts = browser.evaluate(kShownCounts);
        for (const auto& [key, n] : counts.items()) {
            shown[key] = n.get<int>();
        }
        EXPECT_EQ(shown, expected_counts(kind, report));
        EXPECT_EQ(browser.evaluate("document.querySelector('#unit-counts h2').textContent"),
                  std::to_string(report.at("units").size()) + " units");

        // Every unit, in order, with its name as text and every chip in its state.
        const json tiles = browser.evaluate(kShownUnits);
        const json& units = report.at("units");
        EXPECT_EQ(tiles.size(), units.size());
        for (size_t i = 0; i < units.size() && i < tiles.size(); ++i) {
            SCOPED_TRACE(units[i].at("unit").get<std::string>());
            EXPECT_EQ(tiles[i]["name"], units[i]["unit"]);
            EXPECT_EQ(tiles[i]["outcome"], units[i]["outcome"]);
            for (const json& chip : units[i].at("chips")) {
                size_t found = 0;
                for (const json& cell : tiles[i]["cells"]) {
                    if (cell["channel"] == chip["channel"] && cell["chip"] == chip["chip"]) {
                        ++found;
                        EXPECT_EQ(cell["state"], kind.chip_state(units[i], chip)) << chip.dump();
                        EXPECT_EQ(cell["title"], cell["label"]);
                    }
                }
                EXPECT_EQ(found, 1u) << chip.dump();
            }
        }
        // A busy unit needs attention but is framed apart from a failed one, with its holder.
        const json busy = browser.evaluate(
            "[...document.querySelectorAll('#grid .unit.attention.busy')].map((t) => "
            "[t.dataset.outcome, t.getAttribute('aria-label'), "
            "getComputedStyle(t).borderTopColor])");
        EXPECT_EQ(busy.size(), 1u) << busy;
        if (busy.size() == 1u) {
            EXPECT_EQ(busy[0][0], "busy");
            EXPECT_NE(busy[0][1].get<std::string>().find(kBusyWhy), std::string::npos) << busy;
            EXPECT_EQ(busy[0][2], "rgb(123, 50, 148)");
        }
        const std::string banner = browser.evaluate("document.getElementById('stopped').textContent");
        if (report.at("stopped").is_string()) {
            EXPECT_EQ(banner, "Stopped: " + report["stopped"].get<std::string>());
        } else {
            EXPECT_EQ(banner.find("Stopped"), std::string::npos) << banner;
        }

        const std::string png = browser.screenshot();
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        fs::create_directories(Q7_ARTIFACT_DIR);
        const fs::path shot = fs::path(Q7_ARTIFACT_DIR) / (kind.page + ".png");
        std::ofstream(shot, std::ios::binary) << png;
        fs::copy_file(page, fs::path(Q7_ARTIFACT_DIR) / (kind.page + ".html"),
                      fs::copy_options::overwrite_existing);
        std::cout << "screenshot: " << shot.string() << "\n";

        // The filter, as a link opens it: only the units that need attention.
        browser.load("about:blank");
        browser.load(url + "#attention");
        std::set<std::string> attention;
        for (const json& unit : units) {
            const auto& good = kind.good_outcomes;
            if (std::find(good.begin(), good.end(), unit.at("outcome")) == good.end()) {
                attention.insert(unit.at("unit").get<std::string>());
            }
        }
        std::set<std::string> filtered;
        for (const json& tile : browser.evaluate(kShownUnits)) {
            filtered.insert(tile["name"].get<std::string>());
        }
        EXPECT_EQ(filtered, attention);
        EXPECT_EQ(browser.evaluate("document.getElementById('attention-only').checked"), true);
        EXPECT_EQ(browser.evaluate("document.querySelectorAll('#attention-list li').length"),
                  attention.size());
        // Unticking the box shows every unit again.
        browser.evaluate(R"js(new Promise((done) => {
            addEventListener("hashchange", done, {once: true});
            document.getElementById("attention-only").click();
        }))js");
        EXPECT_EQ(browser.evaluate(kShownUnits).size(), units.size());

        EXPECT_TRUE(browser.errors().empty()) << ::testing::PrintToString(browser.errors());
        return tiles;
    }

    // The cell of (channel, chip) in a tile.
    static json cell_of(const json& tile, int channel, int chip) {
        for (const json& cell : tile.at("cells")) {
            if (cell["channel"] == channel && cell["chip"] == chip) {
                return cell;
            }
        }
        return json();
    }

    static fs::path* dir_;
    std::optional<std::string> chromium_;
};

fs::path* ReportPageTest::dir_ = nullptr;

TEST_F(ReportPageTest, FleetReportShowsTheJsonReportOfAMixedFleet) {
    const json report = mixed_fleet_report();
    const json tiles = check_page(kFleetPage, report);
    ASSERT_EQ(tiles.size(), 9u);

    // A failed chip's cell names its reason and result, on hover and for a screen reader.
    const json silent = cell_of(tiles[2], 8, 1);
    EXPECT_EQ(silent["state"], "failed");
    EXPECT_EQ(silent["title"], "J2 channel 8 chip 1: failed: init wait timed out (result -111)");
    EXPECT_EQ(silent["label"], silent["title"]);
    // A hostile reason is text too.
    EXPECT_EQ(cell_of(tiles[6], 3, 0)["title"],
              std::string("J4 channel 3 chip 0: failed: ") + kHostileWhy);
    // The one-board unit's other eight places are open, not failed.
    int open = 0;
    for (const json& cell : tiles[5]["cells"]) {
        open += cell["state"] == "untargeted";
    }
    EXPECT_EQ(open, 8);
    EXPECT_EQ(cell_of(tiles[4], 12, 1)["state"], "notreached");
}

TEST_F(ReportPageTest, BoardTestReportShowsTheJsonReportOfAMixedFleet) {
    const json report = mixed_board_test_report();
    const json tiles = check_page(kBoardTestPage, report);
    ASSERT_EQ(tiles.size(), 7u);

    EXPECT_EQ(cell_of(tiles[2], 8, 1)["title"], "J2 channel 8 chip 1: failed: no nonce returned");
    EXPECT_EQ(cell_of(tiles[3], 1, 0)["title"],
              "J2 channel 1 chip 0: failed: no chip temperature answered; no nonce returned");
    EXPECT_EQ(cell_of(tiles[4], 1, 0)["state"], "notreached");
}

// Words a unit's data may hold that an object of the page's script would take for its own
// (__proto__, constructor, toString) are verdicts and outcomes like any other unknown word:
// counted as they are, the chips "unknown", nothing of the script changed. A reason of one
// long word wraps within the page, and a name is isolated from the text around it.
TEST_F(ReportPageTest, WordsOfTheScriptsObjectsAreTakenAsData) {
    json report = mixed_board_test_report();
    json& units = report.at("units");
    const std::vector<std::pair<int, int>> places = {{1, 0}, {1, 1}, {8, 0}, {8, 1}};
    const std::vector<const char*> words = {"__proto__", "constructor", "toString", "hasOwnProperty"};
    for (const char* outcome : {"__proto__", "constructor", "toString"}) {
        json chips = json::array();
        for (size_t i = 0; i < places.size(); ++i) {
            chips.push_back(board_chip(places[i].first, places[i].second, false, {"x"}, words[i]));
        }
        units.push_back({{"unit", std::string("unit-") + outcome}, {"outcome", outcome}, {"chips", chips}});
    }
    units.push_back({{"unit", "\u05d9\u05d7\u05d9\u05d3\u05d4-7"}, {"outcome", "failed"},
                     {"why", std::string(600, 'w')}, {"chips", json::array()}});
    const json tiles = check_page(kBoardTestPage, report);
    ASSERT_EQ(tiles.size(), units.size());
    Browser browser(*chromium_, *dir_ / "words-profile");
    browser.load("file://" + (*dir_ / kBoardTestPage.page / (kBoardTestPage.page + ".html")).string());
    EXPECT_EQ(browser.evaluate("document.documentElement.scrollWidth <= innerWidth"), true);
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#grid .unit')].pop().getAttribute('aria-label')"),
              "\u2068\u05d9\u05d7\u05d9\u05d3\u05d4-7\u2069: failed: " + std::string(600, 'w'));
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#attention-list li strong bdi').length"),
              browser.evaluate("document.querySelectorAll('#attention-list li').length"));
    const json& words_tile = tiles[tiles.size() - 2];
    EXPECT_EQ(cell_of(words_tile, 1, 0)["state"], "unknown");
    EXPECT_EQ(cell_of(words_tile, 1, 0)["title"], "J2 channel 1 chip 0: unknown: x");
}

}  // namespace
