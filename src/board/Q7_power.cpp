#include "board/Q7_power.h"

#include <atomic>

#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "platform/platform.h"

namespace {

constexpr int kPowerAllOff = 0;
constexpr int kResetAllAsserted = 0xFFFF;

// The power-enable register's writes that power connectors, and the power-off of a board that
// was pulled out, under one lock: once Q7_power_block has run, nothing powers a connector or
// releases a chain until Q7_power_unblock.
plat_mutex power_mutex = PLAT_MUTEX_INIT;
bool power_blocked = false;
std::atomic<uint32_t> required_word{0};  // 0: no presence check

// A board going in or out bounces for 0.2 s in slots of 20 ms: reads 15 ms apart over about
// 100 ms see at least one slot without the whole word of a board that is on its way out.
constexpr int kPresenceReads = 7;
constexpr uint32_t kPresenceReadUs = 15 * 1000;

void block_locked() {
    power_blocked = true;
    gTQ7251_abandon.store(true, std::memory_order_relaxed);
    write_axi_fpga(FPGA_REG_POWER, kPowerAllOff);
    write_axi_fpga(FPGA_REG_CHAIN_RESET, kResetAllAsserted);
}

bool reads_word(uint32_t word) {
    return static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID)) == word;
}

}  // namespace

// Its pauses are taken outside the guard's lock: a stop that comes in one of them takes the
// lock to power everything off.
bool Q7_board_reads_throughout(uint32_t word, uint32_t* seen) {
    for (int i = 0; i < kPresenceReads; ++i) {
        if (i > 0) {
            plat_usleep(kPresenceReadUs);
        }
        const auto read = static_cast<uint32_t>(read_axi_fpga(FPGA_REG_BOARD_ID));
        if (read != word) {
            if (seen != nullptr) {
                *seen = read;
            }
            return false;
        }
    }
    return true;
}

namespace {

// Writes `value` to `reg` unless the power is blocked and it is not `safe` (off, in reset).
// A power-up with a required board is made only when that board read in over the window and
// reads in once more under the lock, right before the write; otherwise the power is blocked,
// as at a pull.
void guarded_write(int reg, int value, int safe) {
    const uint32_t word = required_word.load(std::memory_order_relaxed);
    const bool check = value != safe && reg == FPGA_REG_POWER && word != 0;
    const bool was_in = check && Q7_board_reads_throughout(word);
    plat_mutex_lock(&power_mutex);
    if (check && !power_blocked && !(was_in && reads_word(word))) {
        block_locked();
    }
    if (!power_blocked || value == safe) {
        write_axi_fpga(reg, value);
    }
    plat_mutex_unlock(&power_mutex);
}

}  // namespace

void Q7_power_write(int value) {
    guarded_write(FPGA_REG_POWER, value, kPowerAllOff);
}

void Q7_reset_write(int value) {
    guarded_write(FPGA_REG_CHAIN_RESET, value, kResetAllAsserted);
}

void Q7_power_block() {
    plat_mutex_lock(&power_mutex);
    block_locked();
    plat_mutex_unlock(&power_mutex);
}

void Q7_power_require_board(uint32_t word) {
    required_word.store(word, std::memory_order_relaxed);
}

bool Q7_power_end_safe() {
    if (axi_fpga_addr == nullptr) {
        return false;
    }
    Q7_power_block();  // written again even when blocked: the state is made, not assumed
    return true;
}

void Q7_power_unblock() {
    plat_mutex_lock(&power_mutex);
    power_blocked = false;
    gTQ7251_abandon.store(false, std::memory_order_relaxed);
    plat_mutex_unlock(&power_mutex);
}

bool Q7_power_is_blocked() {
    plat_mutex_lock(&power_mutex);
    const bool blocked = power_blocked;
    plat_mutex_unlock(&power_mutex);
    return blocked;
}

int Q7_release_value(uint8_t uart1, uint8_t uart2) {
    uint32_t value = kResetAllAsserted;
    for (uint8_t channel : {uart1, uart2}) {
        if (channel < 16) {
            value &= ~(1u << channel);
        }
    }
    return static_cast<int>(value);
}

void Q7_power_reset_globals() {
    power_blocked = false;
    required_word.store(0, std::memory_order_relaxed);
}
