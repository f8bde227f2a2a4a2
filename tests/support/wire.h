// What crossed a simulated channel's wire toward the chips, cut into command frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hw/chip_model.h"
#include "unit/world.h"

struct WireFrame {
    uint64_t end_ns;  // when its last byte had crossed
    uint8_t chip;
    uint8_t code;
    std::vector<uint8_t> bytes;  // the whole frame, header to checksum
};

// The frames sent on `channel` so far. A byte that begins no frame of a known command is
// returned as a frame of code 0xFF holding that byte alone, so that stray bytes show.
inline std::vector<WireFrame> frames_sent(sim::World& world, uint8_t channel) {
    const auto& log = world.fpga().channel(channel)->tx_log();
    std::vector<WireFrame> frames;
    for (size_t i = 0; i < log.size();) {
        uint32_t length = 0;
        if (i + 3 < log.size() && log[i].byte == 0xAA && log[i + 1].byte == 0x55) {
            length = sim::command_frame_length(log[i + 3].byte);
        }
        if (length == 0 || i + length > log.size()) {
            frames.push_back({log[i].t_ns, 0, 0xFF, {log[i].byte}});
            ++i;
            continue;
        }
        WireFrame f{log[i + length - 1].t_ns, log[i + 2].byte, log[i + 3].byte, {}};
        for (uint32_t j = 0; j < length; ++j) {
            f.bytes.push_back(log[i + j].byte);
        }
        frames.push_back(std::move(f));
        i += length;
    }
    return frames;
}

// The command codes of the frames sent on `channel`, in order.
inline std::vector<uint8_t> codes_sent(sim::World& world, uint8_t channel) {
    std::vector<uint8_t> codes;
    for (const WireFrame& f : frames_sent(world, channel)) {
        codes.push_back(f.code);
    }
    return codes;
}

// The record of a chip of a fitted board; fails the test when there is none.
inline sim::ChipRecord& chip_record(sim::World& world, uint8_t channel, uint8_t chip) {
    for (sim::ChipRecord& r : world.chips()) {
        if (r.channel == channel && r.chip == chip) {
            return r;
        }
    }
    ADD_FAILURE() << "no chip " << int(chip) << " on channel " << int(channel);
    static sim::ChipRecord none;
    return none;
}

// How many times `needle` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}
