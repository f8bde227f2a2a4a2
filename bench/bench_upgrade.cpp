// Figures of the upgrade on the simulated control unit: virtual time per block, wall time of
// the all-chips run, register accesses per firmware byte. Prints figures; asserts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "program_table.h"
#include "scenario.h"
#include "world.h"

namespace {

struct Run {
    sim::World::Outcome outcome;
    uint64_t virtual_ns;
    double wall_ms;
    uint64_t accesses;
    uint64_t firmware_bytes;
};

// Runs the upgrade program with its standard output thrown away.
Run run(const sim::Scenario& scenario, const std::vector<std::string>& args) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);

    sim::World world(scenario);
    const auto start = std::chrono::steady_clock::now();
    Run r;
    r.outcome = sim::run_program(world, *sim::find_program("upgrade"), args);
    r.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);

    r.virtual_ns = world.clock().now_ns();
    r.accesses = world.fpga().reads() + world.fpga().writes();
    r.firmware_bytes = 0;
    for (const sim::ChipRecord& c : world.chips()) {
        r.firmware_bytes += c.accepted.size();
    }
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

sim::Scenario with_image(uint32_t bytes) {
    sim::Scenario s;
    s.firmware = sim::generated_image(bytes);
    return s;
}

}  // namespace

int main() {
    // Virtual time per full block: the difference between two one-chip runs whose images
    // differ by a known number of full blocks (the init wait and bring-up cancel out).
    constexpr uint32_t kSmallBlocks = 16;
    constexpr uint32_t kLargeBlocks = 272;
    const Run small = run(with_image(256 * kSmallBlocks), {"12", "1"});
    const Run large = run(with_image(256 * kLargeBlocks), {"12", "1"});
    const double per_block_ms = static_cast<double>(large.virtual_ns - small.virtual_ns) /
                                (kLargeBlocks - kSmallBlocks) / 1e6;
    std::printf("virtual time per full block: %.4f ms (fixed pauses 14 ms: %+.2f %%)\n",
                per_block_ms, (per_block_ms / 14.0 - 1.0) * 100.0);

    // The all-chips run with three boards and a 64 KiB image.
    const Run all = run(with_image(64 * 1024), {});
    std::printf("all-chips run, 3 boards, 64 KiB image: %.1f s virtual, %.0f ms wall, exit %d\n",
                static_cast<double>(all.virtual_ns) / 1e9, all.wall_ms,
                all.outcome.exit_status ? *all.outcome.exit_status : -1);
    // Sequential and parallel campaigns with three boards. The floor of a parallel run is
    // the campaign's fixed pauses (32.3 s) plus the longest chip of each pass.
    std::printf(
        "all-chips run, 3 boards   sequential   --parallel   speed-up   floor   "
        "above the floor\n");
    for (uint32_t kib : {16u, 64u, 256u}) {
        const Run sequential = run(with_image(kib * 1024), {});
        const Run parallel = run(with_image(kib * 1024), {"--parallel"});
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
    return 0;
}
