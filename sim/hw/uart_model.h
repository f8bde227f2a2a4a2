// The FPGA's UART block: ten channels, each with a transmit FIFO that shifts bytes out onto the
// wire toward its chips, a receive FIFO that the chips' answers fill, and the registers
// through which the system reaches them.
//
// Time is handled lazily: the FPGA model brings the block up to the current time before every
// register access, handling in time order the bytes that finish on each channel and the
// chips' answers. Every byte's end is computed when it is queued, so an access with nothing
// due costs one comparison.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "hw/chip_model.h"
#include "sched/clock.h"
#include "unit/scenario.h"

namespace sim {

struct ChipRecord;

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Channel numbers by their position in the UART block.
constexpr uint8_t kUartChannels[] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14};
constexpr size_t kUartChannelCount = std::size(kUartChannels);

// A byte that crossed a channel's wire, and when its last bit did.
struct WireByte {
    uint64_t t_ns;
    uint8_t byte;
};

class UartChannel {
  public:
    static constexpr uint32_t kTxFifoBytes = 255;
    static constexpr uint32_t kRxFifoBytes = 1023;

    // `logging`: keep the wire logs (the scenario's byte records).
    UartChannel(uint8_t number, bool tx_stuck, bool logging);

    uint8_t number() const { return number_; }
    void add_chip(ChipModel* chip) { chips_.push_back(chip); }

    // ---- The system's side, at the time the block was brought to ---------------------------
    uint32_t tx_free_space() const { return kTxFifoBytes - tx_count_; }
    bool tx_busy() const { return tx_count_ > 0; }
    uint32_t rx_count() const { return rx_count_; }
    // A data word: four more bytes staged for the next transmission, first in bits 31-24.
    void stage_tx_word(uint32_t word);
    // Queues the first `count` staged bytes (all of them when fewer were staged) behind
    // the bytes still going out; each takes `byte_ns` on the wire. Bytes that find the
    // FIFO full are lost. The staging area is emptied.
    void start_tx(uint32_t count, uint64_t now, uint64_t byte_ns);
    // Takes up to `count` bytes out of the receive FIFO for the following data reads.
    void request_rx(uint32_t count);
    // The next four requested bytes, first in bits 31-24; zeros past the requested ones.
    uint32_t read_rx_word();

    // Whether the channel's chips are there (their board fully in its connector), and whether
    // they are also powered and out of reset. A chip that stops listening starts its session
    // over; one that is not there hears nothing.
    void set_lines(bool present, bool listening);
    // Bytes that land in the receive FIFO at `now`, as if they had just crossed the wire.
    void put_rx(std::span<const uint8_t> bytes, uint64_t now);

    // ---- Time ------------------------------------------------------------------------------
    uint64_t next_event_ns() const;
    // Handles, in time order, everything due up to `now`; answers start at `byte_ns` a byte.
    void advance(uint64_t now, uint64_t byte_ns);

    // ---- What happened ---------------------------------------------------------------------
    const std::vector<WireByte>& tx_log() const { return tx_log_; }  // toward the chips
    const std::vector<WireByte>& rx_log() const { return rx_log_; }  // from the chips
    uint64_t rx_overruns() const { return rx_overruns_; }  // bytes lost at a full receive FIFO

  private:
    struct Answer {
        uint64_t start_ns;
        ChipModel* chip;
        uint64_t session;
        std::vector<uint8_t> bytes;
        uint8_t code;
        bool ok;  // the answer means success (ChipModel::answer_ok)
    };

    // A byte's place in the transmission (one control word) that queued it.
    struct Place {
        uint16_t pos;
        uint16_t len;
    };
    // A byte of the transmit FIFO, and when its last bit leaves.
    struct TxByte {
        uint64_t t_ns;
        uint8_t byte;
        Place place;
    };

    void finish_tx_byte();
    void hear_byte(const TxByte& b);
    void frame_heard(uint64_t t);
    // The lengths of the transmissions the frame just cut came in, into frame_pieces_; none
    // when it shares one with bytes outside it.
    void collect_pieces(uint32_t length);
    void start_answer(uint64_t byte_ns);
    void arrive_rx_byte();
    void push_rx(uint8_t byte, uint64_t t);

    uint8_t number_;
    bool tx_stuck_;
    bool present_ = false;
    bool listening_ = false;
    std::vector<ChipModel*> chips_;

    // Transmit: staged bytes, then the FIFO, each byte with the time its last bit leaves.
    std::array<uint8_t, 1024> staged_{};
    uint32_t staged_count_ = 0;
    std::array<TxByte, kTxFifoBytes> tx_fifo_{};
    uint32_t tx_head_ = 0;
    uint32_t tx_count_ = 0;
    uint64_t tx_wire_free_ns_ = 0;

    // The chips' receivers cut frames out of the bytes on the wire.
    std::array<uint8_t, kLongestCommandFrame> frame_{};
    std::array<Place, kLongestCommandFrame> frame_places_{};
    uint32_t frame_len_ = 0;
    uint32_t frame_length_ = 0;  // once its code is in: the whole frame's length
    std::vector<uint32_t> frame_pieces_;
    std::vector<uint8_t> answer_scratch_;

    // Receive: answers waiting for their start, bytes on the wire, the FIFO, the request.
    std::deque<Answer> answers_;
    std::deque<WireByte> rx_wire_;
    uint64_t rx_wire_free_ns_ = 0;
    std::array<uint8_t, kRxFifoBytes> rx_fifo_{};
    uint32_t rx_head_ = 0;
    uint32_t rx_count_ = 0;
    std::array<uint8_t, kRxFifoBytes> requested_{};
    uint32_t requested_count_ = 0;
    uint32_t read_pos_ = 0;

    bool logging_ = true;
    std::vector<WireByte> tx_log_;
    std::vector<WireByte> rx_log_;
    uint64_t rx_overruns_ = 0;
};

// The registers of the UART block (96 to 98, 100 to 119, 124 to 128, 132 to 151) over the ten
// channels, and the chips of the fitted boards.
class UartBlock {
  public:
    explicit UartBlock(const Scenario& scenario);

    // Creates a chip for every record; the records must stay where they are.
    void attach_chips(std::vector<ChipRecord>& records);

    static bool holds(uint32_t reg);
    uint32_t read(uint32_t reg);
    void write(uint32_t reg, uint32_t value, uint64_t now, uint64_t byte_ns);
    // The power enables (register 38) and chain resets (register 13) changed.
    void set_lines(uint32_t power, uint32_t resets);
    // The connectors whose boards are fully in changed: only their chips hear and answer.
    void set_boards_in(uint8_t connectors);

    uint64_t next_event_ns() const { return next_event_ns_; }
    void advance(uint64_t now, uint64_t byte_ns);

    // The channel of that number, or null for one the block does not have.
    UartChannel* channel(uint32_t number);
    uint64_t rx_overruns() const;
    // Bits that read as 1 in the parts of registers 96 to 98 and 124 to 128 that carry no
    // field, as an FPGA is free to return there.
    void set_undefined_bits(uint32_t reg, uint32_t bits);

  private:
    // Channel k's next event changed: only its own queues are looked at again.
    void update_next_event(size_t k);

    std::vector<UartChannel> channels_;                        // by position
    std::array<uint64_t, kUartChannelCount> channel_next_ns_;  // each channel's next event
    std::vector<std::unique_ptr<ChipModel>> chips_;
    const Scenario& scenario_;
    std::array<uint32_t, kUartChannelCount> tx_control_{};
    std::array<uint32_t, kUartChannelCount> rx_control_{};
    std::array<uint32_t, 8> undefined_{};  // registers 96 to 98 and 124 to 128
    uint32_t power_ = 0;
    uint32_t resets_ = 0;
    uint8_t boards_in_ = 0;
    uint64_t next_event_ns_ = kNever;
};

}  // namespace sim
