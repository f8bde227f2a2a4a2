/*
 * Turns register writes into timed bytes on a simulated wire, and chips' answers into bytes that
 * register reads fetch. A control word moves staged bytes into the transmit FIFO with their end
 * times. UartChannel::advance later takes them off, cuts command frames out of them and passes a
 * complete frame to the chip it addresses; the answer then crosses the receive wire into the
 * receive FIFO. UartBlock maps registers to channels by position and caches the time of each
 * channel's next event, so a change to a channel's queues must be followed by update_next_event.
 * Reads show the state as of the last advance.
 */
#include "hw/uart_model.h"

#include <algorithm>

#include "hw/chip_model.h"

namespace sim {

namespace {

constexpr uint32_t kStart = 0x80000000u;  // bit 31 of a control word; busy on read-back
// Ten bits, at most 1023, which is also the size of the receive FIFO and of the buffer for
// requested bytes.
constexpr uint32_t kReadCountMask = 0x3FFu;
constexpr uint32_t kCountFields = 0x03FF03FFu;  // the two 10-bit counts of 124 to 128

// The connector that carries a channel's chips, or 0.
uint8_t connector_of(uint8_t channel) {
    // A result of 0 matches no connector bit, so set_lines treats the chips of such a channel as
    // absent.
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (c.channels[0] == channel || c.channels[1] == channel) {
            return c.connector;
        }
    }
    return 0;
}

}  // namespace

// ---- UartChannel ---------------------------------------------------------------------------

UartChannel::UartChannel(uint8_t number, bool tx_stuck, bool logging)
    : number_(number), tx_stuck_(tx_stuck), logging_(logging) {}

void UartChannel::stage_tx_word(uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Bytes past the 1024 that the staging area holds are dropped without a sign.
        if (staged_count_ < staged_.size()) {
            staged_[staged_count_++] = static_cast<uint8_t>(word >> shift);
        }
    }
}

// End times are fixed here, one after another. With an idle wire, now 1000 and byte_ns 10400, two
// bytes end at 11400 and 21800. A later change of rate does not move bytes already queued.
void UartChannel::start_tx(uint32_t count, uint64_t now, uint64_t byte_ns) {
    const uint32_t n = std::min(count, staged_count_);
    for (uint32_t i = 0; i < n; ++i) {
        // Nothing leaves the FIFO during this loop, so once it is full the rest of the
        // transmission is lost. The places of the bytes that got in still carry the full length n,
        // which lets collect_pieces notice the missing tail.
        if (tx_count_ == kTxFifoBytes) {
            continue;  // lost
        }
        uint64_t done = kNever;  // a stuck transmitter never lets a byte go
        if (!tx_stuck_) {
            done = std::max(now, tx_wire_free_ns_) + byte_ns;
            tx_wire_free_ns_ = done;
        }
        // Head and count are both below 255 here, so one subtraction wraps the index: head 250
        // with 10 bytes queued gives 260, slot 5.
        uint32_t at = tx_head_ + tx_count_;
        if (at >= kTxFifoBytes) {
            at -= kTxFifoBytes;
        }
        tx_fifo_[at] = {done, staged_[i], {static_cast<uint16_t>(i), static_cast<uint16_t>(n)}};
        ++tx_count_;
    }
    staged_count_ = 0;
}

// A new request replaces the one before it: requested bytes not yet read are gone, since they have
// already left the FIFO.
void UartChannel::request_rx(uint32_t count) {
    const uint32_t n = std::min(count, rx_count_);
    for (uint32_t i = 0; i < n; ++i) {
        requested_[i] = rx_fifo_[rx_head_];
        rx_head_ = (rx_head_ + 1) % kRxFifoBytes;
    }
    rx_count_ -= n;
    requested_count_ = n;
    read_pos_ = 0;
}

uint32_t UartChannel::read_rx_word() {
    uint32_t word = 0;
    for (uint32_t j = 0; j < 4; ++j) {
        if (read_pos_ + j < requested_count_) {
            word |= static_cast<uint32_t>(requested_[read_pos_ + j]) << (24 - 8 * j);
        }
    }
    // The position stops at 1024, past any requested byte, so further reads keep giving zeros and
    // the counter cannot wrap round to old data. After a request for 6 bytes, the second word has
    // bytes 4 and 5 in its upper half and zeros below.
    read_pos_ = std::min<uint32_t>(read_pos_ + 4, kRxFifoBytes + 1);
    return word;
}

void UartChannel::set_lines(bool present, bool listening) {
    present_ = present;
    // Only the change from listening to not listening restarts the sessions; repeating the same
    // line state leaves them alone. Answers still queued are checked against the session in
    // start_answer, while bytes already on the receive wire arrive regardless.
    if (listening_ && !listening) {
        for (ChipModel* chip : chips_) {
            chip->restart_session();
        }
    }
    listening_ = listening;
}

void UartChannel::put_rx(std::span<const uint8_t> bytes, uint64_t now) {
    for (uint8_t b : bytes) {
        push_rx(b, now);
    }
}

// Looking at the fronts is enough because each queue is in time order: wire times only grow, and
// answers are queued in the order their frames ended, with one fixed delay.
uint64_t UartChannel::next_event_ns() const {
    uint64_t t = tx_count_ > 0 ? tx_fifo_[tx_head_].t_ns : kNever;
    if (!answers_.empty()) {
        t = std::min(t, answers_.front().start_ns);
    }
    if (!rx_wire_.empty()) {
        t = std::min(t, rx_wire_.front().t_ns);
    }
    return t;
}

void UartChannel::advance(uint64_t now, uint64_t byte_ns) {
    for (;;) {
        const uint64_t t_tx = tx_count_ > 0 ? tx_fifo_[tx_head_].t_ns : kNever;
        const uint64_t t_answer = answers_.empty() ? kNever : answers_.front().start_ns;
        const uint64_t t_rx = rx_wire_.empty() ? kNever : rx_wire_.front().t_ns;
        const uint64_t t = std::min({t_tx, t_answer, t_rx});
        if (t > now) {
            return;
        }
        // On a tie the transmit byte goes first, then the answer, then the received byte.
        if (t == t_tx) {
            // This byte and those that follow it before anything else is due: a frame going
            // out. A frame that ends queues its answer, which may then come first.
            uint64_t before = std::min({now, t_answer, t_rx});
            do {
                const size_t answers = answers_.size();
                finish_tx_byte();
                if (answers_.size() != answers) {
                    // Without this limit the batch could run past the start of the answer just
                    // queued and handle later bytes ahead of it.
                    before = std::min(before, answers_.back().start_ns);
                }
            } while (tx_count_ > 0 && tx_fifo_[tx_head_].t_ns <= before);
        } else if (t == t_answer) {
            start_answer(byte_ns);
        } else {
            arrive_rx_byte();
        }
    }
}

void UartChannel::finish_tx_byte() {
    const TxByte b = tx_fifo_[tx_head_];
    tx_head_ = tx_head_ + 1 == kTxFifoBytes ? 0 : tx_head_ + 1;
    --tx_count_;
    if (logging_) {
        tx_log_.push_back({b.t_ns, b.byte});
    }
    hear_byte(b);
}

// The chips' receivers: a frame begins with AA 55, its length follows from its command code,
// and it is seen when its last byte has arrived. A code that no chip knows ends the frame.
void UartChannel::hear_byte(const TxByte& b) {
    const uint8_t byte = b.byte;
    if (frame_len_ >= 4) {  // inside a frame of a known length
        frame_places_[frame_len_] = b.place;
        frame_[frame_len_++] = byte;
        if (frame_len_ == frame_length_) {
            frame_heard(b.t_ns);
        }
        return;
    }
    if (frame_len_ == 0) {
        if (byte == 0xAA) {
            frame_places_[frame_len_] = b.place;
            frame_[frame_len_++] = byte;
        }
        return;
    }
    if (frame_len_ == 1) {
        if (byte == 0x55) {
            frame_places_[frame_len_] = b.place;
            frame_[frame_len_++] = byte;
        } else if (byte == 0xAA) {
            // In AA AA 55 the second AA is the real start. The stored byte is already AA, so only
            // its place changes.
            frame_places_[0] = b.place;  // the header begins again here
        } else {
            frame_len_ = 0;
        }
        return;
    }
    frame_places_[frame_len_] = b.place;
    frame_[frame_len_++] = byte;
    if (frame_len_ < 4) {
        return;
    }
    // The length must be 0 or from 4 to kLongestCommandFrame: the end is found by equality, and
    // the buffers have no other bound.
    frame_length_ = command_frame_length(frame_[3]);
    if (frame_length_ == 0) {
        frame_len_ = 0;
        // This goes one level deep at most, because frame_len_ is now 0 and that branch returns.
        hear_byte(b);  // the code byte may begin the next header
        return;
    }
    if (frame_len_ == frame_length_) {
        frame_heard(b.t_ns);
    }
}

// The frame in frame_ is complete: the chip it is addressed to hears it.
void UartChannel::frame_heard(uint64_t t) {
    const uint32_t length = frame_length_;
    // Reset before the early return below, so that the next byte starts a new search even when no
    // board is in.
    frame_len_ = 0;
    collect_pieces(length);
    if (!present_) {
        return;  // no board, no chips to hear it
    }
    const std::span<const uint8_t> frame(frame_.data(), length);
    for (ChipModel* chip : chips_) {
        if (chip->index() != frame[2]) {
            continue;
        }
        chip->hear(frame, frame_pieces_, listening_, t, answer_scratch_);
        if (!answer_scratch_.empty()) {
            // The session is stored with the answer so that start_answer can tell whether the chip
            // has restarted in the meantime.
            answers_.push_back({t + kChipAnswerDelayNs, chip, chip->session(), answer_scratch_,
                                frame[3], chip->answer_ok()});
        }
    }
}

// A 10-byte frame sent as transmissions of 4 and 6 bytes gives {4, 6}. Had the second carried 7
// bytes, the list would be empty, as its last byte lies outside the frame.
void UartChannel::collect_pieces(uint32_t length) {
    frame_pieces_.clear();
    for (uint32_t i = 0; i < length; ++i) {
        const Place p = frame_places_[i];
        const bool starts = p.pos == 0;
        // Each piece must begin at its transmission's first byte and run on to its last.
        if (starts != (i == 0 || frame_places_[i - 1].pos + 1 == frame_places_[i - 1].len)) {
            frame_pieces_.clear();
            return;
        }
        if (!starts && p.pos != frame_places_[i - 1].pos + 1) {
            frame_pieces_.clear();
            return;
        }
        if (starts) {
            frame_pieces_.push_back(p.len);
        }
    }
    const Place last = frame_places_[length - 1];
    if (last.pos + 1 != last.len) {
        frame_pieces_.clear();
    }
}

void UartChannel::start_answer(uint64_t byte_ns) {
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    if (a.chip->session() != a.session) {
        return;  // the chip lost power or went into reset before it could answer
    }
    // Answers on one channel share the wire, so a later one waits. Due at 1000 with the wire busy
    // until 5000 and byte_ns 10400, its first byte arrives at 15400.
    uint64_t t = std::max(a.start_ns, rx_wire_free_ns_);
    a.chip->note_answer_sent(a.session, a.code, a.ok, t);
    for (uint8_t b : a.bytes) {
        t += byte_ns;
        rx_wire_.push_back({t, b});
    }
    rx_wire_free_ns_ = t;
}

void UartChannel::arrive_rx_byte() {
    const WireByte b = rx_wire_.front();
    rx_wire_.pop_front();
    push_rx(b.byte, b.t_ns);
}

void UartChannel::push_rx(uint8_t byte, uint64_t t) {
    // Logged before the check for space, so the log also holds bytes that the full FIFO then
    // loses.
    if (logging_) {
        rx_log_.push_back({t, byte});
    }
    if (rx_count_ == kRxFifoBytes) {
        ++rx_overruns_;
        return;
    }
    rx_fifo_[(rx_head_ + rx_count_) % kRxFifoBytes] = byte;
    ++rx_count_;
}

// ---- UartBlock -----------------------------------------------------------------------------

UartBlock::UartBlock(const Scenario& scenario) : scenario_(scenario) {
    // The vector does not grow after construction, so pointers given out by channel() stay valid.
    channels_.reserve(kUartChannelCount);
    for (uint8_t number : kUartChannels) {
        bool stuck = false;
        for (const Fault& f : scenario.faults) {
            stuck |= f.kind == Fault::Kind::kTxStuck && f.channel == number;
        }
        channels_.emplace_back(number, stuck, scenario.byte_records);
    }
    channel_next_ns_.fill(kNever);
}

void UartBlock::attach_chips(std::vector<ChipRecord>& records) {
    for (ChipRecord& record : records) {
        UartChannel* ch = channel(record.channel);
        if (ch == nullptr) {
            continue;
        }
        // chips_ owns the models and the channels keep plain pointers; holding them by unique_ptr
        // keeps those pointers good when chips_ grows.
        chips_.push_back(std::make_unique<ChipModel>(scenario_, record));
        ch->add_chip(chips_.back().get());
    }
    set_lines(power_, resets_);
}

bool UartBlock::holds(uint32_t reg) {
    return (reg >= 96 && reg <= 98) || (reg >= 100 && reg <= 119) || (reg >= 124 && reg <= 128) ||
           (reg >= 132 && reg <= 151);
}

uint32_t UartBlock::read(uint32_t reg) {
    if (reg >= 96 && reg <= 98) {
        const uint32_t group = reg - 96;
        uint32_t value = 0;
        for (uint32_t j = 0; j < 4; ++j) {
            // Four channels share a register by position, the first in the top byte. Position 5,
            // channel 9, is in bits 23-16 of register 97. The third register has only positions 8
            // and 9, hence the bound.
            const uint32_t k = 4 * group + j;
            if (k < kUartChannelCount) {
                value |= channels_[k].tx_free_space() << (24 - 8 * j);
            }
        }
        // Undefined bits are masked to the parts without a field, so they cannot alter a count.
        const uint32_t fields = group == 2 ? 0xFFFF0000u : 0xFFFFFFFFu;
        return value | (undefined_[group] & ~fields);
    }
    if (reg >= 124 && reg <= 128) {
        const uint32_t pair = reg - 124;
        const uint32_t value =
            channels_[2 * pair].rx_count() << 16 | channels_[2 * pair + 1].rx_count();
        return value | (undefined_[3 + pair] & ~kCountFields);
    }
    if (reg >= 100 && reg <= 119) {
        const uint32_t k = (reg - 100) / 2;
        if ((reg - 100) % 2 == 0) {
            // Bit 31 reflects the FIFO as it is now, not what was written; the other bits read
            // back as written.
            return (tx_control_[k] & ~kStart) | (channels_[k].tx_busy() ? kStart : 0);
        }
        return 0;
    }
    if (reg >= 132 && reg <= 151) {
        const uint32_t k = (reg - 132) / 2;
        if ((reg - 132) % 2 == 0) {
            return rx_control_[k];
        }
        // This read has a side effect: it moves on to the next four requested bytes.
        return channels_[k].read_rx_word();
    }
    return 0;
}

void UartBlock::write(uint32_t reg, uint32_t value, uint64_t now, uint64_t byte_ns) {
    if (reg >= 100 && reg <= 119) {
        const uint32_t k = (reg - 100) / 2;
        if ((reg - 100) % 2 == 0) {
            tx_control_[k] = value;
            if (value & kStart) {
                channels_[k].start_tx(value & ~kStart, now, byte_ns);
                // Without this, advance would see the old cached time and pass over the channel.
                update_next_event(k);
            }
        } else {
            channels_[k].stage_tx_word(value);
        }
    } else if (reg >= 132 && reg <= 151 && (reg - 132) % 2 == 0) {
        const uint32_t k = (reg - 132) / 2;
        rx_control_[k] = value;
        if (value & kStart) {
            channels_[k].request_rx(value & kReadCountMask);
        }
    }
    // The free-space and count registers and the receive data registers take no writes.
    // Only a transmission queues events; staged words and read requests queue none.
}

void UartBlock::set_lines(uint32_t power, uint32_t resets) {
    power_ = power;
    resets_ = resets;
    for (UartChannel& ch : channels_) {
        const uint8_t connector = connector_of(ch.number());
        const bool present = connector != 0 && (boards_in_ & connector) != 0;
        // A reset bit of 1 holds the chain in reset, and its bit position is the channel number,
        // not the position in the block. Line changes add or remove no queued events, so the
        // cached times stay right.
        ch.set_lines(present,
                     present && (power & connector) != 0 && ((resets >> ch.number()) & 1u) == 0);
    }
}

void UartBlock::set_boards_in(uint8_t connectors) {
    boards_in_ = connectors;
    set_lines(power_, resets_);
}

// Channels are brought forward one after another, so time order holds within a channel but not
// across channels.
void UartBlock::advance(uint64_t now, uint64_t byte_ns) {
    for (size_t k = 0; k < kUartChannelCount; ++k) {
        if (channel_next_ns_[k] <= now) {
            channels_[k].advance(now, byte_ns);
            update_next_event(k);
        }
    }
}

void UartBlock::update_next_event(size_t k) {
    channel_next_ns_[k] = channels_[k].next_event_ns();
    next_event_ns_ = *std::min_element(channel_next_ns_.begin(), channel_next_ns_.end());
}

UartChannel* UartBlock::channel(uint32_t number) {
    for (UartChannel& ch : channels_) {
        if (ch.number() == number) {
            return &ch;
        }
    }
    return nullptr;
}

uint64_t UartBlock::rx_overruns() const {
    uint64_t n = 0;
    for (const UartChannel& ch : channels_) {
        n += ch.rx_overruns();
    }
    return n;
}

void UartBlock::set_undefined_bits(uint32_t reg, uint32_t bits) {
    if (reg >= 96 && reg <= 98) {
        undefined_[reg - 96] = bits;
    } else if (reg >= 124 && reg <= 128) {
        // Slots 0 to 2 belong to registers 96 to 98 and 3 to 7 to registers 124 to 128, so 126
        // uses slot 5. Other registers are ignored.
        undefined_[3 + reg - 124] = bits;
    }
}

}  // namespace sim
