// The FPGA beside the simulated control unit's processor, seen through its register window.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "hw/connectors.h"
#include "hw/uart_model.h"
#include "sched/clock.h"
#include "unit/scenario.h"

namespace sim {

constexpr uint32_t kRegisterCount = 192;

class FpgaModel {
  public:
    struct Access {
        uint64_t t_ns;
        bool write;
        uint32_t reg;
        uint32_t value;
    };
    // A connector's power enable (its bit of register 38) going from 0 to 1, and whether a
    // board was fully in it then (not while none is in, nor during an insertion or removal).
    struct PowerUp {
        uint64_t t_ns;
        Connector connector;
        bool board_in;
    };

    // A write that changed the power enables (register 38) or the resets (register 13): both
    // as they stand after it.
    struct LineChange {
        uint64_t t_ns;
        uint32_t power;
        uint32_t resets;
    };

    FpgaModel(const Scenario& scenario, Clock& clock);

    // One register access by the system at the current time. Throws Stopped for an index
    // outside the window, which would fault on the control unit.
    uint32_t read(uint32_t index);
    void write(uint32_t index, uint32_t value);

    // The chips of the fitted boards, recording into `records` (which must stay in place).
    void attach_chips(std::vector<ChipRecord>& records);
    // Brings the UART channels and chips up to the current time.
    void catch_up();
    // The UART channel of that number, brought up to the current time; null when the FPGA
    // has no such channel.
    UartChannel* channel(uint32_t number);
    // Bytes that land in a channel's receive FIFO now, as if a chip had just sent them.
    void put_rx(uint32_t channel, std::span<const uint8_t> bytes);
    uint64_t rx_overruns() const { return uart_.rx_overruns(); }
    // See UartBlock::set_undefined_bits.
    void set_undefined_bits(uint32_t index, uint32_t bits) {
        uart_.set_undefined_bits(index, bits);
    }
    // One byte on the wire: 10 bit times of 1040 ns times the rate selector in register 15
    // (the FPGA divides 100 MHz by 104 for 961538 baud, by 832 for 120192 baud).
    uint64_t byte_ns() const;

    uint32_t power() const { return regs_[38]; }
    uint32_t resets() const { return regs_[13]; }
    uint32_t reg(uint32_t index) const { return regs_[index]; }
    uint64_t reads() const { return reads_; }
    uint64_t writes() const { return writes_; }
    uint64_t unmapped_accesses() const { return unmapped_; }
    const Connectors& connectors() const { return connectors_; }
    const std::vector<PowerUp>& power_ups() const { return power_ups_; }
    const std::vector<LineChange>& line_changes() const { return line_changes_; }
    // The power-ups of a connector with no board fully in it.
    uint64_t unsafe_power_ups() const;

    // One line a register access: "<µs> <R|W> <register> 0x<value>".
    void set_trace(std::FILE* trace) { trace_ = trace; }
    // Keeps every access in memory, for tests.
    void record_accesses(bool on) { record_ = on; }
    const std::vector<Access>& accesses() const { return accesses_; }
    void clear_accesses() { accesses_.clear(); }

  private:
    uint32_t value_of(uint32_t index, uint64_t now);
    void log(bool write, uint32_t index, uint32_t value, uint64_t now) {
        if (trace_ != nullptr || record_) {
            log_access(write, index, value, now);
        }
    }
    void log_access(bool write, uint32_t index, uint32_t value, uint64_t now);
    void check_index(uint32_t index, bool write) const;
    void settle(uint64_t now) {
        if (now >= uart_.next_event_ns() || now >= next_plug_ns_) {
            settle_through(now);
        }
    }
    // Brings the channels and chips to `now`, boards coming and going on the way.
    void settle_through(uint64_t now);
    void note_power(uint32_t before, uint32_t after, uint64_t now);

    const Scenario& scenario_;
    Clock& clock_;
    std::array<uint32_t, kRegisterCount> regs_{};
    UartBlock uart_;
    Connectors connectors_;
    uint64_t next_plug_ns_ = Connectors::kNeverNs;  // the chips of a board come or go then
    std::vector<PowerUp> power_ups_;
    std::vector<LineChange> line_changes_;
    std::optional<uint64_t> init_done_ns_;  // end of the running handshake; nullopt: stuck
    bool init_running_ = false;
    uint64_t reads_ = 0;
    uint64_t writes_ = 0;
    uint64_t unmapped_ = 0;
    std::FILE* trace_ = nullptr;
    bool record_ = false;
    std::vector<Access> accesses_;
};

// True for the registers that the system is expected to touch.
bool is_mapped_register(uint32_t index);

}  // namespace sim
