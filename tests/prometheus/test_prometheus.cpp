// The farm's view end to end: Debian's node_exporter serves the metrics files that the
// programs leave on a few simulated units, Debian's Prometheus scrapes them, evaluates the
// rules of deploy/prometheus and sends its alerts to Debian's Alertmanager with the example
// configuration, and the queries of the dashboard of deploy/grafana are asked of it. Everything
// listens on 127.0.0.1, on ports free for this test process, and lives in the test's own temporary
// folder; each daemon is stopped by its pid.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kPrometheus = Q7_PROMETHEUS;
const std::string kNodeExporter = Q7_NODE_EXPORTER;
const std::string kAlertmanager = Q7_ALERTMANAGER;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A port on 127.0.0.1 that nothing listens on now, from a range of this test process's own
// (its pid's), so that side-by-side runs do not meet; `taken` are those this test already chose.
int free_port(const std::set<int>& taken) {
    for (int port = 10000 + static_cast<int>(::getpid() % 2000) * 4; port < 20000; ++port) {
        if (taken.count(port) != 0) {
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (bound) {
            return port;
        }
    }
    return -1;
}

// A daemon of the build machine, its output in a log file; stopped by its pid (SIGTERM, then
// SIGKILL after 10 s) when the object goes.
class Daemon {
  public:
    Daemon(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return pid_ > 0; }
    // True while the process runs.
    bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string log() const { return read_file(log_.string()); }

  private:
    fs::path log_;
    pid_t pid_ = -1;
};

size_t append_body(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The body of a GET with status 200, or nothing.
std::optional<std::string> http_get(const std::string& url) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    long code = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
        return std::nullopt;
    }
    return body;
}

std::string url_escape(const std::string& text) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    char* escaped = curl_easy_escape(curl.get(), text.c_str(), static_cast<int>(text.size()));
    std::string out = escaped;
    curl_free(escaped);
    return out;
}

// Polls until `done` holds, for at most `seconds`.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// A series as a query returns it: its labels (without __name__) and its value.
struct Series {
    std::map<std::string, std::string> labels;
    double value = 0;
    bool operator<(const Series& o) const {
        return std::tie(labels, value) < std::tie(o.labels, o.value);
    }
    bool operator==(const Series& o) const { return labels == o.labels && value == o.value; }
};

std::ostream& operator<<(std::ostream& out, const Series& s) {
    out << "{";
    for (const auto& [k, v] : s.labels) {
        out << k << "=\"" << v << "\",";
    }
    return out << "} " << s.value;
}

// A unit: its textfile folder and the node_exporter that serves it.
struct Unit {
    std::string name;
    fs::path textfile_dir;
    fs::path state_dir;  // the unit's state folder: its inventory, shared by its runs
    int port = 0;
    std::unique_ptr<Daemon> exporter;
};

class FarmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kPrometheus.empty() || kNodeExporter.empty() || kAlertmanager.empty()) {
            GTEST_SKIP() << "prometheus, prometheus-node-exporter or prometheus-alertmanager "
                            "was not found when the build was configured: scripts/install-deps "
                            "installs them";
        }
        ASSERT_FALSE(dir_.path().empty());
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override {
        if (HasFailure()) {
            // What the daemons said, to find why.
            for (const Unit& u : units_) {
                if (u.exporter) {
                    std::cerr << "--- node_exporter of " << u.name << ":\n" << u.exporter->log();
                }
            }
            if (prometheus_) {
                std::cerr << "--- prometheus:\n" << prometheus_->log();
            }
            if (alertmanager_) {
                std::cerr << "--- alertmanager:\n" << alertmanager_->log();
            }
        }
        units_.clear();
        prometheus_.reset();
        alertmanager_.reset();
    }

    Unit& add_unit(const std::string& name) {
        Unit u;
        u.name = name;
        u.textfile_dir = fs::path(dir_.path()) / name / "textfile";
        fs::create_directories(u.textfile_dir);
        u.state_dir = fs::path(dir_.path()) / name / "state";
        fs::create_directories(u.state_dir);
        units_.push_back(std::move(u));
        return units_.back();
    }
    Unit& unit(const std::string& name) {
        for (Unit& u : units_) {
            if (u.name == name) {
                return u;
            }
        }
        throw std::out_of_range(name);
    }

    // Runs a program on the simulated unit with --metrics into the unit's textfile folder.
    void run(const Unit& u, const std::string& file, const std::vector<std::string>& sim_options,
             std::vector<std::string> args, int status) {
        std::vector<std::string> argv = {Q7_SIM_PATH, "--state-dir=" + u.state_dir.string()};
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.push_back("--");
        args.push_back("--metrics=" + (u.textfile_dir / file).string());
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run_process(argv);
        ASSERT_EQ(r.status, status) << r.out << r.err;
    }

    // Starts each unit's node_exporter (the textfile and time collectors alone), an
    // Alertmanager with the example configuration, and a Prometheus that scrapes the units
    // every second, with the rules of deploy/prometheus, and sends its alerts there.
    void start_farm() {
        std::set<int> taken;
        std::string targets;
        for (Unit& u : units_) {
            u.port = free_port(taken);
            ASSERT_GT(u.port, 0);
            taken.insert(u.port);
            u.exporter = std::make_unique<Daemon>(
                std::vector<std::string>{
                    kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(u.port),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + u.textfile_dir.string(),
                    "--collector.time"},
                fs::path(dir_.path()) / u.name / "node_exporter.log");
            ASSERT_TRUE(u.exporter->started());
            // The instance label names the unit, as a farm's would.
            targets += "      - targets: ['127.0.0.1:" + std::to_string(u.port) +
                       "']\n        labels: {instance: " + u.name + "}\n";
        }
        // The example's receivers at a port where nothing listens.
        const fs::path manager = fs::path(dir_.path()) / "alertmanager";
        fs::create_directories(manager);
        alertmanager_port_ = free_port(taken);
        taken.insert(alertmanager_port_);
        const int nowhere = free_port(taken);
        taken.insert(nowhere);
        write_file(manager / "alertmanager.yml",
                   std::regex_replace(read_file(Q7_PROMETHEUS_DIR "/alertmanager.example.yml"),
                                      std::regex("127\\.0\\.0\\.1:5001"),
                                      "127.0.0.1:" + std::to_string(nowhere)));
        alertmanager_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                kAlertmanager, "--config.file=" + (manager / "alertmanager.yml").string(),
                "--storage.path=" + (manager / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(alertmanager_port_),
                "--cluster.listen-address="},
            manager / "alertmanager.log");
        ASSERT_TRUE(alertmanager_->started());

        const fs::path server = fs::path(dir_.path()) / "prometheus";
        fs::create_directories(server);
        write_file(server / "q7-alerts.yml", rules_in_seconds());
        write_file(server / "prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "  evaluation_interval: 1s\n"
                   "rule_files:\n  - q7-alerts.yml\n"
                   "alerting:\n  alertmanagers:\n    - static_configs:\n"
                   "        - targets: ['127.0.0.1:" +
                       std::to_string(alertmanager_port_) +
                       "']\n"
                       "scrape_configs:\n  - job_name: node\n    static_configs:\n" +
                       targets);
        port_ = free_port(taken);
        ASSERT_GT(port_, 0);
        prometheus_ = std::make_unique<Daemon>(
            std::vector<std::string>{kPrometheus,
                                     "--config.file=" + (server / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (server / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            server / "prometheus.log");
        ASSERT_TRUE(prometheus_->started());
        // Every unit scraped.
        ASSERT_TRUE(eventually([&] {
            const auto up = query("up{job=\"node\"} == 1");
            return (up && up->size() == units_.size()) || !prometheus_->running();
        })) << "not every unit was scraped";
        ASSERT_TRUE(prometheus_->running());
    }

    // The rules of deploy/prometheus with every for: and keep_firing_for: cut to a second,
    // so that the test runs in seconds; their durations are the promtool tests' concern.
    static std::string rules_in_seconds() {
        const std::string rules = read_file(Q7_PROMETHEUS_DIR "/q7-alerts.yml");
        return std::regex_replace(rules, std::regex(R"((\n\s+(for|keep_firing_for):) \S+)"),
                                  "$1 1s");
    }

    std::string api(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The instant vector of `expr` now, or nothing when the server did not answer it.
    std::optional<std::vector<Series>> query(const std::string& expr) const {
        const auto body = http_get(api("/api/v1/query?query=" + url_escape(expr)));
        if (!body) {
            return std::nullopt;
        }
        const json j = json::parse(*body, nullptr, false);
        if (j.is_discarded() || j.value("status", "") != "success" ||
            j["data"].value("resultType", "") != "vector") {
            return std::nullopt;
        }
        std::vector<Series> out;
        for (const json& r : j["data"]["result"]) {
            Series s;
            for (const auto& [k, v] : r["metric"].items()) {
                if (k != "__name__") {
                    s.labels[k] = v.get<std::string>();
                }
            }
            s.value = std::stod(r["value"][1].get<std::string>());
            out.push_back(s);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The firing alerts of that name, by unit: their descriptions.
    std::map<std::string, std::string> firing(const std::string& alertname,
                                              const std::string& program = "") const {
        std::map<std::string, std::string> out;
        const auto body = http_get(api("/api/v1/alerts"));
        if (!body) {
            return out;
        }
        const json j = json::parse(*body, nullptr, false);
        if (j.is_discarded()) {
            return out;
        }
        for (const json& a : j["data"]["alerts"]) {
            const json& labels = a["labels"];
            if (a.value("state", "") == "firing" && labels.value("alertname", "") == alertname &&
                labels.value("program", "") == program) {
                out[labels.value("instance", "")] = a["annotations"].value("description", "");
            }
        }
        return out;
    }

    // The alerts the Alertmanager holds, by alert name, unit and program: their state
    // ("active", or "suppressed" while another alert inhibits them).
    std::map<std::string, std::string> alertmanager_states() const {
        std::map<std::string, std::string> out;
        const auto body =
            http_get("http://127.0.0.1:" + std::to_string(alertmanager_port_) + "/api/v2/alerts");
        const json j = json::parse(body.value_or(""), nullptr, false);
        if (!j.is_array()) {
            return out;
        }
        for (const json& a : j) {
            const json& l = a["labels"];
            std::string key = l.value("alertname", "") + " " + l.value("instance", "");
            if (l.contains("program")) {
                key += " " + l.value("program", "");
            }
            out[key] = a["status"].value("state", "");
        }
        return out;
    }

    // The Alertmanager's groups, as "alert-name job -> receiver": the units in each.
    std::map<std::string, std::set<std::string>> alertmanager_groups() const {
        std::map<std::string, std::set<std::string>> out;
        const auto body = http_get("http://127.0.0.1:" + std::to_string(alertmanager_port_) +
                                   "/api/v2/alerts/groups");
        const json j = json::parse(body.value_or(""), nullptr, false);
        if (!j.is_array()) {
            return out;
        }
        for (const json& g : j) {
            const std::string key = g["labels"].value("alertname", "") + " " +
                                    g["labels"].value("job", "") + " -> " +
                                    g["receiver"].value("name", "");
            for (const json& a : g["alerts"]) {
                out[key].insert(a["labels"].value("instance", ""));
            }
        }
        return out;
    }

    TempDir dir_;
    std::deque<Unit> units_;  // a deque: add_unit's references stay valid
    std::unique_ptr<Daemon> prometheus_;
    std::unique_ptr<Daemon> alertmanager_;
    int port_ = 0;
    int alertmanager_port_ = 0;
};

// The sample lines of a metrics file.
std::vector<std::string> samples(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_file(file.string()));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

std::string image_digest(const fs::path& file) {
    std::smatch m;
    const std::string text = read_file(file.string());
    return std::regex_search(text, m, std::regex(R"(sha256="([0-9a-f]{64})\")")) ? m[1].str() : "";
}

Series S(std::map<std::string, std::string> labels, double value) {
    return {std::move(labels), value};
}

TEST_F(FarmTest, ServesTheUnitsMetricsFiresAndResolvesAlertsAndAnswersTheDashboard) {
    // cu-01: every chip upgraded, its board passed. cu-02: chips (8, 1) and (12, 1) refused
    // a block, chip 1 of channel 8 returned no nonce. cu-03: another image, no board to test.
    // cu-04: no run yet. cu-05: a file in its textfile folder that is not in the format.
    const std::vector<std::string> image = {"--firmware-size=1000"};
    const std::vector<std::string> other_image = {"--firmware-size=1500"};
    run(add_unit("cu-01"), "q7-upgrade.prom", image, {}, 0);
    run(unit("cu-01"), "q7-board-test.prom", {"--program=board-test"}, {"--seconds=3"}, 0);
    // cu-01's bench station tests one more board into the same folder: three programs' files.
    run(unit("cu-01"), "q7-station.prom",
        {"--program=station", "--boards=none", "--insert=J2@1", "--remove=J2@60", "--signal=INT@70"},
        {"--seconds=1", "--log=" + (unit("cu-01").state_dir / "station.jsonl").string()}, 130);
    std::vector<std::string> refusing = image;
    refusing.insert(refusing.end(), {"--fault=status:8:1:1:18", "--fault=status:12:1:1:18"});
    run(add_unit("cu-02"), "q7-upgrade.prom", refusing, {}, 2);
    run(unit("cu-02"), "q7-board-test.prom", {"--program=board-test", "--fault=no-nonce:8:1"},
        {"--seconds=3"}, 2);
    run(add_unit("cu-03"), "q7-upgrade.prom", other_image, {}, 0);
    run(unit("cu-03"), "q7-board-test.prom", {"--program=board-test", "--boards=none"}, {}, 2);
    add_unit("cu-04");
    write_file(add_unit("cu-05").textfile_dir / "broken.prom", "q7_run_exit_status{program=\n");
    ASSERT_FALSE(HasFatalFailure());
    start_farm();
    ASSERT_FALSE(HasFatalFailure());

    // Every sample of the three files of each unit's folder served (two programs' and the
    // inventory's), so none was dropped as a series twice, and no scrape error.
    for (const char* name : {"cu-01", "cu-02", "cu-03"}) {
        SCOPED_TRACE(name);
        size_t lines = 0;
        for (const char* file :
             {"q7-upgrade.prom", "q7-board-test.prom", "q7-station.prom", "q7-inventory.prom"}) {
            if (fs::exists(unit(name).textfile_dir / file)) {
                lines += samples(unit(name).textfile_dir / file).size();
            }
        }
        const std::string served =
            "count({__name__=~\"q7_.+\", instance=\"" + std::string(name) + "\"})";
        EXPECT_TRUE(eventually([&] {
            const auto n = query(served);
            return n && n->size() == 1 && (*n)[0].value == static_cast<double>(lines);
        })) << served
            << " is not " << lines;
    }
    const auto errors = query("node_textfile_scrape_error");
    ASSERT_TRUE(errors);
    EXPECT_EQ(*errors, (std::vector<Series>{S({{"instance", "cu-01"}, {"job", "node"}}, 0),
                                            S({{"instance", "cu-02"}, {"job", "node"}}, 0),
                                            S({{"instance", "cu-03"}, {"job", "node"}}, 0),
                                            S({{"instance", "cu-04"}, {"job", "node"}}, 0),
                                            S({{"instance", "cu-05"}, {"job", "node"}}, 1)}));

    // The alerts, through the server's API: one per unit, with its chips named.
    using Firing = std::map<std::string, std::string>;
    const Firing chips = {{"cu-02",
                           "The last upgrade on cu-02 did not upgrade: J2 channel 8 chip 1 (3 of "
                           "4 blocks acknowledged); J4 channel 12 chip 1 (3 of 4 blocks "
                           "acknowledged)."}};
    EXPECT_TRUE(eventually([&] { return firing("Q7ChipsNotUpgraded") == chips; }))
        << testing::PrintToString(firing("Q7ChipsNotUpgraded"));
    const Firing boards = {
        {"cu-02", "The last board test on cu-02 did not pass: J2 channel 8 chip 1 (0 nonces)."},
        {"cu-03", "The last board test on cu-03 did not pass: no board was detected."}};
    EXPECT_TRUE(eventually([&] { return firing("Q7BoardTestFailed") == boards; }))
        << testing::PrintToString(firing("Q7BoardTestFailed"));
    auto units = [&](const std::string& alertname, const std::string& program = "") {
        std::set<std::string> out;
        for (const auto& [u, description] : firing(alertname, program)) {
            out.insert(u);
        }
        return out;
    };
    using Units = std::set<std::string>;
    EXPECT_TRUE(eventually([&] {
        return units("Q7UnitMetricsMissing") == Units{"cu-04", "cu-05"};
    })) << testing::PrintToString(units("Q7UnitMetricsMissing"));
    EXPECT_TRUE(eventually([&] { return units("Q7TextfileScrapeError") == Units{"cu-05"}; }))
        << testing::PrintToString(units("Q7TextfileScrapeError"));
    EXPECT_TRUE(eventually([&] { return units("Q7RunFailed", "q7-upgrade") == Units{"cu-02"}; }))
        << testing::PrintToString(units("Q7RunFailed", "q7-upgrade"));
    EXPECT_TRUE(eventually([&] {
        return units("Q7RunFailed", "q7-board-test") == Units{"cu-02", "cu-03"};
    })) << testing::PrintToString(units("Q7RunFailed", "q7-board-test"));

    // The Alertmanager of the example holds back what another alert on the unit explains.
    const std::map<std::string, std::string> states = {
        {"Q7ChipsNotUpgraded cu-02", "active"},
        {"Q7RunFailed cu-02 q7-upgrade", "suppressed"},
        {"Q7BoardTestFailed cu-02", "active"},
        {"Q7BoardTestFailed cu-03", "active"},
        {"Q7RunFailed cu-02 q7-board-test", "suppressed"},
        {"Q7RunFailed cu-03 q7-board-test", "suppressed"},
        {"Q7UnitMetricsMissing cu-04", "active"},
        {"Q7TextfileScrapeError cu-05", "active"},
        {"Q7UnitMetricsMissing cu-05", "suppressed"},
    };
    EXPECT_TRUE(eventually([&] {
        std::map<std::string, std::string> got = alertmanager_states();
        // The age of the simulator's runs depends on this machine's clock.
        for (const char* u : {"cu-01", "cu-02", "cu-03"}) {
            got.erase(std::string("Q7MetricsStale ") + u);
        }
        return got == states;
    })) << testing::PrintToString(alertmanager_states());
    // One group per alert name and job, whatever the units: each is one notification.
    const std::map<std::string, std::set<std::string>> groups = {
        {"Q7BoardTestFailed node -> farm-operators", {"cu-02", "cu-03"}},
        {"Q7ChipsNotUpgraded node -> farm-operators", {"cu-02"}},
        {"Q7RunFailed node -> farm-operators", {"cu-02", "cu-03"}},
        {"Q7TextfileScrapeError node -> farm-operators", {"cu-05"}},
        {"Q7UnitMetricsMissing node -> farm-operators", {"cu-04", "cu-05"}},
    };
    EXPECT_TRUE(eventually([&] {
        std::map<std::string, std::set<std::string>> got = alertmanager_groups();
        // Severity info goes to the tickets (for as many units as this machine's clock makes
        // stale); to any other receiver it stays in `got` and fails.
        got.erase("Q7MetricsStale node -> farm-tickets");
        return got == groups;
    })) << testing::PrintToString(alertmanager_groups());

    // Each panel's queries, as the dashboard asks them.
    const std::string digest = image_digest(unit("cu-01").textfile_dir / "q7-upgrade.prom");
    const std::string other_digest = image_digest(unit("cu-03").textfile_dir / "q7-upgrade.prom");
    ASSERT_NE(digest, other_digest);
    auto chip = [](const char* connector, const char* channel, double value) {
        return S({{"instance", "cu-02"},
                  {"job", "node"},
                  {"connector", connector},
                  {"channel", channel},
                  {"chip", "1"}},
                 value);
    };
    const std::map<std::string, std::vector<Series>> expected = {
        {"Units per outcome of each program's last run/A",
         {S({{"program", "q7-board-test"}, {"outcome", "failed"}}, 2),
          S({{"program", "q7-board-test"}, {"outcome", "succeeded"}}, 1),
          S({{"program", "q7-upgrade"}, {"outcome", "failed"}}, 1),
          S({{"program", "q7-upgrade"}, {"outcome", "succeeded"}}, 2)}},
        {"Units per image digest/A",
         {S({{"sha256", digest}}, 2), S({{"sha256", other_digest}}, 1)}},
        {"Chips not upgraded/A", {chip("J2", "8", 0), chip("J4", "12", 0)}},
        {"Chips not upgraded/B", {chip("J2", "8", 3), chip("J4", "12", 3)}},
        {"Chips not upgraded/C", {chip("J2", "8", 4), chip("J4", "12", 4)}},
        {"Chips not upgraded/D", {chip("J2", "8", 0), chip("J4", "12", 0)}},
        {"Board tests/A",
         {S({{"instance", "cu-01"}, {"job", "node"}, {"program", "q7-board-test"}, {"connector", "J2"}}, 1),
          S({{"instance", "cu-01"}, {"job", "node"}, {"program", "q7-station"}, {"connector", "J2"}}, 1),
          S({{"instance", "cu-02"}, {"job", "node"}, {"program", "q7-board-test"}, {"connector", "J2"}}, 0),
          // No board detected: Prometheus keeps no label of an empty value.
          S({{"instance", "cu-03"}, {"job", "node"}, {"program", "q7-board-test"}}, 0)}},
        {"Board tests/B",
         {S({{"instance", "cu-02"},
             {"job", "node"},
             {"connector", "J2"},
             {"channel", "8"},
             {"chip", "1"}},
            0)}},
    };
    const json dashboard = json::parse(read_file(Q7_GRAFANA_DIR "/q7-control-units.json"));
    std::set<std::string> asked;
    for (const json& panel : dashboard["panels"]) {
        for (const json& target : panel["targets"]) {
            const std::string key =
                panel["title"].get<std::string>() + "/" + target["refId"].get<std::string>();
            SCOPED_TRACE(key);
            asked.insert(key);
            const std::string expr = target["expr"];
            std::optional<std::vector<Series>> got;
            if (key == "Age of each unit's last run/A") {
                // Each unit's runs, each aged on its clock: later than the simulator's start.
                ASSERT_TRUE(got = query(expr));
                std::vector<std::map<std::string, std::string>> labels;
                for (const Series& s : *got) {
                    labels.push_back(s.labels);
                    EXPECT_GT(s.value, 0) << s;
                }
                std::vector<std::map<std::string, std::string>> want;
                for (const char* u : {"cu-01", "cu-02", "cu-03"}) {
                    for (const char* p : {"q7-board-test", "q7-station", "q7-upgrade"}) {
                        if (std::string(p) != "q7-station" || std::string(u) == "cu-01") {
                            want.push_back({{"instance", u}, {"job", "node"}, {"program", p}});
                        }
                    }
                }
                EXPECT_EQ(labels, want);
                continue;
            }
            ASSERT_EQ(expected.count(key), 1u) << "no expectation for " << expr;
            std::vector<Series> want = expected.at(key);
            std::sort(want.begin(), want.end());
            EXPECT_TRUE(eventually([&] { return (got = query(expr)) && *got == want; }, 10))
                << expr
                << "\n got: " << testing::PrintToString(got.value_or(std::vector<Series>{}));
        }
    }
    EXPECT_EQ(asked.size(), expected.size() + 1) << "a panel's query has no expectation here";

    // The repair of one chip: the unit's alert goes on for the other, which the repair did not
    // touch, and ends with the repair of that one too.
    run(unit("cu-02"), "q7-upgrade.prom", image, {"8", "1"}, 0);
    const Firing one_left = {
        {"cu-02", "The last upgrade on cu-02 did not upgrade: J4 channel 12 chip 1."}};
    EXPECT_TRUE(eventually([&] {
        return firing("Q7ChipsNotUpgraded") == one_left && firing("Q7RunFailed", "q7-upgrade").empty();
    })) << testing::PrintToString(firing("Q7ChipsNotUpgraded"));
    run(unit("cu-02"), "q7-upgrade.prom", image, {"12", "1"}, 0);
    EXPECT_TRUE(eventually([&] { return firing("Q7ChipsNotUpgraded").empty(); }))
        << testing::PrintToString(firing("Q7ChipsNotUpgraded"));
    // The board test's verdict stands.
    EXPECT_EQ(firing("Q7BoardTestFailed"), boards);
}

}  // namespace
