// Test fixture for the hash-board test: a control unit brought up with its board powered, the
// board test's loops on threads of their own, and what crossed the UART registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim_test.h"

// A frame as the system handed it to a channel: the bytes of one transmit start.
struct SentFrame {
    uint64_t t_ns;
    uint8_t channel;
    std::vector<uint8_t> bytes;
    uint8_t chip() const { return bytes.size() > 2 ? bytes[2] : 0xFF; }
    uint8_t code() const { return bytes.size() > 3 ? bytes[3] : 0xFF; }
};

// One read request of the receive FIFO.
struct RxRead {
    uint64_t t_ns;
    uint8_t channel;
    uint32_t count;
};

struct Traffic {
    std::vector<SentFrame> frames;
    std::vector<RxRead> reads;
};

// The frames sent and the reads made, in the order of the register accesses.
Traffic traffic_of(const std::vector<sim::FpgaModel::Access>& accesses);

// Frames of `frames` addressed to (channel, chip), optionally only those of `code`.
std::vector<SentFrame> frames_to(const std::vector<SentFrame>& frames, uint8_t channel,
                                 uint8_t chip, int code = -1);

class BoardSim : public SimTest {
  protected:
    // A control unit after the bring-up of the board test: the board on J2 (channels 1 and
    // 8, port 1) powered and out of reset, every acknowledgement entry waiting. The traffic
    // of the bring-up is discarded.
    sim::World& bring_up(sim::Scenario scenario = {});

    // Starts a loop on a thread of its own with the argument {port, first, second channel};
    // it runs from the next sleep of the calling thread on.
    void start_thread(void* (*loop)(void*));

    // The traffic since the last call.
    Traffic take_traffic() { return traffic_of(take_accesses()); }

    uint64_t now_ns() { return world().clock().now_ns(); }

    uint8_t loop_argument_[3] = {};
};
