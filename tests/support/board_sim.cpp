/*
 * Turns a log of register accesses into the frames sent and the reads requested on each UART
 * channel, and brings up a board for tests of its loops. traffic_of() replays the accesses in
 * order: data words wait by channel until a start on the control register of that channel makes a
 * frame of them. bring_up() has to come before start_thread(), because it fills the argument the
 * loops receive.
 */
#include "board_sim.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "board/Q7.h"
#include "board/Q7_verdict.h"
#include "hw/uart_model.h"
#include "run/global.h"

namespace {

constexpr uint32_t kStartBit = 0x80000000u;
constexpr uint32_t kCountMask = 0x3FFu;

// Registers of channel k (position in the UART block): transmit control 100 + 2k and data
// 101 + 2k, receive control 132 + 2k.
int position_of(uint32_t reg, uint32_t first) {
    // Control and data registers alternate, so the distance must be even: register 103 gives 1
    // counted from 101, and -1 counted from 100.
    if (reg < first || reg >= first + 2 * sim::kUartChannelCount || (reg - first) % 2 != 0) {
        return -1;
    }
    return static_cast<int>((reg - first) / 2);
}

}  // namespace

Traffic traffic_of(const std::vector<sim::FpgaModel::Access>& accesses) {
    Traffic t;
    std::array<std::vector<uint8_t>, sim::kUartChannelCount> staged;
    for (const sim::FpgaModel::Access& a : accesses) {
        if (!a.write) {
            continue;
        }
        const int data = position_of(a.reg, 101);
        const int control = position_of(a.reg, 100);
        const int read = position_of(a.reg, 132);
        const bool start = (a.value & kStartBit) != 0;
        if (data >= 0) {
            // The top byte of a word goes out first.
            for (int shift = 24; shift >= 0; shift -= 8) {
                staged[data].push_back(static_cast<uint8_t>(a.value >> shift));
            }
        } else if (control >= 0 && start) {
            std::vector<uint8_t> bytes = staged[control];
            // Words carry four bytes, so a frame of five is staged as eight, and the count of 5
            // cuts off the three that only fill the word.
            bytes.resize(std::min<size_t>(bytes.size(), a.value & kCountMask));
            t.frames.push_back({a.t_ns, sim::kUartChannels[control], std::move(bytes)});
            staged[control].clear();
        } else if (read >= 0 && start) {
            t.reads.push_back({a.t_ns, sim::kUartChannels[read], a.value & kCountMask});
        }
    }
    return t;
}

std::vector<SentFrame> frames_to(const std::vector<SentFrame>& frames, uint8_t channel,
                                 uint8_t chip, int code) {
    std::vector<SentFrame> out;
    for (const SentFrame& f : frames) {
        // A negative code selects frames of every code.
        if (f.channel == channel && f.chip() == chip && (code < 0 || f.code() == code)) {
            out.push_back(f);
        }
    }
    return out;
}

sim::World& BoardSim::bring_up(sim::Scenario scenario) {
    sim::World& w = boot_mapped(std::move(scenario));
    Captured c = capture([] { Q7_bring_up(0); });
    EXPECT_FALSE(c.stop);
    EXPECT_EQ(gUart1, 1);
    EXPECT_EQ(gUart2, 8);
    EXPECT_EQ(gWhich_port, 1);
    loop_argument_[0] = gWhich_port;
    loop_argument_[1] = gUart1;
    loop_argument_[2] = gUart2;
    Q7_verdict_reset_globals();
    take_accesses();
    return w;
}

void BoardSim::start_thread(void* (*loop)(void*)) {
    plat_thread t{};
    // The loops never return; the world's end unwinds them.
    ASSERT_EQ(plat_thread_start(&t, loop, loop_argument_), 0);
}
