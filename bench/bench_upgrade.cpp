// Figures of the upgrade on the simulated control unit: virtual time per block, register
// accesses per firmware byte, and the wall time and peak resident size of the twelve-chip
// run of q7-sim at 64 KiB and 1 MiB, beside those of another q7-sim when one is given
// (--baseline=PATH, for instance a build of an earlier commit). Prints figures; asserts
// nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "cli/program_table.h"
#include "unit/scenario.h"
#include "unit/world.h"

extern char** environ;

namespace {

struct Run {
    sim::World::Outcome outcome;
    uint64_t virtual_ns;
    uint64_t accesses;
    uint64_t firmware_bytes;
};

// Runs the upgrade program in this process with its standard output thrown away.
Run run(uint32_t image_bytes, const std::vector<std::string>& args) {
    sim::Scenario scenario;
    scenario.firmware = sim::generated_image(image_bytes);
    scenario.byte_records = false;
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);

    sim::World world(std::move(scenario));
    Run r;
    r.outcome = sim::run_program(world, *sim::find_program("upgrade"), args);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);

    r.virtual_ns = world.clock().now_ns();
    r.accesses = world.fpga().reads() + world.fpga().writes();
    r.firmware_bytes = world.firmware_bytes();
    return r;
}

// The longest upgrade of a chip of each pass of the last all-chips run, in seconds.
double longest_chip_of_pass(uint8_t chip) {
    uint64_t longest = 0;
    for (const uint8_t channel : std::array<uint8_t, 6>{1, 8, 2, 10, 3, 12}) {
        const TQ7251_upgrade_record& r = TQ7251_upgrade_record_of(channel, chip);
        const uint64_t ns = r.ended_ns.load() - r.started_ns.load();
        longest = ns > longest ? ns : longest;
    }
    return static_cast<double>(longest) / 1e9;
}

struct Measured {
    double wall_ms = 1e300;  // the best of the runs
    double cpu_ms = 1e300;   // user and system time, the best of the runs
    double peak_mb = 0;      // the largest peak resident size of the runs
};

// Runs `sim` (a q7-sim) once for the all-chips upgrade of an image of `image_bytes` bytes,
// as a process of its own so that its peak resident size is its own, and keeps the best
// figures in `m`. False when it could not run or did not exit with status 0.
bool measure(const std::string& sim, uint32_t image_bytes, Measured* m) {
    const std::string size_option = "--firmware-size=" + std::to_string(image_bytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(sim.c_str()),
                               const_cast<char*>(size_option.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, sim.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", sim.c_str(), std::strerror(spawned));
        return false;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s did not exit with status 0\n", sim.c_str(),
                     size_option.c_str());
        return false;
    }
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    m->wall_ms = std::min(m->wall_ms, wall);
    m->cpu_ms = std::min(m->cpu_ms, ms(usage.ru_utime) + ms(usage.ru_stime));
    m->peak_mb = std::max(m->peak_mb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--baseline=", 11) == 0) {
            baseline = argv[i] + 11;
        } else {
            std::fprintf(stderr, "usage: %s [--baseline=Q7-SIM]\n", argv[0]);
            return 64;
        }
    }

    // Virtual time per full block: the difference between two one-chip runs whose images
    // differ by a known number of full blocks (the init wait and bring-up cancel out).
    constexpr uint32_t kSmallBlocks = 16;
    constexpr uint32_t kLargeBlocks = 272;
    const Run small = run(256 * kSmallBlocks, {"12", "1"});
    const Run large = run(256 * kLargeBlocks, {"12", "1"});
    const double per_block_ms = static_cast<double>(large.virtual_ns - small.virtual_ns) /
                                (kLargeBlocks - kSmallBlocks) / 1e6;
    std::printf("virtual time per full block: %.4f ms (fixed pauses 14 ms: %+.2f %%)\n",
                per_block_ms, (per_block_ms / 14.0 - 1.0) * 100.0);

    // The all-chips run with three boards and a 64 KiB image.
    const Run all = run(64 * 1024, {});
    std::printf("all-chips run, 3 boards, 64 KiB image: %.1f s virtual, exit %d\n",
                static_cast<double>(all.virtual_ns) / 1e9,
                all.outcome.exit_status ? *all.outcome.exit_status : -1);
    // Sequential and parallel campaigns with three boards. The floor of a parallel run is
    // the campaign's fixed pauses (32.3 s) plus the longest chip of each pass.
    std::printf(
        "all-chips run, 3 boards   sequential   --parallel   speed-up   floor   "
        "above the floor\n");
    for (uint32_t kib : {16u, 64u, 256u}) {
        const Run sequential = run(kib * 1024, {});
        const Run parallel = run(kib * 1024, {"--parallel"});
        const double floor = 32.3 + longest_chip_of_pass(0) + longest_chip_of_pass(1);
        const double seq_s = static_cast<double>(sequential.virtual_ns) / 1e9;
        const double par_s = static_cast<double>(parallel.virtual_ns) / 1e9;
        std::printf(
            "  %3u KiB image            %7.1f s    %7.1f s    %5.2f x   %5.1f s   %+5.1f %%%s\n",
            kib, seq_s, par_s, seq_s / par_s, floor, (par_s / floor - 1.0) * 100.0,
            sequential.outcome.exit_status == 0 && parallel.outcome.exit_status == 0
                ? ""
                : "  (a run did not exit 0)");
    }
    std::printf(
        "register accesses per firmware byte: %.3f (floor 0.250), %llu accesses for "
        "%llu bytes\n",
        all.firmware_bytes
            ? static_cast<double>(all.accesses) / static_cast<double>(all.firmware_bytes)
            : 0.0,
        static_cast<unsigned long long>(all.accesses),
        static_cast<unsigned long long>(all.firmware_bytes));

    // The twelve-chip run of q7-sim, the way a user starts it. The runs of the two programs
    // take turns, so that a machine busy with other work slows both alike.
    constexpr int kRuns = 5;
    std::printf(
        "\ntwelve-chip run of q7-sim, 3 boards: wall and CPU time the best of %d runs, "
        "peak resident size\n",
        kRuns);
    std::printf("%-7s %9s %9s %8s", "image", "wall ms", "cpu ms", "peak MB");
    if (!baseline.empty()) {
        std::printf(" | baseline %9s %9s %8s | %6s %6s %7s", "wall ms", "cpu ms", "peak MB", "wall",
                    "cpu", "memory");
    }
    std::printf("\n");
    const std::pair<const char*, uint32_t> images[] = {{"64 KiB", 64 * 1024},
                                                       {"1 MiB", 1024 * 1024}};
    for (const auto& [name, bytes] : images) {
        Measured now, before;
        for (int i = 0; i < kRuns; ++i) {
            if (!measure(Q7_SIM_PATH, bytes, &now) ||
                (!baseline.empty() && !measure(baseline, bytes, &before))) {
                return 1;
            }
        }
        std::printf("%-7s %9.1f %9.1f %8.1f", name, now.wall_ms, now.cpu_ms, now.peak_mb);
        if (!baseline.empty()) {
            std::printf(" |          %9.1f %9.1f %8.1f | %5.2fx %5.2fx %6.3fx", before.wall_ms,
                        before.cpu_ms, before.peak_mb, before.wall_ms / now.wall_ms,
                        before.cpu_ms / now.cpu_ms, now.peak_mb / before.peak_mb);
        }
        std::printf("\n");
    }
    if (!baseline.empty()) {
        std::printf(
            "(wall, cpu: how many times faster than the baseline; memory: the share "
            "of its peak)\n");
    }
    return 0;
}
