// The fleet report page at farm size: renders fleet-report.html with the role's template for a
// synthetic rollout of each size of --units (default 1000,10000) of twelve chips each, and
// prints the time Ansible took, the file's size and, over --loads loads (default 5) in
// headless Chromium, the page's load figures from its own performance timing; then how the
// writing time grew against the units.
//
//   q7-bench-report-page [--units=N[,N...]] [--loads=N] [--screenshot=FILE.png]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser.h"

// Passed on by run(), so a child starts with the same environment as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts argv[0] and waits for it. argv must not be empty, and its first item must be a path,
// since posix_spawn does no PATH search. Returns the exit status, 128 plus the signal number for a
// child ended by a signal (signal 9 gives 137), or -1 when nothing could be started.
int run(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of descriptor 1, because it copies what that descriptor is by
    // then. Sharing one open file also means one offset, so output and errors don't overwrite each
    // other in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // posix_spawn wants non-const pointers but leaves the strings alone. They point into argv,
        // which outlives the call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid;
    int status = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

// A rollout of `units` units: most upgraded, one in 40 with a chip that failed, one in 100
// unreachable, the last tenth not reached after a stop.
json synthetic_report(int units) {
    // Six places with two chips each make the twelve chips a unit that main() counts on when it
    // prints units * 12.
    const std::vector<std::pair<const char*, int>> places = {{"J2", 1}, {"J2", 8}, {"J3", 2},
                                                             {"J3", 10}, {"J4", 3}, {"J4", 12}};
    const char* stopped = "the rollout stopped after batch 3, in which 30 of 890 units failed "
                          "(3.4 %, more than q7_max_fail_percentage 3 %)";
    json list = json::array();
    for (int u = 0; u < units; ++u) {
        char name[32];
        // Four digits are a minimum, not a limit: unit 10000 becomes unit-10000.
        std::snprintf(name, sizeof name, "unit-%04d", u + 1);
        json unit = {{"unit", name}, {"outcome", "upgraded"}, {"chips", json::array()}};
        // Integer division sets the tail: of 1000 units those from u = 900 on are not reached, and
        // below 10 units there are none. This test comes first, so u = 999 counts as not reached
        // although it also fits the unreachable pattern below. Both early cases leave the chips
        // array empty.
        if (u >= units - units / 10) {
            unit["outcome"] = "not reached";
            unit["why"] = stopped;
            list.push_back(unit);
            continue;
        }
        if (u % 100 == 99) {
            unit["outcome"] = "failed";
            unit["why"] = "the unit cannot be reached: Failed to connect to the host via ssh";
            list.push_back(unit);
            continue;
        }
        // Hits u = 17, 57, 97 and so on, 23 units out of 1000 once the last tenth is left out. It
        // never meets the unreachable pattern: these numbers leave 17 when divided by 20, those
        // leave 19.
        const bool failing = u % 40 == 17;
        for (int chip : {0, 1}) {
            for (const auto& [connector, channel] : places) {
                // Channel 8 occurs once in places, under J2, so a failing unit has exactly one bad
                // chip. The text set after the loops names that chip and must change along with
                // this condition.
                const bool bad = failing && channel == 8 && chip == 1;
                unit["chips"].push_back({{"connector", connector},
                                         {"channel", channel},
                                         {"chip", chip},
                                         {"upgraded", !bad},
                                         {"result", bad ? -111 : 0},
                                         {"result_name", bad ? "init wait timed out" : "ok"},
                                         {"why", bad ? "init wait timed out" : ""}});
            }
        }
        if (failing) {
            unit["outcome"] = "failed";
            unit["why"] = "failed: J2 channel 8 chip 1 (init wait timed out)";
        }
        list.push_back(unit);
    }
    return {{"format", 1},
            {"playbook", "upgrade"},
            {"written", "2026-01-01T00:00:00Z"},
            {"image", "/srv/q7/tq7251_v3.bin"},
            {"image_sha256", std::string(64, 'a')},
            {"image_sha256_found", std::string(64, 'a')},
            {"stopped", stopped},
            {"units", list}};
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper of the two
// middle values: of four, the third smallest. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The first matching argument wins. Text that isn't a number reads as 0 and is raised to 1, so
// --loads=abc means one load. The 3 added to the name's length covers the two dashes and the
// equals sign.
int option(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--" + name + "=", 0) == 0) {
            return std::max(1, std::atoi(arg.c_str() + name.size() + 3));
        }
    }
    return fallback;
}


// Gathers the sizes of every --units argument in the order given, and falls back to the default
// only when there was none. An empty or non-numeric item counts as 1.
std::vector<int> sizes(int argc, char** argv) {
    std::vector<int> found;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--units=", 0) == 0) {
            std::string list = arg.substr(8);
            // With <= an empty last item is still seen: "1000," gives 1000 and 1. For plain "1000"
            // the missing comma is taken to be at 4, so the next start is 5 and the loop ends.
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                found.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
                at = comma + 1;
            }
        }
    }
    return found.empty() ? std::vector<int>{1000, 10000} : found;
}

}  // namespace

int main(int argc, char** argv) {
    const int loads = option(argc, argv, "loads", 5);
    const auto chromium = Browser::find();
    if (std::string(Q7_ANSIBLE_PLAYBOOK).empty() || !chromium) {
        std::cerr << "q7-bench-report-page needs ansible-playbook and chromium "
                     "(scripts/install-deps installs both)\n";
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "q7-bench-report-page-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern, so dir can be taken from it only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int status = 0;
    std::vector<std::pair<int, double>> times;
    for (const int units : sizes(argc, argv)) {
    // Each size has its own try: a failure sets the exit status to 1, adds nothing to times and
    // lets the remaining sizes run.
    try {
        const fs::path input = dir / "fleet-report.json";
        // The temporary stream is closed at the end of this statement, so the whole report is in
        // the file before Ansible reads it.
        std::ofstream(input) << synthetic_report(units).dump(2) << "\n";
        const fs::path page = dir / "fleet-report.html";
        const auto start = std::chrono::steady_clock::now();
        // env sets the two variables for the child alone. The comma after localhost makes Ansible
        // read it as a host list rather than the name of an inventory file, and the local
        // connection avoids ssh.
        const int rendered = run({"/usr/bin/env", "ANSIBLE_NOCOLOR=1",
                                  "ANSIBLE_LOCAL_TEMP=" + (dir / "ansible").string(),
                                  Q7_ANSIBLE_PLAYBOOK, "-i", "localhost,", "-c", "local",
                                  "-e", "ansible_python_interpreter={{ ansible_playbook_python }}",
                                  "-e", "q7_template=fleet-report.html.j2",
                                  "-e", "q7_report_file=" + input.string(),
                                  "-e", "q7_page_file=" + page.string(), Q7_RENDER_PLAYBOOK},
                                 dir / "ansible.log");
        const double render_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rendered != 0) {
            throw std::runtime_error("ansible-playbook failed; see " + (dir / "ansible.log").string());
        }
        std::printf("units %d, chips %d\n", units, units * 12);
        std::printf("JSON report: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(input)));
        std::printf("page: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(page)));
        std::printf("rendered by ansible-playbook (whole run, start-up included): %.2f s\n", render_s);

        Browser browser(*chromium, dir / "profile");
        std::vector<double> wall, dom, load, drawn, filter;
        for (int i = 0; i < loads; ++i) {
            // Leaves the previous page before the clock starts, so that each timed load begins
            // from the same blank page.
            browser.load("about:blank");
            const auto t0 = std::chrono::steady_clock::now();
            browser.load("file://" + page.string());
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            // Reading offsetHeight forces the layout at once; without it the filter time would
            // cover little more than setting the class. The navigation figures count from the
            // start of the navigation, and drawn is -1 when the page set no such mark.
            const json t = browser.evaluate(R"js((() => {
              const nav = performance.getEntriesByType("navigation")[0];
              const mark = performance.getEntriesByName("q7-report-drawn")[0];
              const t0 = performance.now();
              document.body.classList.add("attention-only");
              void document.body.offsetHeight;
              return { dom: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
                       drawn: mark ? mark.startTime : -1, filter: performance.now() - t0 };
            })())js");
            dom.push_back(t["dom"].get<double>());
            load.push_back(t["load"].get<double>());
            drawn.push_back(t["drawn"].get<double>());
            filter.push_back(t["filter"].get<double>());
        }
        std::printf("in headless Chromium, median of %d loads (ms from navigation start):\n", loads);
        std::printf("  grid drawn (script's end)   %8.1f\n", median(drawn));
        std::printf("  DOMContentLoaded ended      %8.1f\n", median(dom));
        std::printf("  load event ended            %8.1f\n", median(load));
        std::printf("  navigation to load, as seen by the driver %8.1f\n", median(wall));
        std::printf("  filter #attention applied and laid out    %8.1f\n", median(filter));
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--screenshot=", 0) == 0) {
                // The timing rounds left the filter on, so it is taken off to picture the whole
                // grid. Every size writes to the same name, and the last one's picture remains.
                browser.evaluate("document.body.classList.remove('attention-only')");
                std::ofstream(arg.substr(13), std::ios::binary) << browser.screenshot();
                std::printf("screenshot: %s\n", arg.substr(13).c_str());
            }
        }
        // Errors on the page make the exit status 1, but the figures are kept and still enter the
        // comparison.
        if (!browser.errors().empty()) {
            std::printf("page errors: %zu (first: %s)\n", browser.errors().size(),
                        browser.errors().front().c_str());
            status = 1;
        }
        times.emplace_back(units, render_s);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::cerr << "q7-bench-report-page: " << e.what() << "\n";
        status = 1;
    }
    }
    // Compares each later size with the first that completed, and prints nothing with fewer than
    // two. From 1000 to 10000 units, 10.0x the time would be growth in step with the units; the
    // start-up time in both figures pulls the ratio down.
    for (size_t i = 1; i < times.size(); ++i) {
        std::printf("writing: %d units %.2f s, %d units %.2f s: %.1fx the time for %.1fx the units\n",
                    times[0].first, times[0].second, times[i].first, times[i].second,
                    times[i].second / times[0].second,
                    static_cast<double>(times[i].first) / times[0].first);
    }
    fs::remove_all(dir);
    return status;
}
