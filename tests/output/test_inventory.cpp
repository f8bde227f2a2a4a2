// The unit's chip inventory: what its reader sets aside, which places each program's document
// changes (a repair leaves the others as they were), and the three programs writing their
// metrics into one folder with no series twice.
#include "output/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "output/metrics_file.h"
#include "process.h"
#include "sim_run.h"
#include "sim_test.h"
#include "temp_dir.h"

namespace {

using cases::PrintTo;
using nlohmann::ordered_json;

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

ordered_json upgrade_chip(int channel, int chip, bool upgraded, const char* name = "ok") {
    return {{"connector", "J2"}, {"channel", channel},     {"chip", chip},
            {"result", upgraded ? 0 : -3}, {"result_name", name}, {"upgraded", upgraded},
            {"why", upgraded ? "" : name}};
}

ordered_json upgrade_document(std::vector<ordered_json> chips, const char* ended) {
    return {{"program", "q7-upgrade"},
            {"version", "1.0"},
            {"ended", ended},
            {"image", {{"path", "/usr/bin/tq7251_v3.bin"}, {"sha256", kDigest}}},
            {"chips", chips}};
}

// An inventory after one upgrade of channel 1 chip 0, as text, with `change` applied.
std::string inventory_text(const std::function<void(ordered_json&)>& change) {
    ordered_json inv;
    // An empty inventory from a file that does not exist, then the record.
    Q7_read_inventory("/nonexistent/inventory.json", inv);
    Q7_inventory_apply(inv, upgrade_document({upgrade_chip(1, 0, true)}, "2026-01-01T00:00:10Z"));
    change(inv);
    return inv.dump(2);
}

struct ReaderCase {
    const char* label;
    std::string text;
    bool kept;  // read as an inventory, not set aside
};

std::vector<ReaderCase> reader_cases() {
    const auto edit = [](auto f) { return inventory_text(f); };
    return {
        {"a good inventory", edit([](ordered_json&) {}), true},
        {"not json", "{\"kind\": \"q7-chip-inventory\", \"places\": [", false},
        {"an array", "[]", false},
        {"too large", std::string(Q7_INVENTORY_MAX_BYTES + 1, ' '), false},
        {"another kind", edit([](ordered_json& j) { j["kind"] = "q7-result"; }), false},
        {"a later format", edit([](ordered_json& j) { j["format"] = 2; }), false},
        {"a key of no inventory", edit([](ordered_json& j) { j["extra"] = 1; }), false},
        {"eleven places", edit([](ordered_json& j) { j["places"].erase(11); }), false},
        {"a place twice",
         edit([](ordered_json& j) { j["places"][1] = j["places"][0]; }), false},
        {"places out of order",
         edit([](ordered_json& j) { std::swap(j["places"][0], j["places"][4]); }), false},
        {"upgraded as a text",
         edit([](ordered_json& j) { j["places"][0]["upgrade"]["upgraded"] = "true"; }), false},
        {"upgraded with no digest",
         edit([](ordered_json& j) { j["places"][0]["upgrade"]["image"]["sha256"] = nullptr; }),
         false},
        {"a digest in capitals",
         edit([](ordered_json& j) {
             std::string d = kDigest;
             for (char& c : d) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             j["places"][0]["upgrade"]["image"]["sha256"] = d;
         }),
         false},
        {"a time of no calendar",
         edit([](ordered_json& j) { j["places"][0]["upgrade"]["time"] = "2026-02-30T00:00:00Z"; }),
         false},
        {"a verdict of four states",
         edit([](ordered_json& j) {
             j["places"][2]["test"] = {{"verdict", "skipped"}, {"why", ordered_json::array()},
                                       {"time", "2026-01-01T00:00:00Z"},
                                       {"program", "q7-board-test"}, {"version", "1.0"}};
         }),
         false},
        {"a reason too long",
         edit([](ordered_json& j) {
             j["places"][2]["test"] = {{"verdict", "failed"}, {"why", {std::string(300, 'x')}},
                                       {"time", "2026-01-01T00:00:00Z"},
                                       {"program", "q7-board-test"}, {"version", "1.0"}};
         }),
         false},
    };
}

class InventoryReader : public SimTest, public ::testing::WithParamInterface<ReaderCase> {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        boot();  // the host file goes through the simulated unit's platform layer
    }
    TempDir dir;
};

// A file that is not an inventory in every part is set aside whole and a new one started with
// this run's record alone; a good one keeps its records beside the new.
TEST_P(InventoryReader, KeepsAGoodFileAndSetsAsideAnyOther) {
    const ReaderCase& c = GetParam();
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("inventory.json");
    std::ofstream(path) << c.text;
    const ordered_json run =
        upgrade_document({upgrade_chip(8, 1, true)}, "2026-01-01T01:00:00Z");
    const Captured out = capture([&] { EXPECT_EQ(Q7_update_inventory(path.c_str(), nullptr, run), 0); });
    ordered_json now;
    ASSERT_EQ(Q7_read_inventory(path.c_str(), now), Q7_INVENTORY_READ) << read_file(path);
    EXPECT_TRUE(now["places"][3]["upgrade"]["upgraded"].get<bool>());  // 8/1, this run's
    EXPECT_EQ(now["places"][0]["upgrade"].is_null(), !c.kept) << now.dump(2);
    EXPECT_EQ(std::filesystem::exists(path + ".bad"), !c.kept);
    if (c.kept) {
        EXPECT_EQ(out.out, "");
    } else {
        EXPECT_EQ(read_file(path + ".bad"), c.text);
        EXPECT_EQ(out.out, "\n!!! inventory: " + path + " is not an inventory: set aside as " +
                               path + ".bad, a new one started\n");
    }
}

INSTANTIATE_TEST_SUITE_P(, InventoryReader, ::testing::ValuesIn(reader_cases()), cases::ByLabel());

// Which places a document changes: those its run acted on, and only so far as it did.
TEST(InventoryApply, ChangesOnlyThePlacesTheRunActedOn) {
    ordered_json inv;
    Q7_read_inventory("/nonexistent/inventory.json", inv);
    // An all-chips run with 8/1 and 12/1 failed, J3's chips not reached.
    std::vector<ordered_json> chips;
    for (const auto& [channel, chip] : std::vector<std::pair<int, int>>{
             {1, 0}, {1, 1}, {8, 0}, {8, 1}, {3, 0}, {3, 1}, {12, 0}, {12, 1}}) {
        chips.push_back(upgrade_chip(channel, chip, !(chip == 1 && (channel == 8 || channel == 12))));
    }
    chips.push_back(upgrade_chip(2, 0, false, "not reached"));
    Q7_inventory_apply(inv, upgrade_document(chips, "2026-01-01T00:00:10Z"));
    const ordered_json after_campaign = inv;
    EXPECT_TRUE(inv["places"][4]["upgrade"].is_null()) << "a chip not reached is not recorded";
    EXPECT_FALSE(inv["places"][11]["upgrade"]["upgraded"].get<bool>());

    // The repair of 8/1 alone: every other place stays as it was, 12/1 still not upgraded.
    Q7_inventory_apply(inv, upgrade_document({upgrade_chip(8, 1, true)}, "2026-01-01T02:00:00Z"));
    for (size_t i = 0; i < 12; ++i) {
        if (i != 3) {
            EXPECT_EQ(inv["places"][i], after_campaign["places"][i]) << i;
        }
    }
    EXPECT_TRUE(inv["places"][3]["upgrade"]["upgraded"].get<bool>());
    EXPECT_EQ(inv["places"][3]["upgrade"]["time"], "2026-01-01T02:00:00Z");
    const std::string text = Q7_inventory_metrics_text(inv);
    EXPECT_NE(text.find("q7_place_upgraded{connector=\"J4\",channel=\"12\",chip=\"1\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("q7_place_upgraded{connector=\"J2\",channel=\"8\",chip=\"1\"} 1\n"),
              std::string::npos);
    // A place that failed holds no image the inventory vouches for.
    EXPECT_EQ(text.find("q7_place_image_info{connector=\"J4\",channel=\"12\",chip=\"1\""),
              std::string::npos);

    // A stopped upgrade leaves the place not upgraded; a board test changes the test records
    // alone, and a chip whose test did not run is "not run".
    Q7_inventory_apply(inv, upgrade_document({upgrade_chip(1, 0, false, "stopped during its upgrade")},
                                             "2026-01-01T03:00:00Z"));
    EXPECT_FALSE(inv["places"][0]["upgrade"]["upgraded"].get<bool>());
    const ordered_json test = {
        {"program", "q7-board-test"}, {"version", "1.0"}, {"ended", "2026-01-01T04:00:00Z"},
        {"chips",
         {{{"channel", 1}, {"chip", 1}, {"verdict", "failed"}, {"why", {"returned no nonce"}}},
          {{"channel", 8}, {"chip", 0}, {"verdict", "not run"}, {"why", ordered_json::array()}}}}};
    const ordered_json before_test = inv;
    Q7_inventory_apply(inv, test);
    EXPECT_EQ(inv["places"][1]["upgrade"], before_test["places"][1]["upgrade"]);
    EXPECT_EQ(inv["places"][1]["test"]["verdict"], "failed");
    EXPECT_EQ(inv["places"][1]["test"]["why"], ordered_json({"returned no nonce"}));
    EXPECT_EQ(inv["places"][2]["test"]["verdict"], "not run");
    EXPECT_TRUE(Q7_inventory_valid(inv)) << inv.dump(2);
    const std::string tested = Q7_inventory_metrics_text(inv);
    EXPECT_NE(tested.find("q7_place_test_verdict{connector=\"J2\",channel=\"8\",chip=\"0\","
                          "verdict=\"not run\"} 1\n"),
              std::string::npos)
        << tested;
}

// The metrics samples of a textfile folder: series (name and labels) by file, and each
// family's HELP text by file.
struct Folder {
    std::map<std::string, std::string> series;  // series -> the file that gave it first
    std::vector<std::string> twice;
    std::map<std::string, std::string> help;
    std::vector<std::string> help_differs;
};

Folder read_folder(const std::string& path) {
    Folder f;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        std::istringstream in(read_file(entry.path().string()));
        const std::string file = entry.path().filename().string();
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("# HELP ")) {
                const std::string name = line.substr(7, line.find(' ', 7) - 7);
                if (auto [it, fresh] = f.help.emplace(name, line); !fresh && it->second != line) {
                    f.help_differs.push_back(name);
                }
            } else if (!line.empty() && line[0] != '#') {
                const std::string series = line.substr(0, line.rfind(' '));
                if (auto [it, fresh] = f.series.emplace(series, file); !fresh) {
                    f.twice.push_back(series + " in " + it->second + " and " + file);
                }
            }
        }
    }
    return f;
}

// The three programs of one unit write into one textfile folder: no series twice, no family
// whose help differs, and a one-chip repair keeps every other place's series.
TEST(InventoryFolder, ThreeProgramsShareOneFolderAndARepairErasesNothing) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string state = dir.file("state");
    const std::string textfile = dir.file("textfile");
    std::filesystem::create_directory(state);
    std::filesystem::create_directory(textfile);
    const std::vector<std::string> unit = {"--state-dir=" + state, "--judge", "--no-summary"};
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> options = unit;
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    };
    // The campaign with 8/1 and 12/1 failing, the repair of 8/1, a board test, a station.
    SimRun r = run_sim(with({"--fault=status:8:1:0:3", "--fault=status:12:1:0:3"}),
                       {"--metrics=" + textfile + "/q7-upgrade.prom"}, false);
    EXPECT_EQ(r.process.status, 2) << r.process.err;
    r = run_sim(unit, {"--metrics=" + textfile + "/q7-upgrade.prom", "8", "1"}, false);
    EXPECT_EQ(r.process.status, 0) << r.process.err;
    const std::string repaired = read_file(textfile + "/q7-inventory.prom");
    EXPECT_NE(repaired.find("q7_place_upgraded{connector=\"J4\",channel=\"12\",chip=\"1\"} 0\n"),
              std::string::npos)
        << repaired;
    EXPECT_NE(repaired.find("q7_place_upgraded{connector=\"J2\",channel=\"8\",chip=\"1\"} 1\n"),
              std::string::npos);
    r = run_sim(with({"--program=board-test", "--boards=J3"}),
                {"--seconds=1", "--metrics=" + textfile + "/q7-board-test.prom"}, false);
    EXPECT_EQ(r.process.status, 0) << r.process.err;
    r = run_sim(with({"--program=station", "--boards=none", "--insert=J4@1", "--remove=J4@60",
                      "--signal=INT@70"}),
                {"--upgrade", "--seconds=1", "--log=" + dir.file("station.jsonl"),
                 "--metrics=" + textfile + "/q7-station.prom"},
                false);
    EXPECT_EQ(r.process.status, 130) << r.process.err;

    const Folder f = read_folder(textfile);
    EXPECT_EQ(f.twice, std::vector<std::string>{});
    EXPECT_EQ(f.help_differs, std::vector<std::string>{});
    for (const char* program : {"q7-upgrade", "q7-board-test", "q7-station"}) {
        const std::string build = std::string("q7_build_info{program=\"") + program + "\",";
        const auto it = f.series.lower_bound(build);
        EXPECT_TRUE(it != f.series.end() && it->first.starts_with(build)) << program;
    }
    // The station re-flashed J4: 12/1 is now upgraded, J2's places kept the repair's records.
    const std::string last = read_file(textfile + "/q7-inventory.prom");
    EXPECT_NE(last.find("q7_place_upgraded{connector=\"J4\",channel=\"12\",chip=\"1\"} 1\n"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("q7_place_test_verdict{connector=\"J3\",channel=\"2\",chip=\"0\","
                        "verdict=\"passed\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(last.substr(0, last.find("q7_place_upgraded{connector=\"J3\"")),
              repaired.substr(0, repaired.find("q7_place_upgraded{connector=\"J3\"")));
}

}  // namespace

namespace {

// An inventory that cannot be written: refused before the run when its path cannot be, and a
// good run whose write meets a full disk exits 74, as its result file would.
TEST(InventoryFolder, ALostInventoryIsRefusedOrExits74) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    SimRun r = run_sim({"--no-summary"}, {"--inventory=" + dir.path(), "1", "0"}, false);
    EXPECT_EQ(r.process.status, 64);
    EXPECT_NE(r.process.err.find("--inventory=" + dir.path() + " cannot be written: is a directory"),
              std::string::npos)
        << r.process.err;
    // The state folder's inventory, which no option names, is refused by its own name.
    const std::string state = dir.file("state");
    std::filesystem::create_directories(state + "/inventory.json");
    r = run_sim({"--no-summary", "--state-dir=" + state}, {"1", "0"}, false);
    EXPECT_EQ(r.process.status, 64);
    EXPECT_NE(r.process.err.find("the unit's inventory " + state +
                                 "/inventory.json cannot be written: is a directory"),
              std::string::npos)
        << r.process.err;
    r = run_sim({"--no-summary", "--judge", "--fault=disk-full-after:0"},
                {"--inventory=" + dir.file("inventory.json"), "1", "0"}, false);
    EXPECT_EQ(r.process.status, 74) << r.process.err;
    EXPECT_NE(r.process.out.find("\n!!! inventory: cannot write the inventory " +
                                 dir.file("inventory.json") + ": No space left on device\n"),
              std::string::npos)
        << r.process.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("inventory.json")));
}

}  // namespace
