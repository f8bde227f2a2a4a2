// The board operations against chips that answer at once, late, never or with an error
// status, with the receive loop on a thread of its own, on virtual time.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "board/Q7.h"
#include "board_sim.h"
#include "chip/TQ7251.h"
#include "named_cases.h"
#include "run/global.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;
constexpr uint64_t kS = sim::kNsPerS;
constexpr uint64_t kMs = sim::kNsPerMs;

// The four chips in the order failures are reported.
constexpr std::array<std::array<uint8_t, 2>, 4> kChips = {{{1, 0}, {1, 1}, {8, 0}, {8, 1}}};

// A control unit whose chips have the faults written as on q7-sim's command line.
sim::Scenario with_faults(const std::vector<const char*>& texts) {
    // Each text is a fault kind, then numbers divided by colons: reply-status:8:0:1:19 makes
    // channel 8, chip 0 answer command 1 with status 19.
    sim::Scenario s;
    for (const char* text : texts) {
        std::string error;
        auto f = sim::parse_fault(text, &error);
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void and this one
        // returns a scenario; a text that does not parse fails the test and is left out of the
        // list.
        EXPECT_TRUE(f) << text << ": " << error;
        if (f) {
            s.faults.push_back(*f);
        }
    }
    return s;
}

// The lines of `out` that contain `what`, joined with their framing kept.
std::string lines_with(const std::string& out, const std::string& what) {
    std::string found;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may have no newline; end + 1 then passes the size and ends the loop.
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        if (line.find(what) != std::string::npos) {
            // The operations print a newline before and after each message. Splitting drops both,
            // so they are put back and the expected text can be written just as it is printed.
            found += "\n" + line + "\n";
        }
        start = end + 1;
    }
    return found;
}

size_t count_of(const std::string& out, const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// `chip` is an index into kChips, not a chip number: entry(2, code) is channel 8, chip 0.
int32_t entry(size_t chip, uint8_t code) {
    return TQ7251_ack_record[kChips[chip][0]][kChips[chip][1]][code];
}

std::array<int32_t, 4> entries(uint8_t code) {
    return {entry(0, code), entry(1, code), entry(2, code), entry(3, code)};
}

// Samples the four entries of one code half a second into an operation, from a thread of its
// own: what they hold while the operation waits.
struct Probe {
    uint32_t after_us;
    uint8_t code;
    std::array<int32_t, 4> seen;
};
// Global because the thread function ignores its argument. Fill it before start_thread and read
// `seen` only once the sampled operation has returned, so that the two threads do not use it at
// once.
Probe probe;

void* run_probe(void*) {
    plat_usleep(probe.after_us);
    probe.seen = entries(probe.code);
    return nullptr;
}

class BoardOps : public BoardSim {
  protected:
    // A board brought up with the receive loop running and settled on empty channels.
    void board_with_receive_loop(sim::Scenario s = {}) {
        // The order counts: the board has to be up before the loop reads from it, and the 10 ms
        // sleep lets the loop print its two start messages here, so they do not turn up in a later
        // capture.
        bring_up(std::move(s));
        start_thread(Q7_receive_func);
        Captured c = capture([] { plat_usleep(10000); });
        EXPECT_FALSE(c.stop);
        EXPECT_EQ(c.out,
                  "\n--- Q7_receive_func: which_port = 1, which_uart1 = 1, which_uart2 = 8\n"
                  "\n---Q7_receive_func: clear uart\n\n");
        // Drops the traffic of the start-up, so a test counts only its own frames.
        take_traffic();
    }

    // Runs a waiting operation; returns its result, with what it printed, the traffic it
    // caused and the virtual time it took.
    struct Run {
        int result = -1;
        std::string out;
        Traffic traffic;
        uint64_t took_ns = 0;
    };
    Run run(int (*op)()) {
        Run r;
        const uint64_t start = now_ns();
        Captured c = capture([&] { r.result = op(); });
        // gtest evaluates the streamed part only on failure, so `stop` is dereferenced only when
        // it is set.
        EXPECT_FALSE(c.stop) << c.stop->why;
        r.took_ns = now_ns() - start;
        r.out = c.out;
        r.traffic = take_traffic();
        return r;
    }
};

// ---- Q7_init -----------------------------------------------------------------------------

struct InitCase {
    const char* label;
    std::vector<const char*> faults;
    int result;
    std::array<size_t, 4> init_frames;  // in the failure order
    std::string fail_lines;
    uint64_t seconds;    // whole seconds the call took: one for each pause
    bool stale = false;  // the init entries read 0 when the call starts
};

// The call makes up to 31 passes, each a send to the chips still unacknowledged and a one-second
// pause. A chip that answers only its third init therefore gets 3 frames and costs 3 seconds; with
// one silent chip the totals are 1 + 1 + 1 + 31 = 34 frames and 31 seconds. A chip answering with
// status 19 is sent to again just like a silent one, because only a 0 counts.
const InitCase kInitCases[] = {
    {"all four acknowledge during the first pause", {}, 1, {1, 1, 1, 1}, "", 1},
    {"a chip that answers only its third init", {"init-after:1:0:3"}, 1, {3, 1, 1, 1}, "", 3},
    {"one chip never answers",
     {"silent:8:1"},
     0,
     {1, 1, 1, 31},
     "\n!!!Q7_init: port1 Uart8 ASIC1 init fail!!!\n",
     31},
    {"two silent chips are listed in the failure order, not the send order",
     {"silent:8:0", "silent:1:1"},
     0,
     {1, 31, 31, 1},
     "\n!!!Q7_init: port1 Uart1 ASIC1 init fail!!!\n"
     "\n!!!Q7_init: port1 Uart8 ASIC0 init fail!!!\n",
     31},
    {"an error status is no acknowledgement",
     {"reply-status:1:1:0:19"},
     0,
     {1, 31, 1, 1},
     "\n!!!Q7_init: port1 Uart1 ASIC1 init fail!!!\n",
     31},
    {"acknowledgements from before the call do not count",
     {"silent:8:1"},
     0,
     {1, 1, 1, 31},
     "\n!!!Q7_init: port1 Uart8 ASIC1 init fail!!!\n",
     31,
     true},
};

class BoardInit : public BoardOps, public ::testing::WithParamInterface<InitCase> {};

TEST_P(BoardInit, ResendsToChipsNotYetAcknowledgedAndReportsTheSilentOnes) {
    const InitCase& c = GetParam();
    board_with_receive_loop(with_faults(c.faults));
    // Zeros left by earlier acknowledgements must not pass for new ones: channel 8, chip 1 is
    // silent in this row and still has to fail after 31 passes.
    if (c.stale) {
        for (const auto& chip : kChips) {
            TQ7251_ack_record[chip[0]][chip[1]][TQ7251_CMD_INIT] = 0;
        }
    }
    const Run r = run(Q7_init);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out.rfind("\n---Q7_init\n", 0), 0u) << r.out;
    EXPECT_EQ(lines_with(r.out, "init fail"), c.fail_lines);
    EXPECT_EQ(count_of(r.out, "\n---Q7_init: port 1 init done\n"), c.result == 1 ? 1u : 0u);
    // 255 marks an entry the operation has closed; it is set on success and on failure alike.
    EXPECT_EQ(entries(TQ7251_CMD_INIT), (std::array<int32_t, 4>{255, 255, 255, 255}));
    // Whole seconds count the pauses; the remainder is the time spent sending and stays under 100
    // ms even for 31 passes.
    EXPECT_EQ(r.took_ns / kS, c.seconds);
    EXPECT_LT(r.took_ns % kS, 100 * kMs);

    // Only init frames go out; each chip's are one pass, a second and the sends, apart.
    EXPECT_EQ(r.traffic.frames.size(),
              c.init_frames[0] + c.init_frames[1] + c.init_frames[2] + c.init_frames[3]);
    for (size_t i = 0; i < kChips.size(); ++i) {
        const auto mine = frames_to(r.traffic.frames, kChips[i][0], kChips[i][1], 0);
        EXPECT_EQ(mine.size(), c.init_frames[i]) << "chip " << i;
        for (size_t k = 1; k < mine.size(); ++k) {
            const uint64_t gap = mine[k].t_ns - mine[k - 1].t_ns;
            EXPECT_GE(gap, kS);
            EXPECT_LT(gap, kS + 10 * kMs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, BoardInit, ::testing::ValuesIn(kInitCases), cases::ByLabel());

// Compares the full output. The replies are listed channel by channel although the sends alternate
// between channels, because the order of parsing is the receive loop's and not the sender's.
TEST_F(BoardOps, InitWhenAllAnswerSendsFourFramesThenChecksAfterOnePause) {
    board_with_receive_loop();
    const Run r = run(Q7_init);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out,
              "\n---Q7_init\n"
              "\n--- TQ7251_send_init UART1 ASIC0\n\n"
              "\n--- TQ7251_send_init UART8 ASIC0\n\n"
              "\n--- TQ7251_send_init UART1 ASIC1\n\n"
              "\n--- TQ7251_send_init UART8 ASIC1\n\n"
              "\n--- UART1, ASIC0 init ok version 3\n"
              "\n--- UART1, ASIC1 init ok version 3\n"
              "\n--- UART8, ASIC0 init ok version 3\n"
              "\n--- UART8, ASIC1 init ok version 3\n"
              "\n---Q7_init: port 1 init done\n");
    // The send order: (gUart1, 0), (gUart2, 0), (gUart1, 1), (gUart2, 1), all in the first
    // pass.
    ASSERT_EQ(r.traffic.frames.size(), 4u);
    const uint8_t order[4][2] = {{1, 0}, {8, 0}, {1, 1}, {8, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.traffic.frames[i].channel, order[i][0]);
        // The checksum is AA + 55 = FF, plus the chip number and code 0; for chip 1 that is 0x100,
        // which the cast cuts to 00.
        EXPECT_EQ(r.traffic.frames[i].bytes,
                  (Bytes{0xAA, 0x55, order[i][1], 0x00, static_cast<uint8_t>(0xFF + order[i][1])}));
    }
    // Apart from the one pause, the call's time lies between its first and last frame, so nothing
    // else in it waits.
    EXPECT_EQ(r.traffic.frames[3].t_ns - r.traffic.frames[0].t_ns, r.took_ns - kS);
}

// ---- The three setters -------------------------------------------------------------------

struct SetterCase {
    const char* label;
    int (*op)();
    uint8_t code;
    Bytes payload;
    std::vector<const char*> faults;
    int result;
    std::string fail_lines;
    std::array<int32_t, 4> waiting;  // the entries half a second into the operation
    const char* parser_line;         // a line of the parser that must appear, or ""
};

const Bytes kDiff8 = {8, 0, 0, 0};
const Bytes kInterval(Q7_nonce_interval.begin(), Q7_nonce_interval.end());
const Bytes kSeed(Q7_seed.begin(), Q7_seed.end());
constexpr std::array<int32_t, 4> kClosed = {255, 255, 255, 255};
constexpr std::array<int32_t, 4> kAcked = {0, 0, 0, 0};

// A waiting entry is 0 after a good answer, -1 while nothing has come, and otherwise the error
// status itself. Only 0 ends the wait: status 19 on channel 8, chip 0 costs the full 31 seconds,
// just as silence does. The fail messages follow kChips, so channel 1, chip 0 comes before channel
// 8, chip 1.
const SetterCase kSetterCases[] = {
    {"nonce diff, all acknowledge",
     Q7_set_nonce_diff,
     1,
     kDiff8,
     {},
     1,
     "",
     kAcked,
     "\n--- UART8, ASIC1 set nonce diff ok\n"},
    {"nonce interval, all acknowledge",
     Q7_set_nonce_interval,
     5,
     kInterval,
     {},
     1,
     "",
     kAcked,
     "\n--- UART1, ASIC1 set nonce interval ok\n"},
    {"seed, all acknowledge",
     Q7_set_seed,
     2,
     kSeed,
     {},
     1,
     "",
     kAcked,
     "\n--- UART8, ASIC0 set seed ok\n"},
    {"nonce diff, an error status is kept and waited out",
     Q7_set_nonce_diff,
     1,
     kDiff8,
     {"reply-status:8:0:1:19"},
     0,
     "\n!!!Q7_set_nonce_diff: port1 Uart8 ASIC0 set nonce diff fail!!!\n",
     {0, 0, 19, 0},
     "\n!!! check_Q7_return_data: UART8 ASIC0 command:1 ack error, ret = 19 !!!\n"},
    {"nonce interval, a silent chip",
     Q7_set_nonce_interval,
     5,
     kInterval,
     {"silent:1:1"},
     0,
     "\n!!!Q7_set_nonce_interval: port1 Uart1 ASIC1 set nonce interval fail!!!\n",
     {0, -1, 0, 0},
     ""},
    {"seed, two chips fail in the failure order",
     Q7_set_seed,
     2,
     kSeed,
     {"silent:8:1", "reply-status:1:0:2:16"},
     0,
     "\n!!!Q7_set_seed: port1 Uart1 ASIC0 set seed fail!!!\n"
     "\n!!!Q7_set_seed: port1 Uart8 ASIC1 set seed fail!!!\n",
     {16, 0, 0, -1},
     "\n!!! check_Q7_return_data: UART1 ASIC0 command:2 ack error, ret = 16 !!!\n"},
};

class Setter : public BoardOps, public ::testing::WithParamInterface<SetterCase> {};

// Runs the setter while a second thread samples its entries. The sample falls at 500 ms, after the
// answers and before the check at one second, because the entries are overwritten with 255 when
// the operation ends.
TEST_P(Setter, SendsOnceAndChecks31TimesASecondApart) {
    const SetterCase& c = GetParam();
    board_with_receive_loop(with_faults(c.faults));
    probe = {500000, c.code, {}};
    start_thread(run_probe);
    const Run r = run(c.op);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(lines_with(r.out, " fail!!!"), c.fail_lines);
    EXPECT_EQ(count_of(r.out, " done\n"), c.result == 1 ? 1u : 0u);
    if (*c.parser_line != '\0') {
        EXPECT_NE(r.out.find(c.parser_line), std::string::npos) << r.out;
    }
    EXPECT_EQ(probe.seen, c.waiting);
    // Closed even where the entry held an error status or -1 during the wait.
    EXPECT_EQ(entries(c.code), kClosed);
    // One pause for a success; 31 checks, the last followed by its pause, for a failure.
    EXPECT_EQ(r.took_ns / kS, c.result == 1 ? 1u : 31u);
    EXPECT_LT(r.took_ns % kS, 100 * kMs);

    // Each chip gets the command once, with the pattern as its payload.
    ASSERT_EQ(r.traffic.frames.size(), 4u);
    for (const auto& chip : kChips) {
        const auto mine = frames_to(r.traffic.frames, chip[0], chip[1], c.code);
        ASSERT_EQ(mine.size(), 1u);
        const Bytes& f = mine[0].bytes;
        EXPECT_EQ(Bytes(f.begin() + 4, f.end() - 1), c.payload);
    }
}

INSTANTIATE_TEST_SUITE_P(, Setter, ::testing::ValuesIn(kSetterCases), cases::ByLabel());

struct UnansweredCase {
    const char* label;  // the operation, as its lines name it
    int (*op)();
    const char* what;
    // Q7_init sends again on each pass; a setter sends once and then only waits.
    size_t frames_each;
};

constexpr UnansweredCase kUnansweredCases[] = {
    {"Q7_init", Q7_init, "init", 31},
    {"Q7_set_nonce_diff", Q7_set_nonce_diff, "set nonce diff", 1},
    {"Q7_set_nonce_interval", Q7_set_nonce_interval, "set nonce interval", 1},
    {"Q7_set_seed", Q7_set_seed, "set seed", 1},
};

// The chips here do answer, but with no thread running Q7_receive_func nothing parses the answers
// and the entries never become 0.
class WithoutTheReceiveLoop : public BoardOps,
                              public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(WithoutTheReceiveLoop, AWaitingOperationFailsForAllFourAfter31Seconds) {
    const UnansweredCase& c = GetParam();
    bring_up();
    const Run r = run(c.op);
    EXPECT_EQ(r.result, 0);
    std::string expected;
    for (const auto& chip : kChips) {
        char line[128];
        std::snprintf(line, sizeof line, "\n!!!%s: port1 Uart%d ASIC%d %s fail!!!\n", c.label,
                      chip[0], chip[1], c.what);
        expected += line;
    }
    EXPECT_TRUE(r.out.ends_with(expected)) << r.out;
    EXPECT_EQ(r.took_ns / kS, 31u);
    // 4 * 31 = 124 frames for Q7_init, 4 for each setter.
    EXPECT_EQ(r.traffic.frames.size(), 4 * c.frames_each);
    // The operations only watch the ack record; reading the channels is the receive loop's job.
    EXPECT_EQ(r.traffic.reads.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, WithoutTheReceiveLoop, ::testing::ValuesIn(kUnansweredCases),
                         cases::ByLabel());

// Shows that a 0 written between two calls of a setter is kept and satisfies the next call.
// Q7_init differs: its case with old acknowledgements expects them not to count.
TEST_F(BoardOps, AnAckAfterASetterGaveUpCountsAtTheNextCall) {
    board_with_receive_loop(with_faults({"silent:8:0"}));
    const Run first = run(Q7_set_nonce_diff);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(lines_with(first.out, " fail!!!"),
              "\n!!!Q7_set_nonce_diff: port1 Uart8 ASIC0 set nonce diff fail!!!\n");
    EXPECT_EQ(entry(2, TQ7251_CMD_NONCE_DIFF), 255);

    // The late acknowledgement of chip 0 on channel 8 arrives and is parsed.
    const Bytes late = {0x55, 0xAA, 0x00, 0x01, 0x00, 0x00};
    Bytes ack = late;
    // The sixth byte was a placeholder; the checksum covers the five before it. 55 + AA + 00 + 01
    // + 00 = 0x100, so it stays 00.
    ack.back() = TQ7251_checksum(ack.data(), 5);
    Captured c = capture([&] {
        // Placed in channel 8's receive side by hand because the silent chip sends nothing; 20 ms
        // gives the receive loop time to parse it inside the capture.
        world().fpga().put_rx(8, ack);
        plat_usleep(20000);
    });
    EXPECT_EQ(c.out, "\n--- UART8, ASIC0 set nonce diff ok\n");
    EXPECT_EQ(entry(2, TQ7251_CMD_NONCE_DIFF), 0);

    // The chip is still silent, but the next call counts it as acknowledged.
    const Run second = run(Q7_set_nonce_diff);
    EXPECT_EQ(second.result, 1);
    EXPECT_NE(second.out.find("\n---Q7_set_nonce_diff: port 1 set nonce diff done\n"),
              std::string::npos);
    EXPECT_EQ(second.took_ns / kS, 1u);
    EXPECT_EQ(entries(TQ7251_CMD_NONCE_DIFF), kClosed);
}

// ---- The commands that do not wait -------------------------------------------------------

struct OneShotCase {
    const char* label;
    void (*op)();
    uint8_t code;
    Bytes payload;
    std::string replies;  // what the parser prints of the four answers
    int32_t entry;        // the entries afterwards
};

const Bytes kMessage(Q7_message.begin(), Q7_message.end());

// The order of the replies differs by command: those of Q7_set_message come chip by chip across
// the channels, the others channel by channel. The nonce totals 8, 16, 24, 32 grow over the four
// chips because one sum serves them all.
const OneShotCase kOneShotCases[] = {
    {"Q7_set_message", Q7_set_message, 3, kMessage,
     "\n--- UART1, ASIC0 set message ok\n\n--- UART8, ASIC0 set message ok\n"
     "\n--- UART1, ASIC1 set message ok\n\n--- UART8, ASIC1 set message ok\n",
     0},
    {"Q7_get_board_temperature",
     Q7_get_board_temperature,
     9,
     {},
     "\n--- UART1, ASIC0 board temperature is 45\n\n--- UART1, ASIC1 board temperature is 45\n"
     "\n--- UART8, ASIC0 board temperature is 45\n\n--- UART8, ASIC1 board temperature is "
     "45\n",
     0},
    {"Q7_get_asic_temperature",
     Q7_get_asic_temperature,
     10,
     {},
     "\n--- UART1, ASIC0 asic temperature is 60\n\n--- UART1, ASIC1 asic temperature is 60\n"
     "\n--- UART8, ASIC0 asic temperature is 60\n\n--- UART8, ASIC1 asic temperature is "
     "60\n",
     0},
    {"Q7_check_status",
     Q7_check_status,
     4,
     {},
     "\n---TQ7251_check_nonce: UART1 ASIC0 message id = 0x00, tm = 0x00 8\n"
     "\n---TQ7251_check_nonce: UART1 ASIC1 message id = 0x00, tm = 0x00 16\n"
     "\n---TQ7251_check_nonce: UART8 ASIC0 message id = 0x00, tm = 0x00 24\n"
     "\n---TQ7251_check_nonce: UART8 ASIC1 message id = 0x00, tm = 0x00 32\n",
     -1},
};

class OneShotCommand : public BoardOps, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(OneShotCommand, GoesOnceToEachChipAndReturnsAtOnce) {
    const OneShotCase& c = GetParam();
    board_with_receive_loop();
    const uint64_t start = now_ns();
    Captured call = capture(c.op);
    // Far below the one-second pause of a waiting operation, so a pause in here would fail.
    EXPECT_LT(now_ns() - start, 10 * kMs);
    EXPECT_EQ(call.out, "");
    // The answers are parsed only after the call has returned, hence the 50 ms sleep in a capture
    // of its own.
    Captured after = capture([] { plat_usleep(50000); });
    EXPECT_EQ(after.out, c.replies);

    const Traffic t = take_traffic();
    ASSERT_EQ(t.frames.size(), 4u);
    const uint8_t order[4][2] = {{1, 0}, {8, 0}, {1, 1}, {8, 1}};
    for (size_t i = 0; i < 4; ++i) {
        const Bytes& f = t.frames[i].bytes;
        EXPECT_EQ(t.frames[i].channel, order[i][0]);
        EXPECT_EQ(t.frames[i].chip(), order[i][1]);
        EXPECT_EQ(t.frames[i].code(), c.code);
        // For the queries the frame is 5 bytes, begin + 4 equals end - 1, and the payload compares
        // as empty.
        EXPECT_EQ(Bytes(f.begin() + 4, f.end() - 1), c.payload);
    }
    // Nobody waits on these entries: the parser leaves an acknowledgement at 0, not
    // closed, and a nonce reply leaves the entry as it was.
    EXPECT_EQ(entries(c.code), (std::array<int32_t, 4>{c.entry, c.entry, c.entry, c.entry}));
}

INSTANTIATE_TEST_SUITE_P(, OneShotCommand, ::testing::ValuesIn(kOneShotCases), cases::ByLabel());

// ---- Q7_hashboard_test -------------------------------------------------------------------

TEST_F(BoardOps, HashboardTestSendsSevenFramesToEachChipOfTheSecondChannel) {
    // Runs without the receive loop, so what is printed comes from the operation itself and the
    // answers stay unread.
    bring_up();
    const uint64_t start = now_ns();
    Captured c = capture(Q7_hashboard_test);
    EXPECT_FALSE(c.stop);
    const uint64_t took = now_ns() - start;
    EXPECT_EQ(c.out,
              "\n--- TQ7251_send_init UART8 ASIC0\n\n"
              "\n\n\n\n\n\n\n\n"
              "\n--- TQ7251_send_init UART8 ASIC1\n\n");

    const Traffic t = take_traffic();
    ASSERT_EQ(t.frames.size(), 14u);
    const uint8_t codes[7] = {0, 1, 2, 5, 3, 9, 10};
    for (size_t i = 0; i < t.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.frames[i].channel, 8);  // nothing goes to gUart1
        EXPECT_EQ(t.frames[i].chip(), i < 7 ? 0 : 1);
        EXPECT_EQ(t.frames[i].code(), codes[i % 7]);
    }
    // 44 is 0x2C. The sum AA + 55 + 00 + 01 + 2C is 0x12C, so the checksum repeats the payload's
    // first byte.
    EXPECT_EQ(t.frames[1].bytes, (Bytes{0xAA, 0x55, 0x00, 0x01, 44, 0, 0, 0, 0x2C}));
    EXPECT_EQ(Bytes(t.frames[9].bytes.begin() + 4, t.frames[9].bytes.end() - 1), kSeed);
    // After the last frame it sleeps 1 s, and it neither reads nor marks the record.
    EXPECT_EQ(start + took - t.frames.back().t_ns, kS);
    EXPECT_EQ(t.reads.size(), 0u);
    for (uint8_t code : codes) {
        // -1 is the untouched state: neither answered nor closed with 255.
        EXPECT_EQ(entries(code), (std::array<int32_t, 4>{-1, -1, -1, -1}));
    }
}

struct RefusalCase {
    const char* label;
    std::vector<const char*> faults;
    uint8_t second_channel;
    std::string fail_lines;
    const char* refusal;  // the channel layer's line for a refused send
    // In the first row each chip has 1000 refused init tries and 6 refused commands after them,
    // 2012 in all. In the second, chip 0's init gets through, leaving 6 + 1000 + 6 = 1012.
    size_t refusals;
    size_t frames;     // frames that went out
    // In milliseconds: 1000 tries have 999 pauses of 1 ms between them, for two chips, plus the
    // closing second, 2998 in all.
    uint64_t took_ms;  // 0: not checked
};

const RefusalCase kRefusalCases[] = {
    {"the second channel is not supported: 1000 tries a millisecond apart for each chip",
     {},
     0,
     "\n!!!Q7_hashboard_test: UART0 ASIC0 refused the init frame 1000 times\n"
     "\n!!!Q7_hashboard_test: UART0 ASIC1 refused the init frame 1000 times\n",
     "uart_send: The uart0 is not supported!!!\n",
     2 * (1000 + 6),
     0,
     2 * 999 + 1000},
    {"the transmit FIFO never drains: the first frame goes in, then nothing",
     {"tx-stuck:8"},
     8,
     "\n!!!Q7_hashboard_test: UART8 ASIC1 refused the init frame 1000 times\n",
     "uart_send: uart8 always busy, break\n",
     6 + 1000 + 6,
     1,
     0},
};

class HashboardTest : public BoardOps, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HashboardTest, GivesUpAnInitSendTheChannelKeepsRefusing) {
    const RefusalCase& c = GetParam();
    bring_up(with_faults(c.faults));
    // Changed after bring_up, so only the operation runs with the row's channel.
    gUart2 = c.second_channel;
    const uint64_t start = now_ns();
    Captured got = capture(Q7_hashboard_test);
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(lines_with(got.out, "refused the init frame"), c.fail_lines);
    EXPECT_EQ(count_of(got.out, c.refusal), c.refusals);
    // The sequence goes on after a failure: chip 0's last send, the separator, chip 1.
    char chip1[64];
    std::snprintf(chip1, sizeof chip1, "\n--- TQ7251_send_init UART%d ASIC1\n\n", c.second_channel);
    // One contiguous piece of output proves the order: the last refusal for chip 0 is followed by
    // the eight newlines and then chip 1's first send.
    EXPECT_EQ(count_of(got.out, std::string(c.refusal) + "\n\n\n\n\n\n\n\n" + chip1), 1u);
    EXPECT_EQ(take_traffic().frames.size(), c.frames);
    if (c.took_ms != 0) {
        EXPECT_EQ(now_ns() - start, c.took_ms * kMs);
    }
}

INSTANTIATE_TEST_SUITE_P(, HashboardTest, ::testing::ValuesIn(kRefusalCases), cases::ByLabel());

}  // namespace
