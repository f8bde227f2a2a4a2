// Figures of the bench station on the simulated control unit, on virtual time (exact): what the
// station adds to each board's flash and test, from the board's insertion to the start of its
// flash, and from its removal to the idle screen; and how long the flash and the test take
// themselves. Prints figures; asserts nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Board {
    const char* connector;
    double insert_s;
    double remove_s;
};

double seconds_of(const json& us) {
    return us.get<double>() / 1e6;
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/q7-bench-station-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string report = std::string(dir) + "/report.json";
    const std::string log = std::string(dir) + "/station.jsonl";
    // Each board comes out well after its verdict, and the next goes in a little later.
    const std::vector<Board> boards = {{"J2", 1, 70}, {"J3", 75, 145}, {"J4", 150, 220}};
    std::string command = std::string(Q7_SIM_PATH) + " --program=station --boards=none";
    for (const Board& b : boards) {
        command += " --insert=" + std::string(b.connector) + "@" + std::to_string(b.insert_s);
        command += " --remove=" + std::string(b.connector) + "@" + std::to_string(b.remove_s);
    }
    command += " --signal=TERM@230 --report=" + report + " -- --upgrade --seconds=10 --log=" + log +
               " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(report.c_str());
    std::remove(log.c_str());
    ::rmdir(dir);
    if (status == -1 || text.str().empty()) {
        std::fprintf(stderr, "q7-sim did not run: %s\n", command.c_str());
        return 1;
    }
    const json r = json::parse(text.str());

    std::printf("bench station (virtual time, --upgrade, 10 s test phase, 16 KiB image)\n");
    std::printf("%-5s %14s %12s %12s %14s %14s\n", "board", "in->flash s", "flash s", "test s",
                "out->idle s", "added s");
    for (const Board& b : boards) {
        const std::string flashing = std::string(b.connector) + " flashing";
        double flash_at = -1, test_at = -1, verdict_at = -1, idle_at = -1;
        for (const json& f : r["lcd_timeline"]) {
            const double t = seconds_of(f["us"]);
            const std::string l0 = f["lines"][0];
            if (t < b.insert_s) {
                continue;
            }
            if (flash_at < 0 && l0.rfind(flashing, 0) == 0) {
                flash_at = t;
            } else if (test_at < 0 && flash_at >= 0 && l0.rfind("   time ", 0) == 0) {
                test_at = t;
            } else if (verdict_at < 0 && (l0.rfind("PASS", 0) == 0 || l0.rfind("FAIL", 0) == 0)) {
                verdict_at = t;
            } else if (idle_at < 0 && t >= b.remove_s && l0 == "Q7 bench station") {
                idle_at = t;
            }
        }
        const double in_to_flash = flash_at - b.insert_s;
        const double out_to_idle = idle_at - b.remove_s;
        std::printf("%-5s %14.3f %12.3f %12.3f %14.3f %14.3f\n", b.connector, in_to_flash,
                    test_at - flash_at, verdict_at - test_at, out_to_idle,
                    in_to_flash + out_to_idle);
    }
    std::printf("unsafe power-ups: %d\n", r["unsafe_power_ups"].get<int>());
    std::printf("(in->flash: bounce 0.2 s + a known word kept for 1 s, polled every 0.25 s;\n"
                " out->idle: bounce 0.2 s + the word gone for 1 s)\n");
    return 0;
}
