// The firmware upgrade of one TQ7251 chip on the simulated board: the init wait, the two
// block exchanges with every way an answer can fail, and the division of the image into
// blocks as it reaches the wire and the chip.
#include <gtest/gtest.h>

#include <cinttypes>
#include <optional>
#include <string>
#include <vector>

#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "named_cases.h"
#include "platform/platform.h"
#include "sim_test.h"
#include "wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;

constexpr uint8_t kChannel = 12;
constexpr uint32_t kTxControl12 = 114;  // channel 12's transmit control register
// The driver functions' own names, as they stand in the messages they print; the expected texts
// are built from them.
constexpr const char* kInit = "TQ7251_send_init_dead_wait_ack";
constexpr const char* kWithout = "TQ7251_upgrade_bin_file_without_ending";
constexpr const char* kWith = "TQ7251_upgrade_bin_file_with_ending";

// Polls are numbered from 1, and a count of 0 is printed too, so the number of these lines tells
// how many polls ran.
std::string poll(int count, int k) {
    return "receive_data_len = " + std::to_string(count) + " times " + std::to_string(k) + "\n\n";
}

// The received-bytes dump that ends every failed exchange.
std::string dump(const std::string& name, const Bytes& bytes) {
    std::string s = "\n!!!" + name + ": received data are:\n";
    // One formatted byte such as "0x31, " is six characters, and the closing zero makes seven.
    char hex[8];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "0x%02x, ", b);
        s += hex;
    }
    return s + "\n\n";
}

std::string crc_error(const std::string& name) {
    return "\n!!! " + name + ": Receive data crc error !!!\n\n";
}
std::string other_chip(const std::string& name) {
    return "\n!!! " + name + ": Receive data are not from which we want !!!\n\n";
}
std::string other_command(const std::string& name) {
    return "\n!!! " + name + ": Receive data are not correspond the command we send !!!\n\n";
}
std::string ack_error(const std::string& name) {
    return "\n!!! " + name + ": Check ack error !!!\n\n";
}
std::string no_buffer(const std::string& name) {
    return "\n!!! " + name + ": malloc receive_buf fail !!!\n\n";
}
// UART12 and ASIC1 are written in, so only an init of chip 1 on channel 12 can be compared with
// these two.
const std::string kInitStart = "\n--- " + std::string(kInit) + " UART12 ASIC1\n\n";
const std::string kInitOk = "\n--- " + std::string(kInit) + " UART12 ASIC1 ok\n\n";
const std::string kWithStart = "\n--- " + std::string(kWith) + "\n\n";
const std::string kWithOk = "\n--- " + std::string(kWith) + " ok\n\n";

// A text names the kind of fault, then channel, chip, block counted from 0 and a value, as far as
// the kind needs them: status:12:1:0:16 makes chip 1 on channel 12 answer its first block with
// status 16. With no-memory the number picks the allocation that fails. A text that does not parse
// fails the test and is left out of the list.
std::vector<sim::Fault> faults_of(const std::vector<const char*>& texts) {
    std::vector<sim::Fault> faults;
    for (const char* text : texts) {
        std::string error;
        auto f = sim::parse_fault(text, &error);
        EXPECT_TRUE(f) << error;
        if (f) {
            faults.push_back(*f);
        }
    }
    return faults;
}

// Bytes that land in a channel's receive FIFO at set virtual times, as if a chip had sent
// them: run on a thread of the simulated control unit beside the exchange.
struct Injection {
    // Absolute virtual time, not a delay after the entry before. Entries should stand in ascending
    // order, because inject works through them one by one.
    uint64_t at_us;
    Bytes bytes;
};

struct Injector {
    std::vector<Injection> list;
    plat_thread thread{};
};

// Has the signature the thread start expects; the Injector comes through the untyped pointer and
// has to outlive the thread.
void* inject(void* arg) {
    auto* injector = static_cast<Injector*>(arg);
    sim::World& w = sim::World::current();
    for (const Injection& i : injector->list) {
        const uint64_t at = i.at_us * sim::kNsPerUs;
        // Both times are unsigned, so a time already past must not reach the subtraction, which
        // would wrap; its bytes go in at once.
        if (at > w.clock().now_ns()) {
            w.scheduler().sleep_ns(at - w.clock().now_ns());
        }
        w.fpga().put_rx(kChannel, i.bytes);
    }
    return nullptr;
}

class Upgrade : public SimTest {
  protected:
    // A control unit at time 0 with every connector powered and every chain released.
    sim::World& powered(sim::Scenario s) {
        sim::World& w = boot_mapped(std::move(s));
        write_axi_fpga(38, 7);
        write_axi_fpga(13, 0);
        // Drops the accesses of the set-up above, so that send_times sees only what the test
        // itself sends.
        take_accesses();
        return w;
    }

    // The default image of 1000 bytes makes three full blocks and a last one of 232 bytes. An
    // empty optional stands for a board without the firmware file.
    sim::Scenario scenario(const std::vector<const char*>& faults,
                           std::optional<Bytes> firmware = sim::generated_image(1000)) {
        sim::Scenario s;
        s.faults = faults_of(faults);
        s.firmware = std::move(firmware);
        return s;
    }

    // Runs `f` with `injections` made beside it; stops at the simulator's time limit.
    Captured run(const std::function<void()>& f, std::vector<Injection> injections = {}) {
        // Stands on this call's stack while the other thread uses it, hence the join before the
        // captured function ends.
        Injector injector{std::move(injections)};
        return capture([&] {
            // Without injections the exchange runs with no second thread beside it.
            if (!injector.list.empty()) {
                // A failed ASSERT only leaves the lambda, so the exchange is not started and the
                // test goes on to its own checks.
                ASSERT_EQ(plat_thread_start(&injector.thread, inject, &injector), 0);
            }
            f();
            if (!injector.list.empty()) {
                plat_thread_join(&injector.thread);
            }
        });
    }

    uint64_t now_us() { return world().clock().now_ns() / sim::kNsPerUs; }
    sim::UartChannel& channel() { return *world().fpga().channel(kChannel); }

    // Takes the log of arrivals, not the FIFO, so bytes already read count as well as those left
    // behind.
    Bytes received() {
        Bytes b;
        for (const sim::WireByte& w : channel().rx_log()) {
            b.push_back(w.byte);
        }
        return b;
    }

    // Virtual times of the sends on channel 12, in µs.
    std::vector<uint64_t> send_times() {
        std::vector<uint64_t> t;
        for (const auto& a : take_accesses()) {
            // A block frame goes out in two pieces and so gives two times; an init frame gives
            // one.
            if (a.write && a.reg == kTxControl12) {
                t.push_back(a.t_ns / sim::kNsPerUs);
            }
        }
        return t;
    }
};

// ---- The init wait -----------------------------------------------------------------------

struct InitAnswerCase {
    const char* label;
    const char* fault;
    Bytes before;  // already in the receive FIFO
    std::string between;
    std::vector<uint64_t> sends_us;
    uint64_t end_us;
};

// An init is followed by 300 ms, a count of the received bytes and 1 s more. Bytes that were
// counted are read after that second; with none, the next init goes out then. So the answer to the
// third init, sent at 2.6 s, ends the wait at 3.9 s.
const InitAnswerCase kInitAnswerCases[] = {
    // Nothing back from the first two: each next init 1.3 s after the last, no message.
    {"answers only its third init", "init-after:12:1:3", {}, "", {0, 1300000, 2600000}, 3900000},
    // Bytes without a header are read, reported and the init goes out again at once.
    {"headerless bytes after the first init",
     "init-after:12:1:2",
     {0x31, 0x32, 0x33},
     "\n!!! TQ7251_send_init_dead_wait_ack: Can't find header !!!\n\n",
     {0, 1300000},
     2600000},
};

class InitWaitAnswered : public Upgrade, public ::testing::WithParamInterface<InitAnswerCase> {};

TEST_P(InitWaitAnswered, SendsAgainUntilBytesWithAHeaderComeBack) {
    const InitAnswerCase& c = GetParam();
    sim::World& w = powered(scenario({c.fault}));
    // Has to follow powered, which boots the world whose FIFO takes the bytes.
    world().fpga().put_rx(kChannel, c.before);
    int result = -7;
    Captured got = run([&] { result = TQ7251_send_init_dead_wait_ack(kChannel, 1); });
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.out, kInitStart + c.between + kInitOk);
    EXPECT_EQ(send_times(), c.sends_us);
    // The codes come from the wire and the times from register writes, so the two must agree on
    // the number of inits.
    EXPECT_EQ(codes_sent(w, kChannel), Bytes(c.sends_us.size(), TQ7251_CMD_INIT));
    EXPECT_EQ(now_us(), c.end_us);
    EXPECT_EQ(channel().rx_count(), 0u);
    EXPECT_EQ(w.live_bytes(), 0u);
    EXPECT_EQ(TQ7251_ack_record[kChannel][1][0].load(), 0) << "the init wait records nothing";
}

INSTANTIATE_TEST_SUITE_P(, InitWaitAnswered, ::testing::ValuesIn(kInitAnswerCases),
                         cases::ByLabel());

struct InitSilenceCase {
    const char* label;
    const char* fault;
    std::string after_start;
    size_t frames_on_wire;
};

const std::string kBusy = "uart_send: uart12 always busy, break\n";

// Sends fall at 0, 1.3, 2.6 and so on up to 9.1 s, which makes eight within 10 s. With the
// transmitter stuck, the first is accepted and the other seven each print the busy line.
const InitSilenceCase kInitSilenceCases[] = {
    // Init frames every 1.3 s up to the 10 s limit, and nothing printed after the first line.
    {"silent chip", "silent:12:1", "", 8},
    // The first frame sticks in the FIFO; every later send finds the transmitter busy.
    {"transmit FIFO stuck", "tx-stuck:12", kBusy + kBusy + kBusy + kBusy + kBusy + kBusy + kBusy,
     0},
};

class InitWaitUnanswered : public Upgrade, public ::testing::WithParamInterface<InitSilenceCase> {};

TEST_P(InitWaitUnanswered, GoesOnWithoutEnd) {
    const InitSilenceCase& c = GetParam();
    sim::Scenario s = scenario({c.fault});
    // The wait has no end of its own here, so the simulator's limit in virtual time has to stop
    // it; without one the test would not return.
    s.time_limit_ns = 10 * sim::kNsPerS;
    sim::World& w = powered(s);
    Captured got = run([] { TQ7251_send_init_dead_wait_ack(kChannel, 1); });
    // An ASSERT, because the next line reads through got.stop, which is empty when the function
    // returned by itself.
    ASSERT_TRUE(got.stop);
    EXPECT_EQ(got.stop->reason, sim::Stopped::Reason::kTimeLimit);
    EXPECT_EQ(got.out, kInitStart + c.after_start);
    const auto frames = frames_sent(w, kChannel);
    ASSERT_EQ(frames.size(), c.frames_on_wire);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].code, TQ7251_CMD_INIT);
        // The five bytes of an init frame take 10400 ns each, so the second frame ends at 1.3 s +
        // 52 µs.
        EXPECT_EQ(frames[i].end_ns, i * 1300 * sim::kNsPerMs + 5 * 10400);
    }
}

INSTANTIATE_TEST_SUITE_P(, InitWaitUnanswered, ::testing::ValuesIn(kInitSilenceCases),
                         cases::ByLabel());

// ---- A full block ------------------------------------------------------------------------

struct BlockCase {
    const char* label;
    std::vector<const char*> faults;
    uint8_t chip;
    Bytes before;    // already in the receive FIFO when the block goes out
    Bytes received;  // every byte that reached the receive FIFO
    int result;
    std::string out;
    int32_t record;     // entry [12][chip][6] afterwards; -1 before
    // Stays above 0 only in the case where no receive buffer could be had and the answer was not
    // read.
    uint32_t left = 0;  // bytes left in the receive FIFO
};

// A good acknowledgement: header, chip 1, command 6, status 0 and the sum, FF + 01 + 06 + 00 =
// 0x106, kept as 06.
const Bytes kOk1 = {0x55, 0xAA, 0x01, 0x06, 0x00, 0x06};
const std::string kPolls12 = poll(0, 1) + poll(6, 2);  // the answer comes within 2 ms

// Errors found before the status is looked at leave the record at -1; a status that reaches the
// check is recorded, refusals included. Bytes placed beforehand are counted at poll 1, an answer
// by the chip at poll 2. Noise in front of the header is not summed: the answer of chip 0 ends in
// 05 from FF + 00 + 06 = 0x105, with or without the 30 31 before it.
const BlockCase kBlockCases[] = {
    {"acknowledged", {}, 1, {}, kOk1, 0, kPolls12, 0},
    {"two noise bytes before the answer to chip 0",
     {"noise:12:0:0:2"},
     0,
     {},
     {0x30, 0x31, 0x55, 0xAA, 0x00, 0x06, 0x00, 0x05},
     0,
     poll(0, 1) + poll(8, 2),
     0},
    {"wrong checksum",
     {"bad-sum:12:1:0"},
     1,
     {},
     {0x55, 0xAA, 0x01, 0x06, 0x00, 0x07},
     TQ7251_ERR_CRC,
     kPolls12 + crc_error(kWithout) + dump(kWithout, {0x55, 0xAA, 0x01, 0x06, 0x00, 0x07}),
     -1},
    {"status 16",
     {"status:12:1:0:16"},
     1,
     {},
     {0x55, 0xAA, 0x01, 0x06, 0x10, 0x16},
     16,
     kPolls12 + "\n!!! TQ7251_check_ack: TQ7251 received data crc error!!! \n\n" +
         ack_error(kWithout) + dump(kWithout, {0x55, 0xAA, 0x01, 0x06, 0x10, 0x16}),
     16},
    {"a nonce status",
     {"status:12:1:0:0x81"},
     1,
     {},
     {0x55, 0xAA, 0x01, 0x06, 0x81, 0x87},
     TQ7251_ERR_NONCE_FOR_ACK,
     kPolls12 +
         "\n!!! TQ7251_check_ack: TQ7251 we send out command, but we receive nonce!!! "
         "\n\n" +
         ack_error(kWithout) + dump(kWithout, {0x55, 0xAA, 0x01, 0x06, 0x81, 0x87}),
     TQ7251_ERR_NONCE_FOR_ACK},
    {"answer from another chip",
     {"silent:12:1"},
     1,
     {0x55, 0xAA, 0x00, 0x06, 0x00, 0x05},
     {0x55, 0xAA, 0x00, 0x06, 0x00, 0x05},
     TQ7251_ERR_OTHER_CHIP,
     poll(6, 1) + other_chip(kWithout) + dump(kWithout, {0x55, 0xAA, 0x00, 0x06, 0x00, 0x05}),
     -1},
    {"answer to another command",
     {"silent:12:1"},
     1,
     {0x55, 0xAA, 0x01, 0x07, 0x00, 0x07},
     {0x55, 0xAA, 0x01, 0x07, 0x00, 0x07},
     TQ7251_ERR_OTHER_COMMAND,
     poll(6, 1) + other_command(kWithout) + dump(kWithout, {0x55, 0xAA, 0x01, 0x07, 0x00, 0x07}),
     -1},
    {"another chip and another command",
     {"silent:12:1"},
     1,
     {0x55, 0xAA, 0x00, 0x07, 0x00, 0x06},
     {0x55, 0xAA, 0x00, 0x07, 0x00, 0x06},
     TQ7251_ERR_OTHER_CHIP,
     poll(6, 1) + other_chip(kWithout) + dump(kWithout, {0x55, 0xAA, 0x00, 0x07, 0x00, 0x06}),
     -1},
    // Chip and command are wrong too, but the checksum decides first.
    {"wrong checksum before all else",
     {"silent:12:1"},
     1,
     {0x55, 0xAA, 0x00, 0x07, 0x00, 0x00},
     {0x55, 0xAA, 0x00, 0x07, 0x00, 0x00},
     TQ7251_ERR_CRC,
     poll(6, 1) + crc_error(kWithout) + dump(kWithout, {0x55, 0xAA, 0x00, 0x07, 0x00, 0x00}),
     -1},
    {"no memory for the receive buffer",
     {"no-memory:1"},
     1,
     {},
     kOk1,
     TQ7251_ERR_NO_MEMORY,
     kPolls12 + no_buffer(kWithout) + dump(kWithout, {}),
     -1,
     6},
};

class FullBlockAnswer : public Upgrade, public ::testing::WithParamInterface<BlockCase> {};

// The order shows only in the cases with more than one thing wrong: the one with a bad sum, chip
// and command reports the sum, and the one with a wrong chip and command reports the chip.
TEST_P(FullBlockAnswer, IsTestedForSumChipCommandAndStatusInThatOrder) {
    const BlockCase& c = GetParam();
    const Bytes block = sim::generated_image(256);
    sim::World& w = powered(scenario(c.faults));
    w.fpga().put_rx(kChannel, c.before);
    // In this fixture the entries start at 0, the very value that success stores, so the entry is
    // set to -1 to make a store visible.
    TQ7251_ack_record[kChannel][c.chip][6] = -1;
    int result = 7;
    Captured got = run(
        [&] { result = TQ7251_upgrade_bin_file_without_ending(kChannel, c.chip, block.data()); });
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(received(), c.received);
    EXPECT_EQ(TQ7251_ack_record[kChannel][c.chip][6].load(), c.record);
    EXPECT_EQ(channel().rx_count(), c.left);
    EXPECT_EQ(w.live_bytes(), 0u) << "the receive buffer is released";
    const auto frames = frames_sent(w, kChannel);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].chip, c.chip);
    EXPECT_EQ(frames[0].code, TQ7251_CMD_BIN_WITHOUT_ENDING);
    // Leaves off the four bytes in front of the payload and the checksum behind it: 261 bytes on
    // the wire, 256 of them the block.
    EXPECT_EQ(Bytes(frames[0].bytes.begin() + 4, frames[0].bytes.end() - 1), block);
}

INSTANTIATE_TEST_SUITE_P(, FullBlockAnswer, ::testing::ValuesIn(kBlockCases), cases::ByLabel());

// A header among the last five bytes cannot carry a whole acknowledgement: it is a checksum
// error, decided from the bytes received alone (a read past them shows under the address
// sanitizer, as the buffer holds exactly those bytes).
TEST_F(Upgrade, HeaderTooNearTheEndOfTheBytesIsACrcError) {
    // An acknowledgement needs six bytes from its header on. The last case has eight bytes in all
    // but only five from the header at index 3, so the total alone does not decide.
    const Bytes cases[] = {
        {0x55, 0xAA},
        {0x55, 0xAA, 0x01},
        {0x55, 0xAA, 0x01, 0x06},
        {0x55, 0xAA, 0x01, 0x06, 0x00},  // the answer cut before its checksum
        {0x30, 0x31, 0x32, 0x55, 0xAA, 0x01, 0x06, 0x00},
    };
    const Bytes block(256, 0x5A);
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        // Each round starts from cleared state and a new world, so that nothing of the round
        // before enters its checks.
        reset_system_state();
        // The simulated chip is kept silent so that the bytes put in by hand are the only answer.
        sim::World& w = powered(scenario({"silent:12:1"}));
        w.fpga().put_rx(kChannel, bytes);
        int result = 7;
        Captured got = run(
            [&] { result = TQ7251_upgrade_bin_file_without_ending(kChannel, 1, block.data()); });
        EXPECT_EQ(result, TQ7251_ERR_CRC);
        EXPECT_EQ(got.out, poll(static_cast<int>(bytes.size()), 1) + crc_error(kWithout) +
                               dump(kWithout, bytes));
        EXPECT_EQ(channel().rx_count(), 0u);
    }
    // Six bytes behind the header at the very end are whole.
    for (const Bytes& bytes : {Bytes{0x55, 0xAA, 0x01, 0x06, 0x00, 0x06},
                               Bytes{0x30, 0x55, 0xAA, 0x01, 0x06, 0x00, 0x06}}) {
        reset_system_state();
        sim::World& w = powered(scenario({"silent:12:1"}));
        w.fpga().put_rx(kChannel, bytes);
        int result = 7;
        Captured got = run(
            [&] { result = TQ7251_upgrade_bin_file_without_ending(kChannel, 1, block.data()); });
        // In the second case the header at index 1 of seven bytes leaves exactly six, the smallest
        // answer that passes.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got.out, poll(static_cast<int>(bytes.size()), 1));
    }
}

struct SilenceCase {
    const char* label;
    const char* fault;
    std::string before_polls;
    // Virtual time of poll 1. The two pieces of the block go out at 0 and 10 ms; when the second
    // waits 63 ms for room, polling starts at 73 ms.
    uint64_t polls_from_us;
};

const std::string kNoRoom = "uart_send: uart12 always dose not has enough send fifo space, break\n";

const SilenceCase kSilenceCases[] = {
    {"silent chip", "silent:12:1", "", 10000},
    // The first piece sticks in the FIFO; the second finds no room for 63 ms.
    {"transmit FIFO stuck", "tx-stuck:12", kNoRoom, 73000},
};

class FullBlockUnanswered : public Upgrade, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(FullBlockUnanswered, GivesUpAfter10000Polls) {
    const SilenceCase& c = GetParam();
    const Bytes block(256, 0x11);
    sim::World& w = powered(scenario({c.fault}));
    std::string expected = c.before_polls;
    // The whole output is rebuilt, all 10000 lines, so a poll more or fewer fails the comparison.
    for (int k = 1; k <= 10000; ++k) {
        expected += poll(0, k);
    }
    expected += "!!!!!!\n" + dump(kWithout, {});
    int result = 7;
    Captured got =
        run([&] { result = TQ7251_upgrade_bin_file_without_ending(kChannel, 1, block.data()); });
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, TQ7251_ERR_NO_BLOCK_ANSWER);
    EXPECT_EQ(got.out, expected);
    // For the silent chip this is 10 ms + 20 s = 20.01 s; the pause after the last poll counts as
    // well.
    EXPECT_EQ(now_us(), c.polls_from_us + 10000 * 2000) << "2 ms after each poll";
    EXPECT_EQ(w.live_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, FullBlockUnanswered, ::testing::ValuesIn(kSilenceCases),
                         cases::ByLabel());

// A headerless answer at poll 5 is dropped and the count goes on; another one after poll 99
// ends the block, and the upgrade with it: no block follows.
TEST_F(Upgrade, HeaderlessAnswersAtPoll5AndPoll150EndTheUpgrade) {
    sim::World& w = powered(scenario({"silent:12:1"}));
    // The init answer comes in before the count 300 ms after the init, so the init wait ends
    // at 1.3 s; block 0 goes out at 1.300 s and 1.310 s and poll k comes at 1310 + 2(k-1) ms.
    const std::vector<Injection> injections = {
        {100000, {0x55, 0xAA, 0x01, 0x00, 0x00, 0x03, 0x03}},
        {1317000, {0x31, 0x32, 0x33}},
        {1607000, {0x34, 0x35}},
    };
    int result = 7;
    Captured got = run([&] { result = TQ7251_upgrade(kChannel, 1); }, injections);
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(codes_sent(w, kChannel), (Bytes{TQ7251_CMD_INIT, TQ7251_CMD_BIN_WITHOUT_ENDING}));
    std::string polls;
    for (int k = 1; k <= 150; ++k) {
        polls += poll(k == 5 ? 3 : k == 150 ? 2 : 0, k);
    }
    // Nothing is printed for the bytes dropped at poll 5; the dump at the end holds only those of
    // poll 150.
    EXPECT_EQ(got.out, kInitStart + kInitOk +
                           "TQ7251_upgrade: upgrade file length is 1000 bytes\n" + polls +
                           "!!!!!!\n" + dump(kWithout, {0x34, 0x35}));
    // Poll 150 at 1608 ms, and the 2 ms pause before its bytes are read.
    EXPECT_EQ(now_us(), 1610000u);
    // The number of blocks is known from the file size before the first one goes out: 1000 bytes
    // are 3 * 256 + 232, so 4, although none was acknowledged.
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).blocks, 4u);
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).blocks_acked, 0u);
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).result, -1);
    EXPECT_EQ(w.live_bytes(), 0u);
}

// Up to poll 99 a headerless answer is dropped and polling goes on; from poll 100 on it ends
// the block.
struct Arrival {
    // Counts from 1. A case lists its arrivals in ascending order, since the last one sets how
    // many polls the test expects.
    int poll;
    Bytes bytes;
};

struct HeaderlessCase {
    const char* label;
    std::vector<Arrival> arrivals;
    int result;
    std::string end;
};

// Poll 100 finds nothing in the first case, and that does not end the block: past poll 99 it takes
// bytes without a header, or the limit of 10000 polls.
const HeaderlessCase kHeaderlessCases[] = {
    {"headerless at poll 99, the answer at poll 101",
     {{99, {0x31}}, {101, {0x55, 0xAA, 0x01, 0x06, 0x00, 0x06}}},
     0,
     ""},
    {"headerless at poll 100",
     {{100, {0x31}}},
     TQ7251_ERR_NO_BLOCK_ANSWER,
     "!!!!!!\n" + dump(kWithout, {0x31})},
};

class HeaderlessAnswer : public Upgrade, public ::testing::WithParamInterface<HeaderlessCase> {};

TEST_P(HeaderlessAnswer, IsDroppedUpToPoll99) {
    const HeaderlessCase& c = GetParam();
    const Bytes block(256, 0x22);
    powered(scenario({"silent:12:1"}));
    // The block goes out at 0 and 10 ms, poll k comes at 10 + 2(k-1) ms; each arrival
    // lands 1 ms before its poll. Bytes found at a poll are read at the next one's time.
    std::vector<Injection> injections;
    std::string expected;
    for (int k = 1; k <= c.arrivals.back().poll; ++k) {
        int count = 0;
        for (const Arrival& a : c.arrivals) {
            if (a.poll == k) {
                // Poll 99 comes at 10 + 2 * 98 = 206 ms, so its bytes land at 205 ms, after poll
                // 98 at 204 ms. That margin keeps them from being counted one poll early.
                injections.push_back(
                    {static_cast<uint64_t>(10000 + 2000 * (k - 1) - 1000), a.bytes});
                count = static_cast<int>(a.bytes.size());
            }
        }
        expected += poll(count, k);
    }
    int result = 7;
    Captured got =
        run([&] { result = TQ7251_upgrade_bin_file_without_ending(kChannel, 1, block.data()); },
            injections);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(got.out, expected + c.end);
}

INSTANTIATE_TEST_SUITE_P(, HeaderlessAnswer, ::testing::ValuesIn(kHeaderlessCases),
                         cases::ByLabel());

// ---- The last block ----------------------------------------------------------------------

struct LastBlockCase {
    const char* label;
    std::vector<const char*> faults;
    Bytes before;
    std::vector<Injection> later;
    int result;
    std::string out;
    int32_t record;  // entry [12][1][7] afterwards; -1 before
    // Tells the paths apart: bytes found by the first count, at 40 ms, are read at 140 ms, and
    // those found by the second, at 240 ms, are read at 340 ms.
    uint64_t end_us;
    uint32_t left = 0;
};

// In the last case the three bytes are counted at 40 ms and dropped at 140 ms, where a new count
// finds nothing. The next one, at 340 ms, sees the answer that came at 200 ms, and the read
// follows at 440 ms.
const LastBlockCase kLastBlockCases[] = {
    // Sent at 30 and 40 ms; counted at 40 ms (nothing yet) and 240 ms, read at 340 ms.
    {"acknowledged", {}, {}, {}, 0, kWithStart + kWithOk, 0, 340000},
    {"wrong checksum",
     {"bad-sum:12:1:0"},
     {},
     {},
     TQ7251_ERR_CRC,
     kWithStart + crc_error(kWith) + dump(kWith, {0x55, 0xAA, 0x01, 0x07, 0x00, 0x08}),
     -1,
     340000},
    {"status 19",
     {"status:12:1:0:19"},
     {},
     {},
     19,
     kWithStart + "\n!!! TQ7251_check_ack: TQ7251 command parameter error!!! \n\n" +
         ack_error(kWith) + dump(kWith, {0x55, 0xAA, 0x01, 0x07, 0x13, 0x1A}),
     19,
     340000},
    {"answer from another chip",
     {"silent:12:1"},
     {0x55, 0xAA, 0x00, 0x07, 0x00, 0x06},
     {},
     TQ7251_ERR_OTHER_CHIP,
     kWithStart + other_chip(kWith) + dump(kWith, {0x55, 0xAA, 0x00, 0x07, 0x00, 0x06}),
     -1,
     140000},
    {"answer to a full block",
     {"silent:12:1"},
     {0x55, 0xAA, 0x01, 0x06, 0x00, 0x06},
     {},
     TQ7251_ERR_OTHER_COMMAND,
     kWithStart + other_command(kWith) + dump(kWith, {0x55, 0xAA, 0x01, 0x06, 0x00, 0x06}),
     -1,
     140000},
    {"header cut off at the end",
     {"silent:12:1"},
     {0x31, 0x55, 0xAA, 0x01, 0x07},
     {},
     TQ7251_ERR_CRC,
     kWithStart + crc_error(kWith) + dump(kWith, {0x31, 0x55, 0xAA, 0x01, 0x07}),
     -1,
     140000},
    {"no memory for the receive buffer",
     {"no-memory:1"},
     {},
     {},
     TQ7251_ERR_NO_MEMORY,
     kWithStart + no_buffer(kWith) + dump(kWith, {}),
     -1,
     340000,
     6},
    // Headerless bytes are dropped without a word and the count is polled again.
    {"headerless bytes, then the answer",
     {"silent:12:1"},
     {0x31, 0x32, 0x33},
     {{200000, {0x55, 0xAA, 0x01, 0x07, 0x00, 0x07}}},
     0,
     kWithStart + kWithOk,
     0,
     440000},
};

class LastBlockAnswer : public Upgrade, public ::testing::WithParamInterface<LastBlockCase> {};

TEST_P(LastBlockAnswer, IsTestedAsAFullBlockIs) {
    const LastBlockCase& c = GetParam();
    const Bytes tail = sim::generated_image(100);
    sim::World& w = powered(scenario(c.faults));
    w.fpga().put_rx(kChannel, c.before);
    // The last index is the command code: 7 for the last block, where the full-block tests look at
    // 6.
    TQ7251_ack_record[kChannel][1][7] = -1;
    int result = 7;
    Captured got =
        run([&] { result = TQ7251_upgrade_bin_file_with_ending(kChannel, 1, tail.data(), 100); },
            c.later);
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(TQ7251_ack_record[kChannel][1][7].load(), c.record);
    EXPECT_EQ(now_us(), c.end_us);
    EXPECT_EQ(channel().rx_count(), c.left);
    EXPECT_EQ(w.live_bytes(), 0u);
    EXPECT_EQ(codes_sent(w, kChannel), Bytes{TQ7251_CMD_BIN_WITH_ENDING});
}

INSTANTIATE_TEST_SUITE_P(, LastBlockAnswer, ::testing::ValuesIn(kLastBlockCases), cases::ByLabel());

TEST_F(Upgrade, LastBlockWaitsWithoutEndForAnAnswerWithAHeader) {
    // The second fault makes the chip answer with bytes that hold no header; these are dropped
    // without a message, so both rounds expect the same output.
    for (const char* fault : {"silent:12:1", "no-header:12:1:0"}) {
        SCOPED_TRACE(fault);
        reset_system_state();
        sim::Scenario s = scenario({fault});
        s.time_limit_ns = 60 * sim::kNsPerS;
        sim::World& w = powered(s);
        const Bytes tail(10, 0x77);
        Captured got =
            run([&] { TQ7251_upgrade_bin_file_with_ending(kChannel, 1, tail.data(), 10); });
        ASSERT_TRUE(got.stop);
        EXPECT_EQ(got.stop->reason, sim::Stopped::Reason::kTimeLimit);
        EXPECT_EQ(got.out, kWithStart);
        EXPECT_EQ(codes_sent(w, kChannel), Bytes{TQ7251_CMD_BIN_WITH_ENDING}) << "sent once";
    }
}

// ---- The whole upgrade -------------------------------------------------------------------

TEST_F(Upgrade, ImageGoesOutInFullBlocksAndOneZeroPaddedLastBlock) {
    // The split is size / 256 full blocks and the rest as a last one: 257 gives 1 and 1, 1000
    // gives 3 and 232. 256 leaves no rest, so no last block goes out, and 0 sends only the init.
    struct {
        uint32_t size;
        uint32_t full;
        uint32_t tail;
    } const cases[] = {{0, 0, 0}, {256, 1, 0}, {257, 1, 1}, {1000, 3, 232}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        reset_system_state();
        const Bytes image = sim::generated_image(c.size);
        sim::World& w = powered(scenario({}, image));
        const size_t open_before = w.devices().open_count();
        int result = 7;
        Captured got = run([&] { result = TQ7251_upgrade(kChannel, 1); });
        EXPECT_FALSE(got.stop);
        EXPECT_EQ(result, 0);
        const std::string length =
            "TQ7251_upgrade: upgrade file length is " + std::to_string(c.size) + " bytes\n";
        // A find that returns 0 means the output begins with this text; the poll lines that follow
        // are not compared here.
        EXPECT_EQ(got.out.find(kInitStart + kInitOk + length), 0u) << got.out;
        EXPECT_EQ(got.out.find(kWithStart) != std::string::npos, c.tail != 0);
        if (c.size == 0) {
            EXPECT_EQ(got.out, kInitStart + kInitOk + length);
        }

        const auto frames = frames_sent(w, kChannel);
        // For 1000 bytes this is 1 init + 3 full + 1 last = 5 frames. The checks below index into
        // the list, so the count has to hold first.
        ASSERT_EQ(frames.size(), 1 + c.full + (c.tail ? 1 : 0));
        EXPECT_EQ(frames[0].code, TQ7251_CMD_INIT);
        for (uint32_t i = 0; i < c.full; ++i) {
            const Bytes& f = frames[1 + i].bytes;
            EXPECT_EQ(frames[1 + i].code, TQ7251_CMD_BIN_WITHOUT_ENDING);
            // Bytes 4 to 259 of the frame are payload. Block i is compared with the image from 256
            // * i on, which also settles the order of the blocks.
            EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 260),
                      Bytes(image.begin() + 256 * i, image.begin() + 256 * (i + 1)));
        }
        if (c.tail != 0) {
            const Bytes& f = frames.back().bytes;
            EXPECT_EQ(frames.back().code, TQ7251_CMD_BIN_WITH_ENDING);
            EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 4 + c.tail),
                      Bytes(image.begin() + 256 * c.full, image.end()));
            // The last frame carries 256 bytes of payload as well: with a tail of 232, the 24
            // bytes behind it are zero.
            EXPECT_EQ(Bytes(f.begin() + 4 + c.tail, f.begin() + 260), Bytes(256 - c.tail, 0));
        }

        const sim::ChipRecord& chip = chip_record(w, kChannel, 1);
        EXPECT_EQ(chip.blocks_ok, frames.size() - 1) << "every checksum right";
        EXPECT_EQ(chip.blocks_failed, 0u);
        EXPECT_TRUE(w.firmware_matches(chip));
        const TQ7251_upgrade_record& record = TQ7251_upgrade_record_of(kChannel, 1);
        EXPECT_EQ(record.blocks, frames.size() - 1);
        EXPECT_EQ(record.blocks_acked, record.blocks.load());
        EXPECT_EQ(record.phase, TQ7251_UPGRADE_DONE);
        EXPECT_EQ(w.live_bytes(), 0u) << "image and receive buffers released";
        EXPECT_EQ(w.devices().open_count(), open_before) << "the firmware file is closed";
    }
}

struct FailureCase {
    const char* label;
    std::vector<const char*> faults;
    std::optional<Bytes> firmware;
    // Bytes by which the reported size exceeds what the file gives: 1 makes 1001 out of 1000, and
    // 2^31 makes 2147484648, above the largest signed 32-bit value, 2147483647.
    uint64_t short_by;
    int result;
    std::string tail;  // the end of the output
    std::string also;  // somewhere before it
    Bytes codes;       // frames on the wire
    // The block count is set once the size is accepted, so it stays 0 when the init, the open or
    // the size check fails, and is already 4 when the image buffer or the read does.
    uint32_t blocks, acked;
};

// 6 is the code of a full block and 7 that of the last one.
const Bytes kFull3Last = {TQ7251_CMD_INIT, 6, 6, 6, 7};
const std::string kLength1000 = "TQ7251_upgrade: upgrade file length is 1000 bytes\n";

// The number after no-memory counts allocations in their order: 1 is the init answer, 2 the image,
// 3 to 5 the answers to the full blocks, 6 that to the last block. A block that is refused, or
// whose answer cannot be read, neither stops the upgrade nor changes its result of 0; it only
// leaves the acknowledged count one short. A full block that gets no usable answer stops it with
// -1.
const FailureCase kFailureCases[] = {
    {"a refused block is not sent again",
     {"status:12:1:0:16"},
     sim::generated_image(1000),
     0,
     0,
     kWithOk,
     ack_error(kWithout),
     kFull3Last,
     4,
     3},
    {"a block that gets no header ends it",
     {"no-header:12:1:1"},
     sim::generated_image(1000),
     0,
     -1,
     poll(0, 10000) + "!!!!!!\n" + dump(kWithout, {}),
     poll(6, 2),
     {TQ7251_CMD_INIT, 6, 6},
     4,
     1},
    {"no memory in the init wait",
     {"no-memory:1"},
     sim::generated_image(1000),
     0,
     TQ7251_ERR_NO_MEMORY,
     no_buffer(kInit) + dump(kInit, {}) + "\n!!!TQ7251_upgrade: TQ7251 init fail\n",
     "",
     {TQ7251_CMD_INIT},
     0,
     0},
    {"no memory for the image",
     {"no-memory:2"},
     sim::generated_image(1000),
     0,
     TQ7251_ERR_NO_MEMORY,
     kInitOk + kLength1000 + "\n!!! TQ7251_upgrade: malloc upgrade_file_buf failed!\n\n",
     "",
     {TQ7251_CMD_INIT},
     4,
     0},
    // The answer left behind is taken with the next block's.
    {"no memory for a full block's answer",
     {"no-memory:3"},
     sim::generated_image(1000),
     0,
     0,
     kWithOk,
     no_buffer(kWithout) + dump(kWithout, {}),
     kFull3Last,
     4,
     3},
    {"no memory for the last block's answer",
     {"no-memory:6"},
     sim::generated_image(1000),
     0,
     0,
     no_buffer(kWith) + dump(kWith, {}),
     "",
     kFull3Last,
     4,
     3},
    {"no firmware file",
     {},
     std::nullopt,
     0,
     TQ7251_ERR_NO_FILE,
     // The fixed line, then the path and the reason it names not.
     kInitOk + "\n!!! TQ7251_upgrade: open TQ7251_UPGRADE_FILE failed\n\n"
               "!!! TQ7251_upgrade: /usr/bin/tq7251_v3.bin: No such file or directory\n\n",
     "",
     {TQ7251_CMD_INIT},
     0,
     0},
    {"a file that reads short",
     {},
     sim::generated_image(1000),
     1,
     TQ7251_ERR_NO_FILE,
     kInitOk + "TQ7251_upgrade: upgrade file length is 1001 bytes\n"
               "\n!!! TQ7251_upgrade: read only 1000 of the 1001 bytes of TQ7251_UPGRADE_FILE\n\n",
     "",
     {TQ7251_CMD_INIT},
     4,
     0},
    {"a size beyond 32 signed bits",
     {},
     sim::generated_image(1000),
     1ull << 31,
     TQ7251_ERR_NO_FILE,
     kInitOk + "\n!!! TQ7251_upgrade: TQ7251_UPGRADE_FILE of 2147484648 bytes is too large\n\n",
     "",
     {TQ7251_CMD_INIT},
     0,
     0},
};

class UpgradeFailure : public Upgrade, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpgradeFailure, IsReportedWithWhatStillWentOut) {
    const FailureCase& c = GetParam();
    sim::Scenario s = scenario(c.faults, c.firmware);
    s.firmware_short_by = c.short_by;
    sim::World& w = powered(s);
    const size_t open_before = w.devices().open_count();
    int result = 7;
    Captured got = run([&] { result = TQ7251_upgrade(kChannel, 1); });
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, c.result);
    // Keeps the subtraction below from wrapping when the output is shorter than the expected end.
    ASSERT_GE(got.out.size(), c.tail.size());
    EXPECT_EQ(got.out.substr(got.out.size() - c.tail.size()), c.tail);
    EXPECT_NE(got.out.find(c.also), std::string::npos);
    EXPECT_EQ(codes_sent(w, kChannel), c.codes);
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).blocks, c.blocks);
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).blocks_acked, c.acked);
    // The record keeps the same result that the call returns, on failures too.
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).result, c.result);
    EXPECT_EQ(w.live_bytes(), 0u);
    EXPECT_EQ(w.devices().open_count(), open_before);
}

INSTANTIATE_TEST_SUITE_P(, UpgradeFailure, ::testing::ValuesIn(kFailureCases), cases::ByLabel());

// ---- Bounded waits -----------------------------------------------------------------------

struct BoundCase {
    const char* label;
    uint32_t seconds;
    // Inits go out at 0, 1.3, 2.6 s and so on while the time is below the bound: for 17 s the last
    // is at 13 * 1.3 = 16.9 s, the fourteenth.
    size_t init_frames;  // one every 1.3 s while the bound lasts
};

// A bound that falls inside the 300 ms after an init frame (4, 8, 17, 60 s) or inside the
// 1 s before the next one (5 s): the pause it falls in is cut, so the chip is given up at
// the bound itself.
const BoundCase kBoundCases[] = {
    {"4 s", 4, 4}, {"5 s", 5, 4}, {"8 s", 8, 7}, {"17 s", 17, 14}, {"60 s", 60, 47},
};

class InitWaitBound : public Upgrade, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(InitWaitBound, GivesUpAtTheBoundItself) {
    const BoundCase& c = GetParam();
    sim::World& w = powered(scenario({"silent:12:1"}));
    int result = 7;
    Captured got = run([&] { result = TQ7251_upgrade_within(kChannel, 1, c.seconds); });
    EXPECT_FALSE(got.stop);
    EXPECT_EQ(result, TQ7251_ERR_INIT_TIMEOUT);
    // Compared exactly, since a pause run to its end would overshoot: for a bound of 4 s, the 300
    // ms after the init at 3.9 s would last until 4.2 s.
    EXPECT_EQ(now_us(), uint64_t{c.seconds} * 1000000);
    EXPECT_EQ(codes_sent(w, kChannel), Bytes(c.init_frames, TQ7251_CMD_INIT));
    EXPECT_EQ(got.out, kInitStart + "\n!!! " + kInit + ": UART12 ASIC1 init wait timed out after " +
                           std::to_string(c.seconds) + " s\n\n" +
                           "\n!!!TQ7251_upgrade: TQ7251 init fail\n");
    // The record holds nanoseconds. The bounds are whole seconds, so the division in now_us loses
    // nothing here.
    EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).ended_ns.load(), now_us() * 1000);
}

INSTANTIATE_TEST_SUITE_P(, InitWaitBound, ::testing::ValuesIn(kBoundCases), cases::ByLabel());

// The pauses before the bound stay whole: a chip that answers its second init (1.3 s) is
// upgraded within 2 s, its answer read at the bound; within 1 s it is given up.
TEST_F(Upgrade, BoundedInitWaitKeepsItsPausesBeforeTheBound) {
    // The second init goes out at 1.3 s, its answer is counted at 1.6 s and would be read at 2.6
    // s. Bounds of 3 s and 30 s leave that whole; one of 2 s cuts the last pause, and the answer
    // is still read. With 1 s the second init does not go out.
    struct {
        uint32_t seconds;
        int result;
        size_t init_frames;
    } const cases[] = {{2, 0, 2}, {3, 0, 2}, {30, 0, 2}, {1, TQ7251_ERR_INIT_TIMEOUT, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        reset_system_state();
        sim::World& w = powered(scenario({"init-after:12:1:2"}));
        int result = 7;
        Captured got = run([&] { result = TQ7251_upgrade_within(kChannel, 1, c.seconds); });
        EXPECT_FALSE(got.stop);
        EXPECT_EQ(result, c.result);
        Bytes codes = codes_sent(w, kChannel);
        // Cuts the list to the inits and one frame behind them. The min keeps resize from adding
        // zeros to a shorter list, and the extra place shows an init too many.
        codes.resize(std::min(codes.size(), c.init_frames + 1));
        Bytes expected(c.init_frames, TQ7251_CMD_INIT);
        if (c.result == 0) {
            expected.push_back(TQ7251_CMD_BIN_WITHOUT_ENDING);
            EXPECT_NE(got.out.find(kInitOk), std::string::npos);
            EXPECT_NE(got.out.find(kWithOk), std::string::npos);
            EXPECT_EQ(TQ7251_upgrade_record_of(kChannel, 1).blocks_acked.load(), 4u);
        }
        EXPECT_EQ(codes, expected);
    }
}

// The last block's answer wait: a chip that answers it without a header moves the polls off
// the bound's grid, so the bound falls inside a 200 ms pause; it is given up at the bound.
TEST_F(Upgrade, BoundedLastBlockWaitGivesUpAtTheBoundItself) {
    // Command 7 is the last block, and block 3, counted from 0, is the last one of 1000 bytes, so
    // both faults hit the same block. The first leaves it without an answer, the second has it
    // answered without a header.
    for (const char* fault : {"ignore:12:1:7", "no-header:12:1:3"}) {
        // The same bound also covers the init wait, so 1 s has to be enough for it: the answer is
        // counted at 300 ms, and the pause before the read is cut at the bound.
        for (uint32_t seconds : {1u, 3u}) {
            SCOPED_TRACE(std::string(fault) + " within " + std::to_string(seconds));
            reset_system_state();
            sim::World& w = powered(scenario({fault}));
            int result = 7;
            Captured got = run([&] { result = TQ7251_upgrade_within(kChannel, 1, seconds); });
            EXPECT_FALSE(got.stop);
            EXPECT_EQ(result, TQ7251_ERR_LAST_BLOCK_TIMEOUT);
            const std::vector<uint64_t> sends = send_times();
            ASSERT_FALSE(sends.empty());
            // The bound runs from the second piece of the last block, which is the last send on
            // the channel, and not from the start of the upgrade.
            EXPECT_EQ(now_us() - sends.back(), uint64_t{seconds} * 1000000);
            EXPECT_EQ(codes_sent(w, kChannel).back(), TQ7251_CMD_BIN_WITH_ENDING);
            EXPECT_NE(got.out.find(std::string("\n!!! ") + kWith +
                                   ": UART12 ASIC1 last block answer wait timed out after " +
                                   std::to_string(seconds) + " s\n\n"),
                      std::string::npos);
        }
    }
}

}  // namespace
