/*
 * Models the FPGA's register window over virtual time. Each read or write checks its index, tells
 * the clock, brings the UART block and the plugged boards up to now, and only then acts on the
 * register. Plain registers live in regs_, while the initialisation register, the UART registers
 * and the identification word are worked out when read. Accesses, power-ups and line changes are
 * recorded on the way.
 */
#include "hw/fpga_model.h"

#include <algorithm>
#include <cinttypes>
#include <string>

namespace sim {

namespace {
// Written as 1 in register 32, this bit starts the initialisation; reads show it until that is
// done.
constexpr uint32_t kInitBusy = 0x80000000u;
}

// An access to an index not listed here still goes through and is only counted; check_index is
// what stops the run.
bool is_mapped_register(uint32_t i) {
    return i == 0 || i == 2 || i == 13 || i == 15 || i == 32 || i == 33 || i == 38 ||
           (i >= 96 && i <= 98) || (i >= 100 && i <= 119) || (i >= 124 && i <= 128) ||
           (i >= 132 && i <= 151);
}

FpgaModel::FpgaModel(const Scenario& scenario, Clock& clock)
    : scenario_(scenario), clock_(clock), uart_(scenario), connectors_(scenario) {
    regs_[0] = scenario.fpga_mode_word;
    // A board id given by the scenario stands for the whole run; otherwise value_of asks the
    // connectors afresh on each read.
    regs_[2] = scenario.board_id.value_or(connectors_.id_word(0));
    uart_.set_boards_in(connectors_.settled_mask(0));
    next_plug_ns_ = connectors_.next_change_after(0);
}

// Takes plug changes one by one, so the UART runs up to each change with the boards that were in
// before it. With changes at 100 and 300 and now at 250, it advances to 100, switches the boards,
// and then advances to 250. The loop ends because each next change is strictly later.
void FpgaModel::settle_through(uint64_t now) {
    while (next_plug_ns_ <= now) {
        const uint64_t t = next_plug_ns_;
        if (t >= uart_.next_event_ns()) {
            uart_.advance(t, byte_ns());
        }
        uart_.set_boards_in(connectors_.settled_mask(t));
        next_plug_ns_ = connectors_.next_change_after(t);
    }
    if (now >= uart_.next_event_ns()) {
        uart_.advance(now, byte_ns());
    }
}

void FpgaModel::note_power(uint32_t before, uint32_t after, uint64_t now) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        // Only a bit going from 0 to 1 counts: from 0b001 to 0b011, just the connector at 0b010
        // gets an entry.
        if ((after & c.connector) != 0 && (before & c.connector) == 0) {
            power_ups_.push_back({now, c.connector, connectors_.settled_in(c.connector, now)});
        }
    }
}

uint64_t FpgaModel::unsafe_power_ups() const {
    return static_cast<uint64_t>(std::count_if(power_ups_.begin(), power_ups_.end(),
                                               [](const PowerUp& p) { return !p.board_in; }));
}

void FpgaModel::attach_chips(std::vector<ChipRecord>& records) {
    uart_.attach_chips(records);
    // The lines may have been written before the chips were attached, so their present state is
    // passed on again.
    uart_.set_lines(regs_[38], regs_[13]);
}

void FpgaModel::catch_up() {
    settle(clock_.now_ns());
}

UartChannel* FpgaModel::channel(uint32_t number) {
    catch_up();
    return uart_.channel(number);
}

void FpgaModel::put_rx(uint32_t channel, std::span<const uint8_t> bytes) {
    catch_up();
    if (UartChannel* ch = uart_.channel(channel)) {
        ch->put_rx(bytes, clock_.now_ns());
    }
}

uint64_t FpgaModel::byte_ns() const {
    constexpr uint64_t kBitNs = 1040;
    // A divisor of 0 counts as 1, giving 10400 ns a byte; a divisor of 3 gives 31200 ns.
    const uint64_t select = regs_[15] == 0 ? 1 : regs_[15];
    return 10 * kBitNs * select;
}

void FpgaModel::check_index(uint32_t index, bool write) const {
    if (index >= kRegisterCount) {
        throw Stopped{Stopped::Reason::kCrash, std::string(write ? "write to" : "read of") +
                                                   " register " + std::to_string(index) +
                                                   ", outside the 192-register window"};
    }
}

uint32_t FpgaModel::value_of(uint32_t index, uint64_t now) {
    if (index == 32 && init_running_) {
        // Without an end time the initialisation stays busy for good. Started at 1000 with a
        // length of 500, it reads busy up to 1499 and done from 1500.
        if (init_done_ns_ && now >= *init_done_ns_) {
            init_running_ = false;
        } else {
            return regs_[32] | kInitBusy;
        }
    }
    if (index == 32) {
        return regs_[32] & ~kInitBusy;
    }
    if (UartBlock::holds(index)) {
        return uart_.read(index);
    }
    if (index == 2 && !scenario_.board_id) {
        return connectors_.id_word(now);
    }
    return regs_[index];
}

uint32_t FpgaModel::read(uint32_t index) {
    check_index(index, false);
    clock_.note_busy();
    const uint64_t now = clock_.now_ns();
    ++reads_;
    if (!is_mapped_register(index)) {
        ++unmapped_;
    }
    settle(now);
    const uint32_t value = value_of(index, now);
    log(false, index, value, now);
    return value;
}

void FpgaModel::write(uint32_t index, uint32_t value) {
    check_index(index, true);
    clock_.note_busy();
    const uint64_t now = clock_.now_ns();
    ++writes_;
    if (!is_mapped_register(index)) {
        ++unmapped_;
    }
    log(true, index, value, now);
    // Time already past has to run under the old registers, such as the divisor in register 15, so
    // this comes before any of them changes.
    settle(now);
    switch (index) {
        case 2:  // the identification word is read-only
            return;
        case 32:
            regs_[32] = value;
            if (value & kInitBusy) {
                init_running_ = true;
                // Setting the bit again during a run starts the wait anew. The end time stays
                // empty when the scenario has the stuck fault.
                init_done_ns_.reset();
                if (!scenario_.has_fault(Fault::Kind::kFpgaInitStuck)) {
                    init_done_ns_ = now + scenario_.fpga_init_ns;
                }
            }
            return;
        case 38:
            // Needs the old value of register 38, so it must run before the shared code below
            // stores the new one.
            note_power(regs_[38], value, now);
            [[fallthrough]];
        case 13:
            // Rewriting the same value adds no entry, though the UART block is still given the
            // lines.
            if (regs_[index] != value) {
                regs_[index] = value;
                line_changes_.push_back({now, regs_[38], regs_[13]});
            }
            uart_.set_lines(regs_[38], regs_[13]);
            return;
        default:
            regs_[index] = value;
            if (UartBlock::holds(index)) {
                uart_.write(index, value, now, byte_ns());
            }
            return;
    }
}

// The printed trace has its times in whole microseconds, while the stored accesses keep
// nanoseconds. Either can be on without the other.
void FpgaModel::log_access(bool write, uint32_t index, uint32_t value, uint64_t now) {
    if (trace_ != nullptr) {
        std::fprintf(trace_, "%" PRIu64 " %c %u 0x%08x\n", now / kNsPerUs, write ? 'W' : 'R', index,
                     value);
    }
    if (record_) {
        accesses_.push_back({now, write, index, value});
    }
}

}  // namespace sim
