/*
 * Answers register reads and writes from an array of words, stamped with the simulated clock. Each
 * access is bounds-checked, reported to the clock as busy work, counted and logged, in that order.
 * No timer drives initialisation: a write to register 32 sets a deadline, and a later read
 * compares it with the time.
 */
#include "fpga_model.h"

#include <cinttypes>
#include <string>

namespace sim {

namespace {
constexpr uint32_t kInitBusy = 0x80000000u;
}

// Accesses outside this set still take effect; they only add to the unmapped count.
bool is_mapped_register(uint32_t i) {
    return i == 0 || i == 2 || i == 13 || i == 15 || i == 32 || i == 33 || i == 38 ||
           (i >= 96 && i <= 98) || (i >= 100 && i <= 119) || (i >= 124 && i <= 128) ||
           (i >= 132 && i <= 151);
}

FpgaModel::FpgaModel(const Scenario& scenario, Clock& clock) : scenario_(scenario), clock_(clock) {
    regs_[0] = scenario.fpga_mode_word;
    regs_[2] = scenario.board_id;
    // Power-on state of the UART block: every transmit FIFO empty (free space 255 in each
    // byte of 96 and 97 and the top two bytes of 98), every receive FIFO empty, idle.
    regs_[96] = 0xFFFFFFFFu;
    regs_[97] = 0xFFFFFFFFu;
    regs_[98] = 0xFFFF0000u;
}

// Runs before any counting or logging, so an access that throws leaves no trace. Index 191 passes,
// 192 stops the run.
void FpgaModel::check_index(uint32_t index, bool write) const {
    if (index >= kRegisterCount) {
        throw Stopped{Stopped::Reason::kCrash,
                      std::string(write ? "write to" : "read of") + " register " +
                          std::to_string(index) + ", outside the 192-register window"};
    }
}

uint32_t FpgaModel::value_of(uint32_t index, uint64_t now) {
    if (index == 32 && init_running_) {
        // With no deadline set, the busy bit never clears. Otherwise a start at 5000 ns lasting
        // 2000 ns reads busy at 6999 and done at 7000.
        if (init_done_ns_ && now >= *init_done_ns_) {
            init_running_ = false;
        } else {
            return regs_[32] | kInitBusy;
        }
    }
    if (index == 32) {
        // The stored word keeps the start bit as written, so it must be masked once initialisation
        // is over.
        return regs_[32] & ~kInitBusy;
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
    // Logged before the switch, so the ignored write to register 2 is recorded too.
    log(true, index, value, now);
    switch (index) {
        case 2:  // the identification word is read-only
            return;
        case 32:
            regs_[32] = value;
            // A write without this bit replaces the word but does not cancel a running
            // initialisation; one with it restarts the wait.
            if (value & kInitBusy) {
                init_running_ = true;
                init_done_ns_.reset();
                if (!scenario_.has_fault(Fault::Kind::kFpgaInitStuck)) {
                    init_done_ns_ = now + scenario_.fpga_init_ns;
                }
            }
            return;
        default:
            regs_[index] = value;
            return;
    }
}

void FpgaModel::log(bool write, uint32_t index, uint32_t value, uint64_t now) {
    if (trace_ != nullptr) {
        // Division truncates, so 1999 ns prints as 1; the recorded access keeps nanoseconds.
        std::fprintf(trace_, "%" PRIu64 " %c %u 0x%08x\n", now / kNsPerUs, write ? 'W' : 'R',
                     index, value);
    }
    if (record_) {
        accesses_.push_back({now, write, index, value});
    }
}

}  // namespace sim
