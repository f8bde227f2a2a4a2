#include "board/Q7_campaign.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "board/Q7_power.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "platform/platform.h"
#include "run/global.h"

namespace {

constexpr const char* kRunName = "single_Q7_board_test";
constexpr uint32_t kStepUs = 100 * 1000;
constexpr uint32_t kSettleSeconds = 1;
constexpr uint32_t kLongPauseSeconds = 10;
constexpr int kPowerAllOff = 0;
constexpr int kResetAllAsserted = 0xFFFF;

// The plan: what was asked, then the targets, then the state, stored last with release order
// so that a reader that sees it planned sees the targets.
Q7_campaign_request request = {};
Q7_target targets[Q7_CAMPAIGN_CHIPS] = {};
uint32_t target_count = 0;
std::atomic<int32_t> plan_state{Q7_PLAN_NONE};
// The board the bring-up detected, once it has (null before, or when none was).
std::atomic<const Q7_connector*> detected_board{nullptr};
// A campaign of the detected board asked for and waiting for the detection.
bool plan_waits_for_board = false;

// The final outcome, filled by the campaign once every upgrade has returned; `finished`
// stored after it with release order.
Q7_campaign_outcome final_outcome = {};
std::atomic<bool> campaign_started{false};
std::atomic<bool> finished{false};

// The upgrades of a pass on threads of their own: the chip each thread upgrades.
Q7_target pass_jobs[Q7_campaign_channels.size()];

// The request is set before (by Q7_plan_campaign, before any stop signal is taken), so that
// a stop's reading never meets it being written.
void store_plan() {
    target_count = Q7_campaign_targets(request, targets);
    for (uint32_t i = 0; i < target_count; ++i) {
        TQ7251_clear_upgrade_record(TQ7251_upgrade_record_of(targets[i].channel, targets[i].chip));
    }
    plan_state.store(target_count == 0 ? Q7_PLAN_NO_BOARD : Q7_PLAN_TARGETS,
                     std::memory_order_release);
}

Q7_upgrade_kind kind_of(const Q7_chip_outcome& c) {
    if (c.phase == TQ7251_UPGRADE_NOT_REACHED) {
        return Q7_UPGRADE_NOT_REACHED;
    }
    if (c.phase != TQ7251_UPGRADE_DONE) {
        return Q7_UPGRADE_STOPPED;
    }
    switch (c.result) {
        case 0:
            return c.blocks == 0                ? Q7_UPGRADE_EMPTY_IMAGE
                   : c.blocks_acked != c.blocks ? Q7_UPGRADE_NOT_ACKNOWLEDGED
                                                : Q7_UPGRADE_UPGRADED;
        case TQ7251_ERR_INIT_TIMEOUT:
        case TQ7251_ERR_LAST_BLOCK_TIMEOUT:
            return Q7_UPGRADE_TIMED_OUT;
        case TQ7251_ERR_ABANDONED:
            return Q7_UPGRADE_ABANDONED;
        case TQ7251_ERR_NO_FILE:
            return Q7_UPGRADE_NO_IMAGE;
        case TQ7251_ERR_NO_MEMORY:
            return Q7_UPGRADE_NO_MEMORY;
        default:
            return Q7_UPGRADE_REFUSED;
    }
}

void read_chip(const Q7_target& t, Q7_chip_outcome* c) {
    const TQ7251_upgrade_record& r = TQ7251_upgrade_record_of(t.channel, t.chip);
    c->channel = t.channel;
    c->chip = t.chip;
    c->connector = Q7_connector_of_channel(t.channel);
    c->phase = r.phase.load(std::memory_order_acquire);
    c->result = r.result.load(std::memory_order_relaxed);
    c->blocks = r.blocks.load(std::memory_order_relaxed);
    c->blocks_sent = r.blocks_sent.load(std::memory_order_relaxed);
    c->blocks_acked = r.blocks_acked.load(std::memory_order_relaxed);
    const uint64_t started = r.started_ns.load(std::memory_order_relaxed);
    const uint64_t ended = c->phase == TQ7251_UPGRADE_DONE
                               ? r.ended_ns.load(std::memory_order_relaxed)
                               : plat_monotonic_ns();
    c->seconds = c->phase != TQ7251_UPGRADE_NOT_REACHED && ended > started
                     ? static_cast<double>(ended - started) / 1e9
                     : 0.0;
    // The outcome from the values just read, so that it cannot disagree with them.
    c->kind = kind_of(*c);
    c->upgraded = c->kind == Q7_UPGRADE_UPGRADED;
    c->result_name = c->kind == Q7_UPGRADE_NOT_REACHED ? "not reached"
                     : c->kind == Q7_UPGRADE_STOPPED   ? "stopped during its upgrade"
                                                       : TQ7251_result_name(c->result);
    c->why[0] = '\0';
    const uint32_t missing = c->blocks - c->blocks_acked;
    switch (c->kind) {
        case Q7_UPGRADE_UPGRADED:
            break;
        case Q7_UPGRADE_EMPTY_IMAGE:
            snprintf(c->why, sizeof c->why, "the image is empty");
            break;
        case Q7_UPGRADE_NOT_ACKNOWLEDGED:
            snprintf(c->why, sizeof c->why, "%u block%s not acknowledged", missing,
                     missing == 1 ? "" : "s");
            break;
        default:
            snprintf(c->why, sizeof c->why, "%s", c->result_name);
            break;
    }
}

// A reading of the plan and of the records now.
void read_outcome(Q7_campaign_outcome* o) {
    const int32_t state = plan_state.load(std::memory_order_acquire);
    o->plan = static_cast<Q7_plan_state>(state);
    o->mode = request.mode;
    o->channel = request.channel;
    o->chip = request.chip;
    o->wait_seconds = request.wait_seconds;
    o->parallel = request.mode != 0 && request.parallel;
    o->detected_board = request.mode != 0 && request.detected_board;
    o->board = detected_board.load(std::memory_order_acquire);
    o->started = campaign_started.load(std::memory_order_relaxed);
    o->finished = false;
    o->count = state == Q7_PLAN_TARGETS ? target_count : 0;
    o->upgraded = 0;
    for (uint32_t i = 0; i < o->count; ++i) {
        read_chip(targets[i], &o->chips[i]);
        o->upgraded += o->chips[i].upgraded ? 1 : 0;
    }
}

void* upgrade_job(void* arg) {
    const auto* job = static_cast<const Q7_target*>(arg);
    // A board pulled out: its chips left are not reached.
    if (!Q7_power_is_blocked()) {
        TQ7251_upgrade_within(job->channel, job->chip, request.wait_seconds);
    }
    return nullptr;
}

// One pass: chip `chip` on every targeted campaign channel, in campaign order, one after the
// other or, with `parallel`, each on a thread of its own; returns when all have ended. A
// thread that cannot be started leaves its chip to be upgraded here, after the others were
// started.
void upgrade_pass(uint8_t chip) {
    size_t jobs = 0;
    for (uint32_t i = 0; i < target_count && jobs < std::size(pass_jobs); ++i) {
        if (targets[i].chip == chip) {
            pass_jobs[jobs++] = targets[i];
        }
    }
    if (!request.parallel) {
        for (size_t i = 0; i < jobs; ++i) {
            upgrade_job(&pass_jobs[i]);
        }
        return;
    }
    plat_thread threads[std::size(pass_jobs)];
    bool started[std::size(pass_jobs)] = {};
    for (size_t i = 0; i < jobs; ++i) {
        started[i] = plat_thread_start(&threads[i], upgrade_job, &pass_jobs[i]) == 0;
    }
    for (size_t i = 0; i < jobs; ++i) {
        if (!started[i]) {
            printf("\n!!! %s: no thread for UART%d ASIC%d, upgraded after the others\n", kRunName,
                   pass_jobs[i].channel, chip);
            upgrade_job(&pass_jobs[i]);
        }
    }
    for (size_t i = 0; i < jobs; ++i) {
        if (started[i]) {
            plat_thread_join(&threads[i]);
        }
    }
}

void clear_campaign_channels() {
    for (uint8_t channel : Q7_campaign_channels) {
        clear_uart_send_fifo(channel);
    }
    for (uint8_t channel : Q7_campaign_channels) {
        clear_uart_rx_fifo(channel);
    }
}

// One line for each target, from the final outcome. A chip that was not upgraded gets its
// reason first, then the result its upgrade returned and its blocks.
void report_outcomes(const Q7_campaign_outcome& o) {
    for (uint32_t i = 0; i < o.count; ++i) {
        const Q7_chip_outcome& c = o.chips[i];
        const uint32_t not_acknowledged = c.blocks - c.blocks_acked;
        if (c.upgraded) {
            printf("\n--- %s: UART%d ASIC%d upgraded, result %d, %u blocks not acknowledged\n",
                   kRunName, c.channel, c.chip, c.result, not_acknowledged);
            continue;
        }
        if (c.kind == Q7_UPGRADE_NOT_REACHED) {
            // A campaign abandoned before the chip (a board pulled out).
            printf("\n!!! %s: UART%d ASIC%d not upgraded, not reached\n", kRunName, c.channel,
                   c.chip);
            continue;
        }
        // Why first, then the result the upgrade returned, named unless the reason is its name.
        const bool named = strcmp(c.why, c.result_name) != 0;
        printf("\n!!! %s: UART%d ASIC%d not upgraded: %s (result %d%s%s; %u of %u blocks "
               "acknowledged)\n",
               kRunName, c.channel, c.chip, c.why, c.result, named ? ", " : "",
               named ? c.result_name : "", c.blocks_acked, c.blocks);
    }
}

// The campaign has ended: its outcome is kept as it now stands and printed.
const Q7_campaign_outcome& finish() {
    read_outcome(&final_outcome);
    final_outcome.finished = true;
    finished.store(true, std::memory_order_release);
    report_outcomes(final_outcome);
    return final_outcome;
}

// A fixed pause of the campaign. The station's campaign may be abandoned (a board pulled
// out): its pauses end early once the power is blocked.
void pause_us(uint64_t us) {
    if (!request.abandonable) {
        if (us % 1000000u == 0) {
            plat_sleep(static_cast<uint32_t>(us / 1000000u));
        } else {
            plat_usleep(static_cast<uint32_t>(us));
        }
        return;
    }
    constexpr uint32_t kSliceUs = 100 * 1000;
    for (uint64_t left = us; left > 0 && !Q7_power_is_blocked();) {
        const uint32_t slice = left < kSliceUs ? static_cast<uint32_t>(left) : kSliceUs;
        plat_usleep(slice);
        left -= slice;
    }
}

void power_and_release() {
    Q7_power_write(request.power);
    pause_us(kStepUs);
    Q7_reset_write(request.release);
}

}  // namespace

uint32_t Q7_campaign_targets(const Q7_campaign_request& asked,
                             Q7_target (&out)[Q7_CAMPAIGN_CHIPS]) {
    if (asked.mode == 0) {
        out[0] = {static_cast<uint8_t>(asked.channel), static_cast<uint8_t>(asked.chip)};
        return 1;
    }
    uint32_t count = 0;
    for (uint8_t index = 0; index < 2; ++index) {
        for (uint8_t ch : Q7_campaign_channels) {
            // No board detected leaves both channels 0, which is no campaign channel.
            if (!asked.detected_board || ch == gUart1 || ch == gUart2) {
                out[count++] = {ch, index};
            }
        }
    }
    return count;
}

void Q7_campaign_snapshot(Q7_campaign_outcome* outcome) {
    if (finished.load(std::memory_order_acquire)) {
        *outcome = final_outcome;
        return;
    }
    read_outcome(outcome);
}

const char* Q7_upgrade_short_text(Q7_upgrade_kind kind) {
    switch (kind) {
        case Q7_UPGRADE_UPGRADED:
            return "flashed";
        case Q7_UPGRADE_NOT_REACHED:
            return "not flashed";
        case Q7_UPGRADE_STOPPED:
            return "flash stopped";
        case Q7_UPGRADE_TIMED_OUT:
            return "flash timed out";
        case Q7_UPGRADE_NO_IMAGE:
            return "flash no image";
        case Q7_UPGRADE_NO_MEMORY:
            return "flash no memory";
        case Q7_UPGRADE_EMPTY_IMAGE:
            return "flash empty img";
        case Q7_UPGRADE_NOT_ACKNOWLEDGED:
            return "flash not acked";
        case Q7_UPGRADE_ABANDONED:  // the panel shows "board removed" instead
        case Q7_UPGRADE_REFUSED:
        default:
            return "flash refused";
    }
}

void Q7_plan_campaign(const Q7_campaign_request& asked) {
    const bool same = request == asked;
    const int32_t state = plan_state.load(std::memory_order_acquire);
    if (same && !campaign_started.load(std::memory_order_relaxed) &&
        (state != Q7_PLAN_NONE || plan_waits_for_board)) {
        return;  // planned already, as the program started
    }
    campaign_started.store(false, std::memory_order_relaxed);
    finished.store(false, std::memory_order_relaxed);
    detected_board.store(nullptr, std::memory_order_relaxed);
    plan_state.store(Q7_PLAN_NONE, std::memory_order_release);
    request = asked;
    plan_waits_for_board = asked.mode != 0 && asked.detected_board;
    if (!plan_waits_for_board) {
        store_plan();
    }
}

void Q7_campaign_board_detected() {
    const Q7_connector* board = Q7_connector_of_port(gWhich_port);
    detected_board.store(board, std::memory_order_release);
    const auto channel = static_cast<uint8_t>(request.channel);
    if (request.mode == 0 && Q7_connector_of_channel(channel) != nullptr &&
        (board == nullptr || (channel != board->uart1 && channel != board->uart2))) {
        // The one chip targeted is on a connector the detection found no board in.
        char line[320];
        char found[64] = "no board was detected";
        if (board != nullptr) {
            snprintf(found, sizeof found, "the board detected is in %s, on channels %d and %d",
                     board->name, board->uart1, board->uart2);
        }
        snprintf(line, sizeof line,
                 "%s: warning: channel %d is off the detected board (%s), so its chip may never "
                 "answer%s\n",
                 kRunName, channel, found,
                 request.wait_seconds == 0
                     ? "; without --wait=SECONDS the upgrade waits for it without end"
                     : "");
        plat_stderr_write(line);
    }
    if (plan_waits_for_board) {
        plan_waits_for_board = false;
        store_plan();
    }
}

const Q7_campaign_outcome& Q7_run_campaign() {
    campaign_started.store(true, std::memory_order_relaxed);
    if (plan_state.load(std::memory_order_acquire) == Q7_PLAN_NONE) {
        store_plan();  // a campaign of the detected board whose detection did not run
    }
    if (plan_state.load(std::memory_order_acquire) == Q7_PLAN_NO_BOARD) {
        // Every connector stays unpowered and every chain in reset.
        printf("\n!!! %s: no hash board detected, no chip to upgrade\n", kRunName);
        return finish();
    }

    if (request.mode == 0) {
        pause_us(kStepUs);
        power_and_release();
        pause_us(kStepUs);
        TQ7251_upgrade_within(static_cast<uint8_t>(request.channel),
                              static_cast<uint8_t>(request.chip), request.wait_seconds);
        return finish();
    }

    pause_us(kLongPauseSeconds * 1000000ull);
    power_and_release();
    pause_us(kSettleSeconds * 1000000ull);
    for (uint8_t ch : Q7_campaign_channels) {
        TQ7251_send_init(ch, 0);
        TQ7251_send_init(ch, 1);
    }
    pause_us(kLongPauseSeconds * 1000000ull);
    clear_campaign_channels();

    upgrade_pass(0);

    Q7_power_write(kPowerAllOff);
    pause_us(kStepUs);
    Q7_reset_write(kResetAllAsserted);
    pause_us(kLongPauseSeconds * 1000000ull);
    power_and_release();
    pause_us(kSettleSeconds * 1000000ull);
    clear_campaign_channels();

    upgrade_pass(1);
    return finish();
}

void Q7_campaign_reset_globals() {
    request = {};
    target_count = 0;
    detected_board.store(nullptr, std::memory_order_relaxed);
    plan_waits_for_board = false;
    plan_state.store(Q7_PLAN_NONE, std::memory_order_relaxed);
    final_outcome = {};
    campaign_started.store(false, std::memory_order_relaxed);
    finished.store(false, std::memory_order_relaxed);
}
