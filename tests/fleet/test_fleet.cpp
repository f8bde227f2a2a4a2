// The Ansible rollout of deploy/ansible, end to end: the real playbooks run against a fleet of
// simulated control units on Ansible's local connection. Each unit has a root of its own in a
// temporary folder and its own q7-sim scenario (boards, seeded faults, --firmware inside its
// root) as its commands, so the role runs exactly as on a real unit; the units of a batch run
// side by side (forks). Q7_FLEET_UNITS sets the fleet's size (at least and by default 24).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMinUnits = 24;

int fleet_size() {
    const char* text = std::getenv("Q7_FLEET_UNITS");
    const int n = text ? std::atoi(text) : 0;
    return n > kMinUnits ? n : kMinUnits;
}

// The all-chips upgrade's order, and the connector of each channel.
struct ChipPlace {
    int channel;
    int chip;
    const char* connector;
};
constexpr std::array<ChipPlace, 12> kCampaign = {{
    {1, 0, "J2"},
    {8, 0, "J2"},
    {2, 0, "J3"},
    {10, 0, "J3"},
    {3, 0, "J4"},
    {12, 0, "J4"},
    {1, 1, "J2"},
    {8, 1, "J2"},
    {2, 1, "J3"},
    {10, 1, "J3"},
    {3, 1, "J4"},
    {12, 1, "J4"},
}};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string sha256_of(const fs::path& path) {
    const ProcessResult r = run_process({Q7_SHA256SUM, path.string()});
    return r.status == 0 ? r.out.substr(0, 64) : "";
}

// Rows of a CSV text (RFC 4180: quoted fields, doubled quotes), each keyed by the header.
std::vector<std::map<std::string, std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records(1);
    std::string field;
    bool quoted = false;
    bool started = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            started = true;
        } else if (c == ',') {
            records.back().push_back(field);
            field.clear();
        } else if (c == '\n') {
            records.back().push_back(field);
            field.clear();
            records.emplace_back();
            started = false;
        } else {
            field += c;
            started = true;
        }
    }
    if (started || !field.empty()) {
        records.back().push_back(field);
    } else {
        records.pop_back();
    }
    std::vector<std::map<std::string, std::string>> rows;
    for (size_t r = 1; r < records.size(); ++r) {
        EXPECT_EQ(records[r].size(), records[0].size()) << "CSV record " << r;
        std::map<std::string, std::string> row;
        for (size_t f = 0; f < records[0].size() && f < records[r].size(); ++f) {
            row[records[0][f]] = records[r][f];
        }
        rows.push_back(row);
    }
    return rows;
}

// The "changed=" count of each unit in the play recap ("unit-01 : ok=7 changed=0 ...").
std::map<std::string, int> recap_changed(const std::string& out) {
    std::map<std::string, int> changed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t ok = line.find(": ok=");
        const size_t count = line.find(" changed=");
        if (line.rfind("unit-", 0) == 0 && ok != std::string::npos && count != std::string::npos) {
            changed[line.substr(0, line.find(' '))] = std::atoi(line.c_str() + count + 9);
        }
    }
    return changed;
}

// The package names of a Depends field ("libc6 (>= 2.34), libstdc++6 (>= 12)").
std::vector<std::string> depends_names(const std::string& depends) {
    std::vector<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        const size_t start = item.find_first_not_of(' ');
        if (start != std::string::npos) {
            names.push_back(item.substr(start, item.find_first_of(" (\n", start) - start));
        }
    }
    return names;
}

// One simulated control unit of the fleet.
struct Unit {
    std::string sim = "--boards=J2,J3,J4";  // q7-sim's scenario: boards and seeded faults
    std::string options;                    // the program's own, before the role's
    json vars = json::object();             // more host variables
    bool unreachable = false;               // reached over SSH at a port where nothing listens
    // When set, the unit's q7-upgrade does not upgrade: it copies this file to its --result
    // path (as a link to it when `result_as_link`) and exits 0, as a forged program would.
    std::string forged_result;
    bool result_as_link = false;
};

// A unit with one board, upgraded with the detected board only.
Unit one_board_unit(const char* boards) {
    Unit u;
    u.sim = boards;
    u.options = "--detected-board";
    return u;
}

class Fleet {
  public:
    explicit Fleet(int size) : dir_(temp_path("fleet")), units_(size) {
        std::string image(5000, '\0');  // 19 full blocks and a short last one
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        }
        write_file(image_path(), image);
        sha256_ = sha256_of(image_path());
        for (int i = 0; i < size; ++i) {
            fs::create_directories(root(i) / "usr/bin");
        }
    }

    int size() const { return static_cast<int>(units_.size()); }
    // Adds a unit at the end of the inventory; returns its index.
    int add_unit(const Unit& u) {
        units_.push_back(u);
        fs::create_directories(root(size() - 1) / "usr/bin");
        return size() - 1;
    }
    Unit& unit(int i) { return units_[i]; }
    static std::string name(int i) {
        const std::string number = std::to_string(i + 1);
        return "unit-" + std::string(number.size() < 2 ? 1 : 0, '0') + number;
    }
    fs::path root(int i) const { return dir_ / "units" / name(i); }
    fs::path unit_image(int i) const { return root(i) / "usr/bin/tq7251_v3.bin"; }
    fs::path state_dir(int i) const { return root(i) / "var/lib/q7-control-unit"; }
    fs::path upgrade_result(int i) const { return state_dir(i) / "upgrade-result.json"; }
    fs::path report_dir() const { return dir_ / "report"; }
    // The folder of the last run's reports, through the link the role keeps.
    fs::path run_dir() const { return report_dir() / "latest"; }
    fs::path image_path() const { return dir_ / "tq7251_v3.bin"; }
    const std::string& sha256() const { return sha256_; }

    // Gives every unit a package database in which the package's dependencies are installed,
    // as on a control unit, so that dpkg --root can install the package there.
    void add_package_databases(const std::string& deb) {
        const ProcessResult depends = run_process({Q7_DPKG_DEB, "--field", deb, "Depends"});
        ASSERT_EQ(depends.status, 0) << depends.err;
        const std::string host_arch = run_process({Q7_DPKG, "--print-architecture"}).out;
        std::string status;
        for (const std::string& package : depends_names(depends.out)) {
            // A library of this machine's architecture, or a package for all (adduser).
            std::string arch = host_arch.substr(0, host_arch.find('\n'));
            ProcessResult version = run_process(
                {Q7_DPKG_QUERY, "--show", "--showformat=${Version}", package + ":" + arch});
            if (version.status != 0) {
                arch = "all";
                version = run_process(
                    {Q7_DPKG_QUERY, "--show", "--showformat=${Version}", package + ":" + arch});
            }
            ASSERT_EQ(version.status, 0) << package << ": " << version.err;
            status += "Package: " + package + "\nStatus: install ok installed\nArchitecture: " +
                      arch + (arch == "all" ? "" : "\nMulti-Arch: same") +
                      "\nVersion: " + version.out +
                      "\nMaintainer: Debian <debian@example.com>\n" +
                      "Description: a package the programs need\n\n";
        }
        // The units' roots hold no shell to run the package's scripts in: dpkg runs them here,
        // with DPKG_ROOT naming the unit's root, which they act on.
        ::setenv("DPKG_FORCE", "script-chrootless", 1);
        for (int i = 0; i < size(); ++i) {
            write_file(root(i) / "var/lib/dpkg/status", status);
            fs::create_directories(root(i) / "var/lib/dpkg/info");
            fs::create_directories(root(i) / "var/lib/dpkg/updates");
        }
    }

    // Runs q7-upgrade of unit i directly, as an earlier rollout would have, leaving its result
    // file in the unit's state folder. The image is the fleet's unless an option names another.
    void run_upgrade_before(int i, const std::vector<std::string>& sim_options,
                            const std::vector<std::string>& program_options = {"--wait=30"}) {
        std::vector<std::string> argv = {Q7_SIM_PATH, "--boards=J2,J3,J4"};
        if (std::none_of(sim_options.begin(), sim_options.end(),
                         [](const std::string& o) { return o.rfind("--firmware", 0) == 0; })) {
            argv.push_back("--firmware=" + image_path().string());
        }
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.push_back("--");
        argv.insert(argv.end(), program_options.begin(), program_options.end());
        argv.push_back("--result=" + upgrade_result(i).string());
        fs::create_directories(state_dir(i));
        run_process(argv);
        ASSERT_TRUE(fs::exists(upgrade_result(i)));
    }

    // The unit's programs as the role runs them: scripts named as on a unit that start q7-sim
    // with the unit's scenario, so that a result file's command line is the program's own and
    // standard error the program's alone.
    fs::path program(int i, const std::string& name) const { return dir_ / "programs" / this->name(i) / name; }
    void write_programs(int i) const {
        const Unit& u = units_[i];
        const auto script = [&](const std::string& name, const std::string& sim) {
            write_file(program(i, name), "#!/bin/sh\nexec " + std::string(Q7_SIM_PATH) + " --no-summary " + sim +
                                             " -- \"$@\"\n");
            fs::permissions(program(i, name), fs::perms::owner_all, fs::perm_options::add);
        };
        if (u.forged_result.empty()) {
            script("q7-upgrade", u.sim + " --firmware=" + unit_image(i).string());
        } else {
            const fs::path forged = dir_ / "programs" / this->name(i) / "forged.json";
            write_file(forged, u.forged_result);
            fs::permissions(forged, fs::perms::owner_read | fs::perms::owner_write);
            write_file(program(i, "q7-upgrade"),
                       "#!/bin/sh\nfor a; do case $a in --result=*) r=${a#--result=};; esac; done\n" +
                           std::string(u.result_as_link ? "ln -sf " : "cp ") + forged.string() +
                           " \"$r\"\n");
            fs::permissions(program(i, "q7-upgrade"), fs::perms::owner_all, fs::perm_options::add);
        }
        script("q7-board-test", "--program=board-test " + u.sim);
    }

    // The host variables of unit i, its connection left to the caller.
    json unit_vars(int i) const {
        const Unit& u = units_[i];
        write_programs(i);
        return {
            {"q7_root", root(i).string()},
            {"q7_upgrade_command",
             program(i, "q7-upgrade").string() + (u.options.empty() ? "" : " " + u.options)},
            {"q7_board_test_command", program(i, "q7-board-test").string()},
            // Each unit's lock a file of its own, as on a farm.
            {"q7_lock_file", (root(i) / "q7-control-unit.lock").string()},
        };
    }

    // Runs a playbook of deploy/ansible on the whole fleet; `options` go to ansible-playbook.
    ProcessResult run(const std::string& playbook, json extra = json::object(),
                      const std::vector<std::string>& options = {}) {
        json hosts = json::object();
        for (int i = 0; i < size(); ++i) {
            const Unit& u = units_[i];
            json vars = unit_vars(i);
            if (u.unreachable) {
                vars.update({{"ansible_connection", "ssh"},
                             {"ansible_host", "127.0.0.1"},
                             {"ansible_port", 1},
                             {"ansible_ssh_common_args", "-o BatchMode=yes -o ConnectTimeout=5"}});
            } else {
                vars.update({{"ansible_connection", "local"},
                             {"ansible_python_interpreter", "{{ ansible_playbook_python }}"}});
            }
            vars.update(u.vars);
            hosts[name(i)] = vars;
        }
        return run_inventory(playbook, json{{"control_units", {{"hosts", hosts}}}}, extra, options);
    }

    ProcessResult run_inventory(const std::string& playbook, const json& inventory_doc, json extra,
                                const std::vector<std::string>& options,
                                const std::vector<std::string>& env = {}) {
        const fs::path inventory = dir_ / "inventory.json";
        write_file(inventory, inventory_doc.dump(2));
        json vars = {{"q7_image", image_path().string()},
                     {"q7_image_sha256", sha256_},
                     {"q7_report_dir", report_dir().string()},
                     {"q7_poll_seconds", 1}};
        vars.update(extra);
        const fs::path vars_file = dir_ / "extra-vars.json";
        write_file(vars_file, vars.dump(2));
        const fs::path ansible = dir_ / "ansible";
        std::vector<std::string> argv = {"/usr/bin/env", "ANSIBLE_CONFIG=" Q7_ANSIBLE_DIR "/ansible.cfg",
                            "ANSIBLE_LOCAL_TEMP=" + (ansible / "local").string(),
                            "ANSIBLE_REMOTE_TMP=" + (ansible / "remote").string(),
                            "ANSIBLE_ASYNC_DIR=" + (ansible / "async").string(),
                            "ANSIBLE_SSH_CONTROL_PATH_DIR=" + (ansible / "cp").string(),
                            "ANSIBLE_NOCOLOR=1"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {Q7_ANSIBLE_PLAYBOOK, "-i", inventory.string(),
                            "-e", "@" + vars_file.string(), "--forks", std::to_string(size())});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(Q7_ANSIBLE_DIR "/" + playbook);
        return run_process(argv);
    }

    json report(const std::string& name) const {
        const std::string text = read_file((run_dir() / (name + ".json")).string());
        return json::parse(text, nullptr, false);
    }
    std::vector<std::map<std::string, std::string>> csv(const std::string& name) const {
        return parse_csv(read_file((run_dir() / (name + ".csv")).string()));
    }
    fs::path dir() const { return dir_; }
    void remove() const { fs::remove_all(dir_); }
    // The report's entry of unit i.
    static const json& entry(const json& report, int i) { return report.at("units").at(i); }

  private:
    fs::path dir_;
    std::vector<Unit> units_;
    std::string sha256_;
};

class FleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(Q7_ANSIBLE_PLAYBOOK).empty()) {
            GTEST_SKIP() << "ansible-playbook was not found when the build was configured: "
                            "scripts/install-deps installs Debian's ansible-core";
        }
    }
    // A fleet that failed stays for a look; one that passed takes its space back.
    void TearDown() override {
        if (!HasFailure()) {
            fleet.remove();
        }
    }
    Fleet fleet{fleet_size()};
};

// A unit's report entry with every chip of its upgrade upgraded, in campaign order.
void expect_every_chip_upgraded(const json& entry, const std::string& outcome) {
    SCOPED_TRACE(entry.value("unit", "?"));
    EXPECT_EQ(entry.value("outcome", ""), outcome);
    EXPECT_FALSE(entry.contains("why")) << entry.dump();
    const json& chips = entry.at("chips");
    ASSERT_EQ(chips.size(), kCampaign.size());
    for (size_t c = 0; c < kCampaign.size(); ++c) {
        EXPECT_EQ(chips[c].value("channel", -1), kCampaign[c].channel);
        EXPECT_EQ(chips[c].value("chip", -1), kCampaign[c].chip);
        EXPECT_EQ(chips[c].value("connector", ""), kCampaign[c].connector);
        EXPECT_EQ(chips[c].value("upgraded", false), true);
        EXPECT_EQ(chips[c].value("result", -1), 0);
        EXPECT_EQ(chips[c].value("result_name", ""), "ok");
    }
}

// A unit's report entry with the four chips of each board on `connectors` upgraded, in
// campaign order, and no other chip listed.
constexpr size_t kBoardChips = 4;
void expect_board_upgraded(const json& entry, const std::string& outcome,
                           const std::string& connectors) {
    SCOPED_TRACE(entry.value("unit", "?"));
    EXPECT_EQ(entry.value("outcome", ""), outcome);
    EXPECT_FALSE(entry.contains("why")) << entry.dump();
    std::vector<ChipPlace> expected;
    for (const ChipPlace& place : kCampaign) {
        if (connectors.find(place.connector) != std::string::npos) {
            expected.push_back(place);
        }
    }
    const json& chips = entry.at("chips");
    ASSERT_EQ(chips.size(), expected.size());
    for (size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(chips[c].value("channel", -1), expected[c].channel);
        EXPECT_EQ(chips[c].value("chip", -1), expected[c].chip);
        EXPECT_EQ(chips[c].value("connector", ""), expected[c].connector);
        EXPECT_EQ(chips[c].value("upgraded", false), true);
        EXPECT_EQ(chips[c].value("result_name", ""), "ok");
    }
}

// The places of the chips of a report entry that were not upgraded.
std::set<std::pair<int, int>> chips_not_upgraded(const json& entry) {
    std::set<std::pair<int, int>> places;
    for (const json& chip : entry.at("chips")) {
        if (!chip.value("upgraded", true)) {
            places.insert({chip.value("channel", -1), chip.value("chip", -1)});
        }
    }
    return places;
}

// The rollout's own page of a mixed fleet in headless Chromium: it loads with no error, its
// counts of units by outcome are the JSON report's, and the failed chip of `failed_unit` has
// a cell that names it and gives its reason. Skipped without chromium.
void expect_page_shows_report(const fs::path& page, const json& report,
                              const std::string& failed_unit) {
    const std::optional<std::string> chromium = Browser::find();
    if (!chromium) {
        std::printf("chromium not found: the fleet's page is not checked in a browser\n");
        return;
    }
    ASSERT_TRUE(fs::exists(page)) << page;
    Browser browser(*chromium, page.parent_path() / "browser-profile");
    browser.load("file://" + page.string());
    EXPECT_TRUE(browser.errors().empty()) << browser.errors().front();
    std::map<std::string, int> expected;
    std::string reason;
    for (const json& unit : report.at("units")) {
        ++expected[unit.at("outcome").get<std::string>()];
        if (unit.at("unit") == failed_unit) {
            for (const json& chip : unit.at("chips")) {
                if (chip.at("upgraded") == false) {
                    reason = chip.at("why").get<std::string>();
                }
            }
        }
    }
    const json shown = browser.evaluate(R"js(
(() => {
  const counts = {};
  for (const e of document.getElementById("unit-counts").querySelectorAll("[data-count]")) {
    const n = Number(e.querySelector(".n").textContent);
    if (n) counts[e.dataset.count] = n;
  }
  return counts;
})())js");
    std::map<std::string, int> got;
    for (const auto& [outcome, n] : shown.items()) {
        got[outcome] = n.get<int>();
    }
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(reason.empty());
    const json titles = browser.evaluate(
        "[...document.querySelectorAll('#grid .unit')].filter((t) => t.querySelector('.name')"
        ".textContent === " + json(failed_unit).dump() + ").flatMap((t) => [...t.querySelectorAll"
        "('.cell.failed')].map((c) => c.title + ' | ' + c.getAttribute('aria-label')))");
    ASSERT_EQ(titles.size(), 1u) << titles;
    EXPECT_NE(titles[0].get<std::string>().find(reason), std::string::npos) << titles[0] << reason;
    // Kept beside the other pages' screenshots in the build folder.
    fs::create_directories(Q7_ARTIFACT_DIR);
    const fs::path shot = fs::path(Q7_ARTIFACT_DIR) / "fleet-rollout-report.png";
    std::ofstream(shot, std::ios::binary) << browser.screenshot();
    std::printf("the mixed fleet's page: %s\n", shot.c_str());
}

TEST_F(FleetTest, CleanRolloutUpgradesEveryChipAndASecondRunChangesNothing) {
    const std::string deb_dir = (fleet.dir() / "package").string();
    const ProcessResult cpack =
        run_process({Q7_CPACK, "--config", Q7_CPACK_CONFIG, "-G", "DEB", "-B", deb_dir});
    ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
    std::string deb;
    for (const auto& file : fs::directory_iterator(deb_dir)) {
        if (file.path().extension() == ".deb") {
            deb = file.path().string();
        }
    }
    ASSERT_FALSE(deb.empty()) << cpack.out;
    // Units with one board, the most common kind, upgraded with the detected board only, by
    // the command's own option or by q7_boards; a unit of two boards, whose empty connector
    // does not count; units whose command starts the program through nice, or with an option
    // that changes nothing of what is flashed, and are found already upgraded all the same.
    Unit by_boards = one_board_unit("--boards=J3");
    by_boards.options.clear();
    by_boards.vars["q7_boards"] = json::array({"J3"});
    Unit two_boards;
    two_boards.sim = "--boards=J2,J4";
    two_boards.vars["q7_boards"] = json::array({"J2", "J4"});
    const std::map<int, std::string> one_board = {
        {fleet.add_unit(one_board_unit("--boards=J2")), "J2"},
        {fleet.add_unit(one_board_unit("--boards=J3")), "J3"},
        {fleet.add_unit(one_board_unit("--boards=J4")), "J4"},
        {fleet.add_unit(by_boards), "J3"},
        {fleet.add_unit(two_boards), "J2 J4"},
    };
    const int two_boards_unit = fleet.size() - 1;
    fleet.unit(1).options = "--parallel";
    const int through_nice = 2;
    fleet.unit_vars(through_nice);  // writes the programs
    fleet.unit(through_nice).vars["q7_upgrade_command"] = "nice -n 1 " + fleet.program(through_nice, "q7-upgrade").string();
    fleet.add_package_databases(deb);

    const ProcessResult first = fleet.run("upgrade.yml", {{"q7_package", deb}});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report.value("format", 0), 1);
    EXPECT_EQ(report.value("image_sha256", ""), fleet.sha256());
    EXPECT_TRUE(report.at("stopped").is_null());
    ASSERT_EQ(report.at("units").size(), static_cast<size_t>(fleet.size()));
    std::map<std::string, std::string> results_before;
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        EXPECT_EQ(Fleet::entry(report, i).value("unit", ""), Fleet::name(i));
        if (one_board.count(i)) {
            expect_board_upgraded(Fleet::entry(report, i), "upgraded", one_board.at(i));
        } else {
            expect_every_chip_upgraded(Fleet::entry(report, i), "upgraded");
        }
        EXPECT_EQ(sha256_of(fleet.unit_image(i)), fleet.sha256());
        // The result file the unit keeps is the one the controller got.
        const std::string result = read_file(fleet.upgrade_result(i).string());
        EXPECT_EQ(json::parse(result, nullptr, false)["image"]["sha256"], fleet.sha256());
        EXPECT_EQ(
            read_file(
                (fleet.run_dir() / "results" / (Fleet::name(i) + "-upgrade.json")).string()),
            result);
        results_before[Fleet::name(i)] = result;
        const ProcessResult installed = run_process(
            {Q7_DPKG_QUERY, "--admindir=" + (fleet.root(i) / "var/lib/dpkg").string(), "--show",
             "--showformat=${db:Status-Status} ${Version}", "q7-control-unit"});
        EXPECT_EQ(installed.out, "installed " Q7_VERSION);
        EXPECT_TRUE(fs::exists(fleet.root(i) / "usr/bin/q7-upgrade"));
        // The unit's metrics, where its node_exporter serves them.
        const fs::path metrics = fleet.root(i) / "var/lib/prometheus/node-exporter/q7-upgrade.prom";
        const std::string text = read_file(metrics.string());
        // The program's own exit status: 2 on the unit of two boards, for its empty connector.
        const std::string status = i == two_boards_unit ? "2" : "0";
        EXPECT_NE(text.find("\nq7_run_exit_status{program=\"q7-upgrade\"} " + status + "\n"), std::string::npos)
            << metrics << "\n" << text;
        EXPECT_NE(text.find("q7_image_info{program=\"q7-upgrade\",path="), std::string::npos) << text;
        if (std::string(Q7_PROMTOOL).empty() || i > 0) {
            continue;  // one unit's file is enough to check the format
        }
        const ProcessResult check = run_host_process({Q7_PROMTOOL, "check", "metrics"}, metrics.string());
        EXPECT_EQ(check.status, 0) << check.out << check.err << text;
    }
    const auto rows = fleet.csv("fleet-report");
    ASSERT_EQ(rows.size(), kCampaign.size() * (fleet.size() - one_board.size()) +
                               kBoardChips * (one_board.size() + 1));
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("outcome"), "upgraded");
        EXPECT_EQ(row.at("upgraded"), "true");
        EXPECT_EQ(row.at("result_name"), "ok");
    }

    const ProcessResult second = fleet.run("upgrade.yml", {{"q7_package", deb}});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const json again = fleet.report("fleet-report");
    const auto changed = recap_changed(second.out);
    ASSERT_EQ(changed.size(), static_cast<size_t>(fleet.size())) << second.out;
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        if (one_board.count(i)) {
            expect_board_upgraded(Fleet::entry(again, i), "already upgraded", one_board.at(i));
        } else {
            expect_every_chip_upgraded(Fleet::entry(again, i), "already upgraded");
        }
        EXPECT_EQ(changed.at(Fleet::name(i)), 0);
        // Not run again: the result file is the first run's, and none was set aside.
        EXPECT_EQ(read_file(fleet.upgrade_result(i).string()), results_before[Fleet::name(i)]);
        EXPECT_FALSE(fs::exists(fleet.state_dir(i) / "upgrade-result.previous.json"));
    }
}

// A rollout limited to some units reports those units and names the others as left out by
// the limit, without touching them; every run, limited or not, keeps its reports in a folder
// of its own, and "latest" names the last.
TEST_F(FleetTest, LimitedAndRepeatedRunsEachKeepAReportOfTheirOwn) {
    Fleet small(5);
    const auto names = [](const json& report, const char* key) {
        std::vector<std::string> found;
        for (const json& v : report.at(key)) {
            found.push_back(v.is_object() ? v.value("unit", "") : v.get<std::string>());
        }
        return found;
    };
    const ProcessResult limited = small.run("upgrade.yml", json::object(), {"--limit", "unit-02,unit-04"});
    ASSERT_EQ(limited.status, 0) << limited.out << limited.err;
    const fs::path first_run = fs::read_symlink(small.run_dir());
    const json first = small.report("fleet-report");
    ASSERT_FALSE(first.is_discarded()) << limited.out;
    EXPECT_EQ(first.value("limit", ""), "unit-02,unit-04");
    EXPECT_EQ(names(first, "units"), (std::vector<std::string>{"unit-02", "unit-04"}));
    EXPECT_EQ(names(first, "left_out"), (std::vector<std::string>{"unit-01", "unit-03", "unit-05"}));
    for (const json& entry : first.at("units")) {
        expect_every_chip_upgraded(entry, "upgraded");
    }
    EXPECT_EQ(small.csv("fleet-report").size(), 2 * kCampaign.size());
    for (int i : {0, 2, 4}) {
        EXPECT_FALSE(fs::exists(small.unit_image(i))) << Fleet::name(i);
    }
    EXPECT_TRUE(fs::exists(small.run_dir() / "results" / "unit-02-upgrade.json"));
    EXPECT_FALSE(fs::exists(small.run_dir() / "results" / "unit-01-upgrade.json"));

    // The whole fleet: the limited run's units are already upgraded, the rest upgraded now.
    const ProcessResult whole = small.run("upgrade.yml");
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const json second = small.report("fleet-report");
    ASSERT_NE(fs::read_symlink(small.run_dir()), first_run);
    EXPECT_TRUE(second.at("limit").is_null());
    EXPECT_TRUE(second.at("left_out").empty());
    for (int i = 0; i < small.size(); ++i) {
        expect_every_chip_upgraded(Fleet::entry(second, i), i == 1 || i == 3 ? "already upgraded" : "upgraded");
    }
    // The first run's reports are as they were.
    const json kept = json::parse(read_file((small.report_dir() / first_run / "fleet-report.json").string()), nullptr, false);
    EXPECT_EQ(kept, first);
    EXPECT_TRUE(fs::exists(small.report_dir() / first_run / "fleet-report.html"));

    // The controller named in the limit beside a unit changes nothing of the above.
    const ProcessResult with_localhost = small.run("board-test.yml", {{"q7_board_test_seconds", 1}},
                                                   {"--limit", "unit-03,localhost"});
    ASSERT_EQ(with_localhost.status, 0) << with_localhost.out << with_localhost.err;
    const json board = small.report("board-test-report");
    EXPECT_EQ(names(board, "units"), (std::vector<std::string>{"unit-03"}));
    EXPECT_EQ(names(board, "left_out").size(), 4u);
    EXPECT_EQ(json::parse(read_file((small.report_dir() / first_run / "fleet-report.json").string()), nullptr, false),
              first);
    small.remove();
}

TEST_F(FleetTest, FailingChipsAreReportedChipByChipWhileTheRolloutGoesOn) {
    // Batches of 1, 10 % and the rest. The second batch's one failure out of two (four with
    // 48 units) is not more than the threshold of 50 %, so the third batch goes ahead.
    constexpr int kSilentChip = 1;    // second batch
    constexpr int kRefusedBlock = 5;  // third batch, from here on
    constexpr int kNoJ4 = 8;
    constexpr int kUnreachable = 11;
    constexpr int kUpgradedBefore = 14;
    constexpr int kInterruptedBefore = 17;
    constexpr int kOtherImageBefore = 19;
    constexpr int kGarbageBefore = 20;
    constexpr int kStoppedBySignal = 22;
    constexpr int kTimedOut = 23;
    fleet.unit(kSilentChip).sim += " --fault=silent:8:1";
    fleet.unit(kStoppedBySignal).sim += " --signal=TERM@5";
    // On real time the campaign takes about a minute: the role stops it after one second.
    fleet.unit(kTimedOut).sim += " --realtime";
    fleet.unit(kTimedOut).vars["q7_upgrade_timeout"] = 1;
    fleet.unit(kRefusedBlock).sim += " --fault=status:3:0:5:16";
    fleet.unit(kNoJ4).sim = "--boards=J2,J3";
    fleet.unit(kUnreachable).unreachable = true;
    fleet.run_upgrade_before(kUpgradedBefore, {});
    fleet.run_upgrade_before(kInterruptedBefore, {"--signal=TERM@2"});
    fleet.run_upgrade_before(kOtherImageBefore, {"--firmware-size=4096"});
    write_file(fleet.upgrade_result(kGarbageBefore), "{\"format\": 1, \"chips\": [");
    const std::string upgraded_before = read_file(fleet.upgrade_result(kUpgradedBefore).string());

    const ProcessResult r = fleet.run("upgrade.yml", {{"q7_max_fail_percentage", 50}});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded());
    EXPECT_TRUE(report.at("stopped").is_null());

    const std::map<int, std::set<std::pair<int, int>>> kFailedChips = {
        {kSilentChip, {{8, 1}}},
        {kRefusedBlock, {{3, 0}}},
        {kNoJ4, {{3, 0}, {12, 0}, {3, 1}, {12, 1}}},
    };
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(report, i);
        if (kFailedChips.count(i)) {
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_EQ(chips_not_upgraded(entry), kFailedChips.at(i));
            EXPECT_EQ(entry.at("chips").size(), kCampaign.size());
            EXPECT_NE(entry.value("why", "").find("not upgraded"), std::string::npos);
        } else if (i == kUnreachable) {
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_NE(entry.value("why", "").find("cannot be reached"), std::string::npos);
            EXPECT_TRUE(entry.at("chips").empty());
        } else if (i == kStoppedBySignal) {
            // Its result file, written on the signal, came back and shows how far it got.
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_NE(entry.value("why", "").find("exit status 143"), std::string::npos)
                << entry.dump();
            ASSERT_EQ(entry.at("chips").size(), kCampaign.size()) << entry.dump();
            EXPECT_EQ(entry.at("chips").back().value("result_name", ""), "not reached");
            const json result = json::parse(
                read_file(
                    (fleet.run_dir() / "results" / (Fleet::name(i) + "-upgrade.json")).string()),
                nullptr, false);
            EXPECT_EQ(result.value("interrupted", false), true);
        } else if (i == kTimedOut) {
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_NE(entry.value("why", "").find("did not end within 1 s"), std::string::npos)
                << entry.dump();
        } else if (i == kUpgradedBefore) {
            expect_every_chip_upgraded(entry, "already upgraded");
            EXPECT_FALSE(fs::exists(fleet.unit_image(i)));
            EXPECT_EQ(read_file(fleet.upgrade_result(i).string()), upgraded_before);
        } else {
            // Last results of an interrupted run, of another image or unreadable count for
            // nothing.
            expect_every_chip_upgraded(entry, "upgraded");
        }
    }
    // The CSV: one row per chip of each unit with chips, one for each other unit.
    const auto rows = fleet.csv("fleet-report");
    size_t expected_rows = 0;
    for (const json& entry : report.at("units")) {
        expected_rows += std::max<size_t>(1, entry.at("chips").size());
    }
    EXPECT_EQ(rows.size(), expected_rows);
    std::map<std::string, int> not_upgraded_rows;
    for (const auto& row : rows) {
        if (row.at("upgraded") == "false") {
            ++not_upgraded_rows[row.at("unit")];
            EXPECT_FALSE(row.at("chip_why").empty());
        }
        if (row.at("unit") == Fleet::name(kUnreachable)) {
            EXPECT_EQ(row.at("outcome"), "failed");
            EXPECT_EQ(row.at("channel"), "");
        }
    }
    EXPECT_EQ(not_upgraded_rows[Fleet::name(kSilentChip)], 1);
    EXPECT_EQ(not_upgraded_rows[Fleet::name(kRefusedBlock)], 1);
    EXPECT_EQ(not_upgraded_rows[Fleet::name(kNoJ4)], 4);
    for (int i : {0, 2, kGarbageBefore, kInterruptedBefore, kOtherImageBefore, kUpgradedBefore}) {
        EXPECT_EQ(not_upgraded_rows.count(Fleet::name(i)), 0u) << Fleet::name(i);
    }
    expect_page_shows_report(fleet.run_dir() / "fleet-report.html", report,
                             Fleet::name(kSilentChip));
}

// A unit whose lock another program holds (the test holds it, as a station running there
// would): the rollout reports it busy, with its program's line naming the holder, flashes
// nothing there and does not count it as failed; once the holder has ended, a second run
// upgrades it and leaves the others alone.
TEST_F(FleetTest, BusyUnitIsReportedAndUpgradedOnceItsHolderHasEnded) {
    // The second batch (two units with 24): counted as failed, it would stop the rollout.
    constexpr int kBusy = 1;
    const fs::path lock_dir = fleet.dir() / "lock";
    fs::create_directories(lock_dir);
    fleet.unit(kBusy).sim += " --lock-dir=" + lock_dir.string();
    const fs::path lock = lock_dir / "q7-control-unit.lock";
    fleet.unit(kBusy).vars["q7_lock_file"] = lock.string();
    const fs::path image = fleet.root(kBusy) / "usr/bin/tq7251_v3.bin";
    const bool had_image = fs::exists(image);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string record = "q7-station " + std::to_string(::getpid()) + " 1767254400\n";
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const ProcessResult held = fleet.run("upgrade.yml");
    EXPECT_EQ(held.status, 2) << held.out << held.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << held.out;
    EXPECT_TRUE(report.at("stopped").is_null()) << report.dump(2);
    // Refused as the rollout puts the image in place, under the unit's lock.
    const std::string holder = "the unit is busy: q7-station (pid " + std::to_string(::getpid()) +
                               ") holds its lock " + lock.string() +
                               " since 2026-01-01T08:00:00Z; nothing was changed";
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(report, i);
        if (i != kBusy) {
            expect_every_chip_upgraded(entry, "upgraded");
            continue;
        }
        EXPECT_EQ(entry.value("outcome", ""), "busy");
        EXPECT_EQ(entry.value("why", "").rfind(holder, 0), 0u) << entry.dump();
        EXPECT_TRUE(entry.at("chips").empty());
        // Not flashed: the program wrote nothing, and the held lock is the station's still.
        EXPECT_FALSE(fs::exists(fleet.upgrade_result(i)));
        EXPECT_FALSE(fs::exists(fleet.root(i) / "var/lib/prometheus/node-exporter/q7-upgrade.prom"));
        EXPECT_EQ(read_file(lock.string()), record);
        EXPECT_EQ(fs::exists(image), had_image) << "the image was put in place under the holder";
    }
    size_t busy_rows = 0;
    for (const auto& row : fleet.csv("fleet-report")) {
        if (row.at("outcome") == "busy") {
            ++busy_rows;
            EXPECT_EQ(row.at("unit"), Fleet::name(kBusy));
            EXPECT_EQ(row.at("why").rfind(holder, 0), 0u) << row.at("why");
        }
    }
    EXPECT_EQ(busy_rows, 1u);
    EXPECT_NE(held.out.find("busy: " + holder), std::string::npos) << held.out;

    ::close(fd);  // the holder has ended
    const ProcessResult freed = fleet.run("upgrade.yml");
    ASSERT_EQ(freed.status, 0) << freed.out << freed.err;
    const json again = fleet.report("fleet-report");
    for (int i = 0; i < fleet.size(); ++i) {
        expect_every_chip_upgraded(Fleet::entry(again, i), i == kBusy ? "upgraded" : "already upgraded");
    }
    EXPECT_TRUE(fs::exists(fleet.upgrade_result(kBusy)));
}

TEST_F(FleetTest, FailingCanaryStopsTheRolloutBeforeTheNextBatch) {
    fleet.unit(0).sim += " --fault=silent:1:0";

    const ProcessResult r = fleet.run("upgrade.yml");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    const json& canary = Fleet::entry(report, 0);
    EXPECT_EQ(canary.value("outcome", ""), "failed");
    EXPECT_EQ(chips_not_upgraded(canary), (std::set<std::pair<int, int>>{{1, 0}}));
    EXPECT_NE(report.value("stopped", "").find("after batch 1"), std::string::npos)
        << report.dump(2);
    for (int i = 1; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(report, i);
        EXPECT_EQ(entry.value("outcome", ""), "not reached");
        EXPECT_EQ(entry.value("why", ""), report.value("stopped", ""));
        EXPECT_TRUE(entry.at("chips").empty());
        EXPECT_FALSE(fs::exists(fleet.unit_image(i)));
        EXPECT_FALSE(fs::exists(fleet.state_dir(i)));
    }
    const auto rows = fleet.csv("fleet-report");
    EXPECT_EQ(rows.size(), kCampaign.size() + fleet.size() - 1);
}

TEST_F(FleetTest, WrongDigestCopiesTheImageToNoUnit) {
    const std::string wrong(64, 'a');

    const ProcessResult r = fleet.run("upgrade.yml", {{"q7_image_sha256", wrong}});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_EQ(report.value("image_sha256", ""), wrong);
    EXPECT_EQ(report.value("image_sha256_found", ""), fleet.sha256());
    const std::string stopped = report.value("stopped", "");
    EXPECT_NE(stopped.find(fleet.sha256()), std::string::npos) << stopped;
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        EXPECT_EQ(Fleet::entry(report, i).value("outcome", ""), "not reached");
        EXPECT_EQ(Fleet::entry(report, i).value("why", ""), stopped);
        EXPECT_FALSE(fs::exists(fleet.unit_image(i)));
    }
}

TEST_F(FleetTest, BoardTestReportsEachChip) {
    // Third batch only (the last units, whatever the fleet's size), two failures out of 21 or
    // more: under the default threshold.
    const int kNoNonce = fleet.size() - 5;
    const int kNoChipTemperature = fleet.size() - 2;
    fleet.unit(kNoNonce).sim += " --fault=no-nonce:8:1";
    fleet.unit(kNoChipTemperature).sim += " --fault=ignore:1:0:10";
    // Three boards fitted, of which the test covers the one detected.
    const int kThreeBoards = fleet.size() - 3;
    fleet.unit(kThreeBoards).vars["q7_boards"] = json::array({"J2", "J3", "J4"});

    const ProcessResult r = fleet.run("board-test.yml", {{"q7_board_test_seconds", 3}});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("board-test-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_TRUE(report.at("stopped").is_null());
    const std::map<int, std::pair<int, int>> kFailedChip = {{kNoNonce, {8, 1}},
                                                            {kNoChipTemperature, {1, 0}}};
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(report, i);
        const json& chips = entry.at("chips");
        ASSERT_EQ(chips.size(), 4u);
        EXPECT_EQ(entry.value("outcome", ""), kFailedChip.count(i) ? "failed" : "passed");
        EXPECT_EQ(entry.value("board", ""), "J2");
        EXPECT_EQ(entry.at("boards_not_tested"),
                  i == kThreeBoards ? json::array({"J3", "J4"}) : json::array());
        for (const json& chip : chips) {
            const bool failing =
                kFailedChip.count(i) &&
                kFailedChip.at(i) == std::pair{chip.value("channel", -1), chip.value("chip", -1)};
            EXPECT_EQ(chip.value("connector", ""), "J2");
            EXPECT_EQ(chip.value("passed", !failing), !failing) << chip.dump();
            EXPECT_EQ(chip.at("why").empty(), !failing) << chip.dump();
        }
        EXPECT_TRUE(fs::exists(fleet.state_dir(i) / "board-test-result.json"));
        // The board's verdict where the unit's node_exporter serves it.
        const std::string metrics = read_file(
            (fleet.root(i) / "var/lib/prometheus/node-exporter/q7-board-test.prom").string());
        EXPECT_NE(metrics.find(std::string("\nq7_board_passed{program=\"q7-board-test\",connector=\"J2\"} ") +
                               (kFailedChip.count(i) ? "0" : "1") + "\n"),
                  std::string::npos)
            << metrics;
    }
    const auto rows = fleet.csv("board-test-report");
    ASSERT_EQ(rows.size(), 4u * fleet.size());
    int failed_rows = 0;
    for (const auto& row : rows) {
        failed_rows += row.at("passed") == "false";
        EXPECT_EQ(row.at("board"), "J2");
        EXPECT_EQ(row.at("boards_not_tested"), row.at("unit") == Fleet::name(kThreeBoards) ? "J3 J4" : "");
    }
    EXPECT_EQ(failed_rows, 2);
    // The page lists the unit of three boards among those that need attention.
    if (const std::optional<std::string> chromium = Browser::find()) {
        Browser browser(*chromium, fleet.dir() / "browser-profile");
        browser.load("file://" + (fleet.run_dir() / "board-test-report.html").string());
        EXPECT_TRUE(browser.errors().empty()) << browser.errors().front();
        const json listed = browser.evaluate(
            "[...document.querySelectorAll('#attention-list li')].map((li) => li.textContent)");
        bool flagged = false;
        for (const json& item : listed) {
            flagged |= item.get<std::string>().find(Fleet::name(kThreeBoards) + " passed (board J2 tested; J3, J4 fitted and not tested)") == 0;
        }
        EXPECT_TRUE(flagged) << listed;
    }
}

namespace forged {

// A genuine result file of the all-chips upgrade with the fleet's image, as text.
json genuine(Fleet& fleet, int i, const std::vector<std::string>& sim = {},
             const std::vector<std::string>& options = {"--wait=30"}) {
    fleet.run_upgrade_before(i, sim, options);
    return json::parse(read_file(fleet.upgrade_result(i).string()), nullptr, false);
}

}  // namespace forged

// What a unit left as its last result counts only when it is a whole, well-typed run of the
// command the role runs now; anything else is flashed. What a program sends back is read by
// the same rules, and a unit with a forged one fails with a short reason.
TEST_F(FleetTest, ForgedOrPartialResultsAreNotTrusted) {
    struct LastCase {
        const char* name;
        std::function<void(Fleet&, int)> make;
        bool trusted;
    };
    const auto edit = [](std::function<void(json&)> change) {
        return [change](Fleet& f, int i) {
            json doc = forged::genuine(f, i);
            change(doc);
            write_file(f.upgrade_result(i), doc.dump(2) + "\n");
        };
    };
    const std::vector<LastCase> last_cases = {
        {"genuine, digest in capitals", edit([](json& d) {
             std::string sha = d["image"]["sha256"];
             std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
             d["image"]["sha256"] = sha;
         }),
         true},
        {"a string where a boolean belongs", edit([](json& d) { d["chips"][3]["upgraded"] = "true"; }),
         false},
        {"a missing field", edit([](json& d) { d.erase("interrupted"); }), false},
        {"a format of the future", edit([](json& d) { d["format"] = 2; }), false},
        {"four of twelve chips", edit([](json& d) { d["chips"].erase(d["chips"].begin() + 4, d["chips"].end()); }),
         false},
        {"a one-chip run",
         [](Fleet& f, int i) { forged::genuine(f, i, {}, {"--wait=30", "12", "1"}); }, false},
        {"options that change nothing of what is flashed",
         [](Fleet& f, int i) { forged::genuine(f, i, {}, {"--parallel", "--wait=90"}); }, true},
        {"an interrupted run", [](Fleet& f, int i) { forged::genuine(f, i, {"--signal=TERM@2"}); }, false},
        {"a link to a genuine result",
         [](Fleet& f, int i) {
             forged::genuine(f, i);
             const fs::path kept = f.dir() / (Fleet::name(i) + "-kept.json");
             fs::rename(f.upgrade_result(i), kept);
             fs::create_symlink(kept, f.upgrade_result(i));
         },
         false},
        {"an oversized file", edit([](json& d) { d["padding"] = std::string(1100000, ' '); }), false},
    };
    struct NewCase {
        const char* name;
        std::function<std::string(const json&)> make;  // from a genuine result
        bool as_link;
        const char* why;
    };
    const std::vector<NewCase> new_cases = {
        {"a string where a boolean belongs",
         [](json d) {
             d["chips"][0]["upgraded"] = "false";
             return d.dump();
         },
         false, "the result file is not valid: chips[0].upgraded is a string, not a boolean"},
        {"a link", [](const json& d) { return d.dump(); }, true,
         "the result file is a symbolic link, which is not followed"},
        {"an oversized file",
         [](json d) {
             d["padding"] = std::string(1100000, ' ');
             return d.dump();
         },
         false, "more than the 1048576"},
        {"no JSON", [](const json&) { return std::string("{\"format\": 1,"); }, false,
         "the result file is no JSON"},
        {"a template and a formula in a chip's why",
         [](json d) {
             d["exit_status"] = 2;
             d["chips"][0]["upgraded"] = false;
             d["chips"][0]["why"] = "=HYPERLINK(\"http://x\") {{ 6 * 7 }}";
             return d.dump();
         },
         false, "(=HYPERLINK(\"http://x\") {{ 6 * 7 }})"},
    };

    // The fleet: the last-result cases, the new-result cases, then a unit whose state folder
    // cannot be made.
    const int first_new = static_cast<int>(last_cases.size());
    const int not_a_folder = first_new + static_cast<int>(new_cases.size());
    ASSERT_LT(not_a_folder, fleet.size());
    for (size_t c = 0; c < last_cases.size(); ++c) {
        last_cases[c].make(fleet, static_cast<int>(c));
    }
    const json template_doc = forged::genuine(fleet, first_new);
    fs::remove(fleet.upgrade_result(first_new));
    for (size_t c = 0; c < new_cases.size(); ++c) {
        Unit& u = fleet.unit(first_new + static_cast<int>(c));
        u.forged_result = new_cases[c].make(template_doc);
        u.result_as_link = new_cases[c].as_link;
        write_file(fleet.unit_image(first_new + static_cast<int>(c)), "");  // replaced by the role
    }
    write_file(fleet.state_dir(not_a_folder), "a file where the state folder belongs");

    // One batch after the canary, so that its failures stop nothing: no unit is left.
    const ProcessResult r = fleet.run("upgrade.yml", {{"q7_batches", json::array({1, "100%"})}});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_TRUE(report.at("stopped").is_null()) << report.value("stopped", "");
    for (size_t c = 0; c < last_cases.size(); ++c) {
        SCOPED_TRACE(std::string("last result: ") + last_cases[c].name);
        const json& entry = Fleet::entry(report, static_cast<int>(c));
        expect_every_chip_upgraded(entry, last_cases[c].trusted ? "already upgraded" : "upgraded");
        EXPECT_EQ(fs::exists(fleet.unit_image(static_cast<int>(c))), !last_cases[c].trusted);
    }
    for (size_t c = 0; c < new_cases.size(); ++c) {
        SCOPED_TRACE(std::string("new result: ") + new_cases[c].name);
        const int i = first_new + static_cast<int>(c);
        const json& entry = Fleet::entry(report, i);
        EXPECT_EQ(entry.value("outcome", ""), "failed");
        const std::string why = entry.value("why", "");
        EXPECT_NE(why.find(new_cases[c].why), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        EXPECT_LT(why.size(), 600u) << why;
    }
    // Nothing of what a link points to lands on the controller.
    EXPECT_FALSE(fs::exists(fleet.run_dir() / "results" / (Fleet::name(first_new + 1) + "-upgrade.json")));
    const std::string folder_why = Fleet::entry(report, not_a_folder).value("why", "");
    EXPECT_NE(folder_why.find("File exists"), std::string::npos) << folder_why;
    EXPECT_EQ(folder_why.find('\n'), std::string::npos) << folder_why;

    // The CSV: the formula in a why begins with an apostrophe; a number stays a number.
    bool formula_seen = false;
    for (const auto& row : fleet.csv("fleet-report")) {
        for (const auto& [key, value] : row) {
            ASSERT_FALSE(!value.empty() && std::string("=+-@\t\r").find(value[0]) != std::string::npos &&
                         !(key == "result" && value.find_first_not_of("-0123456789") == std::string::npos))
                << key << ": " << value;
        }
        formula_seen |= row.at("chip_why").rfind("'=HYPERLINK", 0) == 0;
    }
    EXPECT_TRUE(formula_seen);
}

// A dry run reads the units and predicts; it changes nothing on any unit, writes its own
// report and exits 0 unless it predicts a failure.
TEST_F(FleetTest, DryRunPredictsAndChangesNothing) {
    const int upgraded_before = 2;
    forged::genuine(fleet, upgraded_before);
    const auto unit_files = [&] {
        std::set<std::string> files;
        for (const auto& f : fs::recursive_directory_iterator(fleet.dir() / "units")) {
            files.insert(f.path().string() + " " + (f.is_regular_file() ? read_file(f.path().string()) : ""));
        }
        return files;
    };
    const auto before = unit_files();

    const ProcessResult dry = fleet.run("upgrade.yml", json::object(), {"--check"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(unit_files(), before);
    EXPECT_FALSE(fs::exists(fleet.run_dir() / "fleet-report.json"));
    const json predicted = fleet.report("fleet-report.check");
    ASSERT_FALSE(predicted.is_discarded()) << dry.out;
    EXPECT_EQ(predicted.value("check_mode", false), true);
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(predicted, i);
        EXPECT_EQ(entry.value("outcome", ""), i == upgraded_before ? "already upgraded" : "would upgrade");
        EXPECT_EQ(entry.at("actions"), i == upgraded_before
                                           ? json::array()
                                           : json::array({"would copy the image", "would upgrade"}));
    }
    EXPECT_EQ(fleet.csv("fleet-report.check").size(),
              static_cast<size_t>(fleet.size() - 1) + kCampaign.size());

    // After a real run, the dry run predicts nothing to do; a unit gone is predicted to fail.
    const ProcessResult real = fleet.run("upgrade.yml");
    ASSERT_EQ(real.status, 0) << real.out << real.err;
    fleet.unit(fleet.size() - 1).unreachable = true;
    const ProcessResult again = fleet.run("upgrade.yml", json::object(), {"--check"});
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    const json second = fleet.report("fleet-report.check");
    for (int i = 0; i + 1 < fleet.size(); ++i) {
        EXPECT_EQ(Fleet::entry(second, i).value("outcome", ""), "already upgraded") << Fleet::name(i);
    }
    EXPECT_EQ(Fleet::entry(second, fleet.size() - 1).value("outcome", ""), "cannot be reached");

    // The board test's dry run.
    fleet.unit(fleet.size() - 1).unreachable = false;
    const ProcessResult board = fleet.run("board-test.yml", json::object(), {"--check"});
    EXPECT_EQ(board.status, 0) << board.out << board.err;
    const json board_report = fleet.report("board-test-report.check");
    ASSERT_FALSE(board_report.is_discarded()) << board.out;
    EXPECT_EQ(Fleet::entry(board_report, 0).value("outcome", ""), "would test");
    EXPECT_FALSE(fs::exists(fleet.state_dir(0) / "board-test-result.json"));
}

// Every variable is checked for its type and its range on the controller before any unit is
// contacted: one wrong value of each kind, set for a unit of its own or for all with -e,
// starts nothing, and the report says what is wrong.
TEST_F(FleetTest, WrongVariablesStartNothingAndTheReportSaysWhy) {
    Fleet small(7);
    struct Wrong {
        const char* name;
        json value;
        const char* why;
    };
    const std::vector<Wrong> wrong = {
        {"q7_root", json::array({"/a"}), "q7_root is a list, not a string"},
        {"q7_wait", "abc", "q7_wait is a string, not an integer"},
        {"q7_upgrade_command", json{{"a", 1}}, "q7_upgrade_command is an object, not a string"},
        {"q7_stop_grace", true, "q7_stop_grace is a boolean, not an integer"},
        {"q7_board_test_seconds", -5, "q7_board_test_seconds is an integer out of its range (1 to 86400)"},
        {"q7_textfile_dir", "a\nb", "q7_textfile_dir is a string with a control character in it"},
        {"q7_lock_file", "run/lock/q7.lock", "q7_lock_file is not an absolute path"},
    };
    ASSERT_LE(wrong.size(), static_cast<size_t>(small.size()));
    for (size_t i = 0; i < wrong.size(); ++i) {
        small.unit(static_cast<int>(i)).vars[wrong[i].name] = wrong[i].value;
    }
    const ProcessResult r = small.run("upgrade.yml");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = small.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    const std::string stopped = report.value("stopped", "");
    EXPECT_EQ(stopped.rfind("the rollout did not start: ", 0), 0u) << stopped;
    for (size_t i = 0; i < wrong.size(); ++i) {
        SCOPED_TRACE(wrong[i].name);
        const json& entry = Fleet::entry(report, static_cast<int>(i));
        EXPECT_EQ(entry.value("outcome", ""), "not reached");
        EXPECT_EQ(entry.value("why", ""), wrong[i].why);
    }
    for (int i = 0; i < small.size(); ++i) {
        EXPECT_FALSE(fs::exists(small.state_dir(i))) << Fleet::name(i);
        EXPECT_FALSE(fs::exists(small.unit_image(i))) << Fleet::name(i);
    }

    // A wrong value given to all with -e, the threshold's (a number): found before the canary.
    for (int i = 0; i < small.size(); ++i) {
        small.unit(i).vars = json::object();
    }
    const ProcessResult all = small.run("upgrade.yml", {{"q7_max_fail_percentage", 150}});
    EXPECT_EQ(all.status, 2) << all.out << all.err;
    const json second = small.report("fleet-report");
    EXPECT_NE(second.value("stopped", "").find("q7_max_fail_percentage is a number out of its range (0 to 100)"),
              std::string::npos)
        << second.dump();
    EXPECT_FALSE(fs::exists(small.unit_image(0)));
    // Given in the key=value form, a number is a string of digits, and is taken.
    const ProcessResult text = small.run("upgrade.yml", json::object(), {"-e", "q7_wait=30"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;

    // A host name that is not a plain name ends the playbook before anything reads it (Ansible
    // would evaluate the template in it wherever the names are used).
    const fs::path canary = small.dir() / "canary-name";
    json hosts = {{"unit-01", {{"ansible_connection", "local"}}},
                  {"unit-02{{ lookup('pipe', 'touch " + canary.string() + "') }}", {{"ansible_connection", "local"}}}};
    const ProcessResult odd = small.run_inventory("upgrade.yml", json{{"control_units", {{"hosts", hosts}}}},
                                                  json::object(), {});
    EXPECT_NE(odd.status, 0) << odd.out;
    EXPECT_NE(odd.out.find("must be a plain name"), std::string::npos) << odd.out << odd.err;
    EXPECT_FALSE(fs::exists(canary));
    small.remove();
}

// Every tag that the README names selects its steps, and the run still ends with a report of
// every unit: the controller's tasks run whatever the tags.
TEST_F(FleetTest, EveryTagRunsItsStepsAndWritesTheReport) {
    Fleet small(3);
    struct Tag {
        const char* tag;
        const char* playbook;
        const char* report;
        int status;
        const char* outcome;
        const char* why;
    };
    for (const Tag& t : {Tag{"package", "upgrade.yml", "fleet-report", 2, "failed", "the program was not run"},
                         Tag{"image", "upgrade.yml", "fleet-report", 2, "failed", "the program was not run"},
                         Tag{"upgrade", "upgrade.yml", "fleet-report", 0, "upgraded", ""},
                         Tag{"report", "upgrade.yml", "fleet-report", 0, "already upgraded", ""},
                         Tag{"test", "board-test.yml", "board-test-report", 0, "passed", ""}}) {
        SCOPED_TRACE(t.tag);
        fs::remove_all(small.report_dir());
        const ProcessResult r = small.run(t.playbook, {{"q7_batches", json::array({"100%"})}}, {"--tags", t.tag});
        EXPECT_EQ(r.status, t.status) << r.out << r.err;
        EXPECT_EQ(r.out.find("NO MORE HOSTS LEFT"), std::string::npos) << r.out;
        const json report = small.report(t.report);
        ASSERT_FALSE(report.is_discarded()) << r.out;
        for (int i = 0; i < small.size(); ++i) {
            const json& entry = Fleet::entry(report, i);
            EXPECT_EQ(entry.value("outcome", ""), t.outcome) << entry.dump();
            EXPECT_EQ(entry.value("why", "").rfind(t.why, 0), 0u) << entry.dump();
        }
        if (std::string(t.tag) == "image") {
            EXPECT_TRUE(fs::exists(small.unit_image(0)));  // the next tag's run flashes it
        }
    }
    small.remove();
}

// Batches given in the key=value form of -e end the playbook with a clear message before any
// unit is touched.
TEST_F(FleetTest, BatchesNotInTheJsonFormAreRefusedClearly) {
    const ProcessResult r =
        fleet.run("upgrade.yml", json::object(), {"-e", "q7_batches=[1, \"10%\", \"100%\"]"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("in the JSON form"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fleet.state_dir(0)));
    EXPECT_FALSE(fs::exists(fleet.unit_image(0)));
}

}  // namespace

// The fleet over real SSH, as on a farm: each unit is reached at an address of its own
// (127.0.1.N) through an sshd of its own, with its own host key, started by the test as the
// user who runs it, with a key generated for the run. As root, sshd needs its privilege
// separation folder /run/sshd: each sshd then runs in a mount namespace of its own, with a
// fresh /run, so the machine's is not touched. Q7_FLEET_SSH_UNITS sets the size (default 6).
extern char** environ;

namespace {

int ssh_fleet_size() {
    const char* text = std::getenv("Q7_FLEET_SSH_UNITS");
    const int n = text ? std::atoi(text) : 0;
    return n >= 4 ? n : 6;
}

class SshDaemon {
  public:
    SshDaemon(fs::path dir, std::string address, int port)
        : dir_(std::move(dir)), address_(std::move(address)), port_(port) {}
    ~SshDaemon() { stop(); }
    SshDaemon(const SshDaemon&) = delete;
    SshDaemon& operator=(const SshDaemon&) = delete;

    // A new host key (the known one until the next call of known_host()).
    bool make_host_key() {
        fs::remove(dir_ / "host_key");
        fs::remove(dir_ / "host_key.pub");
        return run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            (dir_ / "host_key").string()})
                   .status == 0;
    }
    std::string known_host() const {
        std::string key = read_file((dir_ / "host_key.pub").string());
        key = key.substr(0, key.find_last_of(' '));
        return "[" + address_ + "]:" + std::to_string(port_) + " " + key + "\n";
    }
    // `environment`: what every session of the unit gets (sshd's SetEnv).
    bool start(const fs::path& authorized_keys, const std::string& environment) {
        environment_ = environment;
        return start(authorized_keys);
    }
    bool start(const fs::path& authorized_keys) {
        write_file(dir_ / "sshd_config",
                   "ListenAddress " + address_ + ":" + std::to_string(port_) + "\nHostKey " +
                       (dir_ / "host_key").string() + "\nPidFile none\nAuthorizedKeysFile " +
                       authorized_keys.string() +
                       "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                       "StrictModes no\nPermitRootLogin prohibit-password\nLogLevel ERROR\n"

                       "Subsystem sftp internal-sftp\nSetEnv " + environment_ + "\n");
        std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f",
                                         (dir_ / "sshd_config").string()};
        if (geteuid() == 0) {
            argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec \"$@\"", "sh"};
            argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()});
        }
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Not the test's own output: a daemon left behind by a test that died must not keep
        // the test runner waiting for the end of that output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "sshd.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // Ready when it accepts a connection.
        for (int i = 0; i < 100; ++i) {
            if (!run_process({"/usr/bin/ssh-keyscan", "-T", "1", "-p", std::to_string(port_), address_})
                     .out.empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Ends the daemon and every session it serves: the connections drop.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        for (pid_t child : descendants(pid_)) {
            kill(child, SIGKILL);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // The processes below `root`, from the parent links in /proc.
    static std::vector<pid_t> descendants(pid_t root) {
        std::map<pid_t, std::vector<pid_t>> children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = read_file((entry.path() / "stat").string());
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            children[parent].push_back(std::stoi(name));
        }
        std::vector<pid_t> found;
        std::vector<pid_t> todo = {root};
        while (!todo.empty()) {
            const pid_t p = todo.back();
            todo.pop_back();
            for (pid_t c : children[p]) {
                found.push_back(c);
                todo.push_back(c);
            }
        }
        return found;
    }

    fs::path dir_;
    std::string address_;
    int port_;
    pid_t pid_ = -1;
    std::string environment_;
};

class SshFleetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(Q7_ANSIBLE_PLAYBOOK).empty() || !fs::exists("/usr/sbin/sshd")) {
            GTEST_SKIP() << "ansible-playbook or sshd is missing: scripts/install-deps installs "
                            "Debian's ansible-core and openssh-server";
        }
        const fs::path ssh = fleet.dir() / "ssh";
        fs::create_directories(ssh);
        ASSERT_EQ(run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                               (ssh / "client_key").string()})
                      .status,
                  0);
        fs::copy_file(ssh / "client_key.pub", ssh / "authorized_keys");
        // A port of this test process's own, so that side-by-side runs do not meet.
        port_ = 20000 + static_cast<int>(getpid() % 20000);
        for (int i = 0; i < fleet.size(); ++i) {
            const fs::path dir = ssh / Fleet::name(i);
            fs::create_directories(dir);
            daemons_.push_back(std::make_unique<SshDaemon>(dir, address(i), port_));
            ASSERT_TRUE(daemons_.back()->make_host_key());
            // A home of the unit's own, so that no start-up file of the user's shell runs; the
            // async jobs where the controller looks for them (ansible-mitogen takes the folder
            // from the unit's environment).
            fs::create_directories(dir / "home");
            ASSERT_TRUE(daemons_.back()->start(
                ssh / "authorized_keys",
                "HOME=" + (dir / "home").string() +
                    " ANSIBLE_ASYNC_DIR=" + (fleet.dir() / "ansible" / "async").string() +
                    " Q7_CANARY=" + canary_prefix().string()))
                << read_file((dir / "sshd.log").string());
        }
        write_known_hosts();
    }
    void TearDown() override {
        daemons_.clear();
        if (!HasFailure()) {
            fleet.remove();
        }
    }
    static std::string address(int i) { return "127.0.1." + std::to_string(i + 1); }
    // Where a planted expression that ran would leave its trace: files named canary-TAG in
    // the fleet's folder ($Q7_CANARY-TAG, for the controller and for every unit's session).
    fs::path canary_prefix() const { return fleet.dir() / "canary"; }
    // A canary without a folder lands where the controller or a unit's command runs: the
    // test's folder, or a unit's home.
    std::vector<std::string> canaries() const {
        std::vector<std::string> found;
        std::vector<fs::path> folders = {fleet.dir(), fs::current_path()};
        for (int i = 0; i < fleet.size(); ++i) {
            folders.push_back(fleet.dir() / "ssh" / Fleet::name(i) / "home");
        }
        for (const auto& folder : folders) {
            for (const auto& f : fs::directory_iterator(folder)) {
                if (f.path().filename().string().rfind("canary", 0) == 0) {
                    found.push_back(f.path().string());
                }
            }
        }
        return found;
    }
    void write_known_hosts() {
        std::string known;
        for (const auto& d : daemons_) {
            known += d->known_host();
        }
        write_file(fleet.dir() / "ssh" / "known_hosts", known);
    }

    // Runs a playbook over SSH; with `mitogen`, on Debian's ansible-mitogen strategy.
    ProcessResult run(const std::string& playbook, bool mitogen = false,
                      const std::vector<std::string>& options = {}) {
        const fs::path ssh = fleet.dir() / "ssh";
        const std::string user = getpwuid(geteuid())->pw_name;
        json hosts = json::object();
        for (int i = 0; i < fleet.size(); ++i) {
            json vars = fleet.unit_vars(i);
            vars.update({{"ansible_connection", "ssh"},
                         {"ansible_host", address(i)},
                         {"ansible_port", port_},
                         {"ansible_user", user},
                         {"ansible_ssh_private_key_file", (ssh / "client_key").string()},
                         {"ansible_ssh_common_args",
                          "-o UserKnownHostsFile=" + (ssh / "known_hosts").string() +
                              " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes"
                              " -o BatchMode=yes -o ConnectTimeout=5"},
                         {"ansible_python_interpreter", "/usr/bin/python3"}});
            vars.update(fleet.unit(i).vars);
            hosts[Fleet::name(i)] = vars;
        }
        std::vector<std::string> env = {"Q7_CANARY=" + canary_prefix().string()};
        if (mitogen) {
            env.insert(env.end(), {"ANSIBLE_STRATEGY_PLUGINS=" Q7_MITOGEN_STRATEGIES, "ANSIBLE_STRATEGY=mitogen_linear"});
        }
        return fleet.run_inventory(playbook, json{{"control_units", {{"hosts", hosts}}}},
                                   json::object(), options, env);
    }

    Fleet fleet{ssh_fleet_size()};
    int port_ = 0;
    std::vector<std::unique_ptr<SshDaemon>> daemons_;
};

// Units that start their run only after a marker file is written and a few seconds pass, so
// that the test can take their connection away in the meantime.
void delay_start(Fleet& fleet, int i, const fs::path& marker) {
    const fs::path real = fleet.program(i, "q7-upgrade");
    fleet.unit_vars(i);  // writes the programs
    const fs::path late = real.parent_path() / "late" / "q7-upgrade";
    write_file(late, "#!/bin/sh\ntouch " + marker.string() + "\nsleep 6\nexec " + real.string() + " \"$@\"\n");
    fs::permissions(late, fs::perms::owner_all, fs::perm_options::add);
    fleet.unit(i).vars["q7_upgrade_command"] = late.string();
}

void wait_for(const fs::path& marker) {
    for (int i = 0; i < 1200 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Plants a template expression that would leave a canary file on the controller in a result
// file (tests/fleet/plant.py): in every string field, every string of a list and a key of
// its own, each with a tag of its place ("all"), or in those that do not decide whether the
// file is trusted ("neutral": not the command line, the mode, the image's digest, nor a board
// test's verdicts).
void plant(const fs::path& file, const std::string& mode) {
    const ProcessResult r = run_process({"/usr/bin/python3", Q7_TESTS_DIR "/fleet/plant.py", mode, file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
}

// A program of the unit that runs the real one, then plants expressions in the result file it
// wrote (the new result), and prints one on its output too.
void plant_after(Fleet& fleet, int i, const std::string& program, const std::string& mode) {
    fleet.unit_vars(i);  // writes the programs
    const fs::path real = fleet.program(i, program);
    const fs::path planted = real.parent_path() / ("planted-" + mode) / program;
    write_file(planted, "#!/bin/sh\n" + real.string() + " \"$@\"\nstatus=$?\n"
                        "for a; do case $a in --result=*) r=${a#--result=};; esac; done\n"
                        "/usr/bin/python3 " Q7_TESTS_DIR "/fleet/plant.py " + mode + " \"$r\"\n"
                        "echo \"{{ lookup('pipe', 'touch \\\"\\$Q7_CANARY\\\"-output') }}\"\n"
                        "exit $status\n");
    fs::permissions(planted, fs::perms::owner_all, fs::perm_options::add);
    fleet.unit(i).vars[program == "q7-upgrade" ? "q7_upgrade_command" : "q7_board_test_command"] =
        planted.string();
}

// The chips of a result file as the report keeps them.
json report_chips(const json& doc, const std::vector<std::string>& keys) {
    json chips = json::array();
    for (const json& c : doc.at("chips")) {
        json kept = json::object();
        for (const auto& k : keys) {
            if (c.contains(k)) {
                kept[k] = c.at(k);
            }
        }
        chips.push_back(kept);
    }
    return chips;
}

// No text a unit sends reaches the template engine as a template: an expression planted in
// any field of the last result or of the new one, of the upgrade or the board test, in a dry
// run or a real one, never runs on the controller (nor in a shell), and comes back in the
// report as the literal text, or the file is refused as ill-typed. A q7_root with braces,
// quotes and a command substitution in it is a path like any other: quoted for the shell and
// templated no second time.
TEST_F(SshFleetTest, PlantedTemplateExpressionsAreNeverEvaluated) {
    const std::vector<std::string> upgrade_keys = {"connector", "channel", "chip", "upgraded", "result",
                                                   "result_name", "why"};
    const std::vector<std::string> test_keys = {"connector", "channel", "chip", "passed", "verdict", "why"};
    // Unit 0: a trusted last result with expressions in its neutral fields (already upgraded);
    // unit 1: a last result with expressions everywhere (flashed again), whose program plants
    // the neutral fields of its new result; unit 2: a program that plants every field of its
    // new result; unit 3: a q7_root of odd characters. Board test: unit 0's program plants the
    // neutral fields, unit 1's every field.
    fleet.run_upgrade_before(0, {});
    plant(fleet.upgrade_result(0), "neutral");
    fleet.run_upgrade_before(1, {});
    plant(fleet.upgrade_result(1), "all");
    plant_after(fleet, 1, "q7-upgrade", "neutral");
    plant_after(fleet, 2, "q7-upgrade", "all");
    plant_after(fleet, 0, "q7-board-test", "neutral");
    plant_after(fleet, 1, "q7-board-test", "all");
    // (No $NAME in it: Ansible's command module expands those in its arguments on the unit.)
    const fs::path odd = fleet.dir() / "odd {{ lookup('pipe', 'touch canary-root') }} $(touch canary-shell) `touch canary-tick` 'q\"";
    fs::create_directory_symlink(fleet.root(3), odd);
    fleet.unit_vars(3);
    fleet.unit(3).vars["q7_root"] = "{% raw %}" + odd.string() + "{% endraw %}";
    const json last0 = json::parse(read_file(fleet.upgrade_result(0).string()));

    struct Run {
        const char* playbook;
        bool check;
        int status;
    };
    for (const Run& run_case : {Run{"upgrade.yml", true, 0}, Run{"upgrade.yml", false, 2},
                                Run{"board-test.yml", true, 0}, Run{"board-test.yml", false, 2}}) {
        SCOPED_TRACE(std::string(run_case.playbook) + (run_case.check ? " --check" : ""));
        // One batch: the units that fail stop no other.
        std::vector<std::string> options = {"-e", R"({"q7_batches": ["100%"]})"};
        if (run_case.check) {
            options.push_back("--check");
        }
        const ProcessResult r = run(run_case.playbook, false, options);
        EXPECT_EQ(r.status, run_case.status) << r.out << r.err;
        EXPECT_EQ(canaries(), std::vector<std::string>{}) << r.out;
        const bool upgrade = std::string(run_case.playbook) == "upgrade.yml";
        const std::string name = std::string(upgrade ? "fleet-report" : "board-test-report") +
                                 (run_case.check ? ".check" : "");
        const json report = fleet.report(name);
        ASSERT_FALSE(report.is_discarded()) << r.out;
        const std::string csv = read_file((fleet.run_dir() / (name + ".csv")).string());
        for (int i = 0; i < fleet.size(); ++i) {
            SCOPED_TRACE(Fleet::name(i));
            const json& entry = Fleet::entry(report, i);
            const std::string outcome = entry.value("outcome", "");
            const std::string why = entry.value("why", "");
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
            if (upgrade && i == 0) {
                EXPECT_EQ(outcome, "already upgraded");
                EXPECT_EQ(entry.at("chips"), report_chips(last0, upgrade_keys));
                EXPECT_NE(entry.at("chips").dump().find("{{ lookup('pipe'"), std::string::npos);
            } else if (upgrade && run_case.check) {
                EXPECT_EQ(outcome, "would upgrade") << why;
            } else if (upgrade && i == 1) {
                EXPECT_EQ(outcome, "upgraded") << why;
                const json doc = json::parse(read_file(fleet.upgrade_result(i).string()));
                EXPECT_EQ(entry.at("chips"), report_chips(doc, upgrade_keys));
                EXPECT_NE(entry.at("chips").dump().find("-chips.0.why') }}"), std::string::npos);
            } else if (upgrade && i == 2) {
                // A program's name that is an expression is no program's: the file is refused.
                EXPECT_EQ(outcome, "failed");
                EXPECT_NE(why.find("the result file is not valid: it is not a result of q7-upgrade"), std::string::npos)
                    << why;
            } else if (upgrade) {
                EXPECT_EQ(outcome, "upgraded") << why;
            } else if (run_case.check) {
                EXPECT_EQ(outcome, "would test") << why;
            } else if (i == 0) {
                EXPECT_EQ(outcome, "passed") << why;
                const json doc = json::parse(read_file((fleet.state_dir(i) / "board-test-result.json").string()));
                EXPECT_EQ(entry.at("chips"), report_chips(doc, test_keys));
                EXPECT_NE(entry.at("chips").dump().find("{{ lookup('pipe'"), std::string::npos);
            } else if (i == 1) {
                // A verdict that is an expression is no verdict: the file is refused.
                EXPECT_EQ(outcome, "failed");
                EXPECT_NE(why.find("the result file is not valid: "), std::string::npos) << why;
            } else {
                EXPECT_EQ(outcome, "passed") << why;
            }
        }
        if (!run_case.check || upgrade) {
            EXPECT_NE(csv.find("{{ lookup('pipe'"), std::string::npos) << name;
        }
        if (!run_case.check) {
            EXPECT_TRUE(fs::exists(fleet.run_dir() / (name + ".html")));
        }
    }
    // The odd root was used as the path it is.
    EXPECT_TRUE(fs::exists(fleet.upgrade_result(3)));
    EXPECT_TRUE(fs::exists(fleet.unit_image(3)));
}

TEST_F(SshFleetTest, RolloutOverSshWithConnectionsThatDropOrStayGoneAndAChangedHostKey) {
    const int dropped = fleet.size() - 3;
    const int gone = fleet.size() - 2;
    const int new_key = fleet.size() - 1;
    const fs::path dropped_marker = fleet.dir() / "dropped.started";
    const fs::path gone_marker = fleet.dir() / "gone.started";
    delay_start(fleet, dropped, dropped_marker);
    delay_start(fleet, gone, gone_marker);
    fleet.unit(gone).vars.update({{"q7_upgrade_timeout", 4}, {"q7_stop_grace", 1}});
    ASSERT_TRUE(daemons_[new_key]->make_host_key());  // the known_hosts file keeps the old one
    daemons_[new_key]->stop();
    ASSERT_TRUE(daemons_[new_key]->start(fleet.dir() / "ssh" / "authorized_keys"));

    std::thread cut([&] {
        wait_for(dropped_marker);
        wait_for(gone_marker);
        daemons_[dropped]->stop();
        daemons_[gone]->stop();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        daemons_[dropped]->start(fleet.dir() / "ssh" / "authorized_keys");
    });
    const ProcessResult r = run("upgrade.yml");
    cut.join();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
    for (int i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(Fleet::name(i));
        const json& entry = Fleet::entry(report, i);
        const std::string why = entry.value("why", "");
        if (i == gone) {
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_NE(why.find("the connection to the unit was lost"), std::string::npos) << why;
        } else if (i == new_key) {
            EXPECT_EQ(entry.value("outcome", ""), "failed");
            EXPECT_NE(why.find("cannot be reached"), std::string::npos) << why;
            // ssh's own words, unless Ansible's pipelined write reached ssh after it had
            // already refused the key (a race on a loaded controller): then Ansible reports
            // only the broken pipe.
            EXPECT_TRUE(why.find("HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
                        why.find("Data could not be sent to remote host") != std::string::npos)
                << why;
            EXPECT_FALSE(fs::exists(fleet.unit_image(i)));
        } else {
            // The dropped unit too: its run went on, and its result came back afterwards.
            expect_every_chip_upgraded(entry, "upgraded");
            EXPECT_EQ(read_file((fleet.run_dir() / "results" / (Fleet::name(i) + "-upgrade.json")).string()),
                      read_file(fleet.upgrade_result(i).string()));
        }
    }
}

// The same rollout on Debian's ansible-mitogen, and a second run that changes nothing.
TEST_F(SshFleetTest, CleanRolloutOverSshWithMitogen) {
    if (!fs::exists(Q7_MITOGEN_STRATEGIES)) {
        GTEST_SKIP() << "ansible-mitogen is not installed (scripts/install-deps ansible-mitogen)";
    }
    const ProcessResult r = run("upgrade.yml", true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json report = fleet.report("fleet-report");
    ASSERT_FALSE(report.is_discarded()) << r.out;
    for (int i = 0; i < fleet.size(); ++i) {
        expect_every_chip_upgraded(Fleet::entry(report, i), "upgraded");
    }
    const ProcessResult again = run("upgrade.yml", true);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const json second = fleet.report("fleet-report");
    for (int i = 0; i < fleet.size(); ++i) {
        expect_every_chip_upgraded(Fleet::entry(second, i), "already upgraded");
    }
}

}  // namespace
