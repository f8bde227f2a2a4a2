// The UART channels: word packing, the room and idle checks, the channel table, unsupported
// channels, the size refusals and the two FIFO clears, on the simulated FPGA.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using cases::PrintTo;
using sim::FpgaModel;

// One register access cut down to direction ('R' or 'W'), register and value, in the order the
// brace lists below fill them. The defaulted comparison lets whole vectors of them be checked with
// EXPECT_EQ.
struct Acc {
    char rw;
    uint32_t reg;
    uint32_t value;
    bool operator==(const Acc&) const = default;
};

// gtest finds this by argument lookup and uses it when a comparison fails. The longest text is 24
// bytes with its terminator (a ten-digit register), so 40 is enough.
void PrintTo(const Acc& a, std::ostream* os) {
    char text[40];
    std::snprintf(text, sizeof text, "%c %u 0x%08x", a.rw, a.reg, a.value);
    *os << text;
}

// Keeps the order of the accesses, so comparing the result checks the sequence as well as the
// contents.
std::vector<Acc> plain(const std::vector<FpgaModel::Access>& accesses) {
    std::vector<Acc> out;
    for (const auto& a : accesses) {
        out.push_back({a.write ? 'W' : 'R', a.reg, a.value});
    }
    return out;
}

// Counts reads of one register and leaves out writes to it; the bool adds 0 or 1. The order is
// lost, so tests that care about it use plain().
size_t reads_of(const std::vector<FpgaModel::Access>& accesses, uint32_t reg) {
    size_t n = 0;
    for (const auto& a : accesses) {
        n += !a.write && a.reg == reg;
    }
    return n;
}

// Counts writes to any register, which lets a test show that a refused send wrote nothing at all.
size_t writes_of(const std::vector<FpgaModel::Access>& accesses) {
    size_t n = 0;
    for (const auto& a : accesses) {
        n += a.write;
    }
    return n;
}

std::vector<uint8_t> wire_bytes(const std::vector<sim::WireByte>& log) {
    std::vector<uint8_t> out;
    for (const auto& b : log) {
        out.push_back(b.byte);
    }
    return out;
}

// Values wrap as uint8_t does: counting(300) runs 1 to 255, then 0, then 1 again. A test that
// compares long runs must build its expected bytes the same way.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Puts n bytes into channel 12's transmit FIFO through its registers, as a send would.
void stage_and_start_channel12(uint32_t n) {
    // Rounds up to whole words: 249 bytes take 63 words, 248 take 62.
    for (uint32_t i = 0; i < (n + 3) / 4; ++i) {
        write_axi_fpga(115, 0x11111111);
    }
    // The control write follows the data words, as in uart_send: bit 31 set, with the byte count
    // below it. For 249 bytes that is 0x800000F9.
    write_axi_fpga(114, static_cast<int>(0x80000000u | n));
}

class Uart : public SimTest {
  protected:
    uint64_t now_us() { return world().clock().now_ns() / 1000; }
};

// ---- Word packing ----------------------------------------------------------------------------

TEST_F(Uart, SendPacksFourBytesAWordFirstByteOnTop) {
    // The expected order is room check (97), busy check (114), data words (115), then the start
    // with the length (114). Five bytes need a second word, with the fifth byte on top and zeros
    // below. A send of nothing still writes the start, with length 0 and no data word.
    struct Case {
        uint32_t n;
        std::vector<Acc> accesses;
    } const cases[] = {
        {0, {{'R', 97, 0xFFFFFFFF}, {'R', 114, 0}, {'W', 114, 0x80000000}}},
        {4, {{'R', 97, 0xFFFFFFFF}, {'R', 114, 0}, {'W', 115, 0x01020304}, {'W', 114, 0x80000004}}},
        {5,
         {{'R', 97, 0xFFFFFFFF},
          {'R', 114, 0},
          {'W', 115, 0x01020304},
          {'W', 115, 0x05000000},
          {'W', 114, 0x80000005}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        sim::World& w = boot_mapped();
        const std::vector<uint8_t> data = counting(c.n);
        int32_t result = -1;
        EXPECT_EQ(capture([&] { result = uart_send(12, data.data(), c.n); }).out, "");
        EXPECT_EQ(result, static_cast<int32_t>(c.n));  // 0 for a send of nothing, as for a failure
        EXPECT_EQ(plain(take_accesses()), c.accesses);
        EXPECT_EQ(w.locks_held(), 0u);
        // The bytes leave at the speed of the line, so simulated time has to pass before the log
        // holds them all.
        plat_usleep(1000);
        EXPECT_EQ(wire_bytes(w.fpga().channel(12)->tx_log()), data);
    }
}

// A read writes 0x80000000 | n to the request register 146, then takes n / 4 words, rounded up,
// from 147. For 6 bytes that is two words, and just the top two bytes of the second are stored.
TEST_F(Uart, ReadUnpacksWordsAndKeepsOnlyTheTailBytesAsked) {
    struct Case {
        uint32_t n;
        uint32_t request;
        size_t data_reads;
    } const cases[] = {{0, 0x80000000, 0},
                       {1, 0x80000001, 1},
                       {4, 0x80000004, 1},
                       {6, 0x80000006, 2},
                       {7, 0x80000007, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        sim::World& w = boot_mapped();
        const std::vector<uint8_t> sent = counting(8, 0xA1);
        w.fpga().put_rx(12, sent);
        take_accesses();
        uint8_t buf[12];
        // The 0xEE filler shows any byte stored past n, for example when a tail word is written
        // whole: after a read of 7, buf[7] must still be 0xEE.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(read_uart_data_in_fpga(12, buf, c.n), static_cast<int32_t>(c.n));
        auto a = take_accesses();
        // One request plus the data reads and nothing else: this call does not look at the receive
        // count first. The ASSERT also protects the index [0] below.
        ASSERT_EQ(a.size(), 1 + c.data_reads);
        EXPECT_EQ((Acc{'W', 146, c.request}), plain(a)[0]);
        EXPECT_EQ(reads_of(a, 147), c.data_reads);
        for (uint32_t i = 0; i < sizeof buf; ++i) {
            EXPECT_EQ(buf[i], i < c.n ? sent[i] : 0xEE) << "byte " << i;
        }
    }
}

// ---- Room and idle checks --------------------------------------------------------------------

TEST_F(Uart, RoomCheckGivesUpAfter21ChecksAndIdleCheckAfter22Reads) {
    // Channel 12's transmitter is stuck, so the free space filled in stays and busy stays set.
    struct Case {
        // The send wants 7 bytes. With 249 filled there are 6 free, so the room check fails until
        // it gives up. With 248 there are exactly 7, so room passes on the first read and the busy
        // check is the one that runs out.
        uint32_t filled;  // bytes already in the FIFO: free space 255 - filled
        const char* out;
        size_t space_reads, control_reads;
    } const cases[] = {
        {249, "uart_send: uart12 always dose not has enough send fifo space, break\n", 21, 0},
        {248, "uart_send: uart12 always busy, break\n", 1, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filled);
        sim::Scenario s;
        s.faults.push_back({sim::Fault::Kind::kTxStuck, 12});
        sim::World& w = boot_mapped(s);
        // Staged through the registers because uart_send refuses more than 160 bytes in one call.
        stage_and_start_channel12(c.filled);
        // Register 97 holds the free space of four channels, a byte each; channel 12 has the
        // lowest, hence the mask.
        ASSERT_EQ(read_axi_fpga(97) & 0xFF, static_cast<int>(255 - c.filled));
        // Drops the staging accesses and the read of 97 just above, which would otherwise be
        // counted against the send.
        take_accesses();
        const uint64_t start = now_us();
        const std::vector<uint8_t> data = counting(7);
        int32_t result = -1;
        EXPECT_EQ(capture([&] { result = uart_send(12, data.data(), 7); }).out, c.out);
        EXPECT_EQ(result, 0);
        // The room check sleeps after its last failed read too (21 reads, 21 sleeps), while the
        // busy check makes one read more than it sleeps.
        EXPECT_EQ(now_us() - start, 63000u);  // 21 sleeps of 3 ms either way
        auto a = take_accesses();
        EXPECT_EQ(reads_of(a, 97), c.space_reads);
        EXPECT_EQ(reads_of(a, 114), c.control_reads);
        // Giving up leaves nothing half queued: neither a data word nor a start was written.
        EXPECT_EQ(writes_of(a), 0u);
        EXPECT_EQ(w.locks_held(), 0u);
    }
}

TEST_F(Uart, IdleCheckWaitsIn3msStepsUntilTheLastSendHasGone) {
    sim::World& w = boot_mapped();
    // At ten bits a byte, 160 bytes are 1600 bits, and 1600 / 120192 s gives the 13.312 ms. The 3
    // ms polling therefore first finds the line idle at 15 ms.
    write_axi_fpga(15, 8);  // 120192 baud: 160 bytes take 13.312 ms
    const std::vector<uint8_t> first = counting(160);
    const std::vector<uint8_t> second = counting(10, 0x80);
    ASSERT_EQ(uart_send(12, first.data(), 160), 160);
    take_accesses();
    const uint64_t start = now_us();
    EXPECT_EQ(capture([&] { EXPECT_EQ(uart_send(12, second.data(), 10), 10); }).out, "");
    auto a = take_accesses();
    EXPECT_EQ(reads_of(a, 97), 1u);   // 95 bytes of room at once
    EXPECT_EQ(reads_of(a, 114), 6u);  // busy at 0, 3, 6, 9 and 12 ms, idle at 15 ms
    EXPECT_EQ(now_us() - start, 15000u);
    // The second send needs 100 bits, about 0.83 ms, so 2 ms are enough to finish it.
    plat_usleep(2000);
    // The log must show the first message whole and then the second, with no byte lost or mixed
    // in.
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(wire_bytes(w.fpga().channel(12)->tx_log()), both);
}

// ---- The channel table -----------------------------------------------------------------------

struct Row {
    uint8_t channel;
    // A count register serves two channels and a space register up to four, so a channel is told
    // apart there by its field. The control and data registers belong to one channel each.
    uint32_t count_reg, space_reg, tx_control, tx_data, rx_control, rx_data;
};
// The channel table of the register map, in channel order.
constexpr Row kRows[] = {
    {1, 124, 96, 100, 101, 132, 133},  {2, 124, 96, 102, 103, 134, 135},
    {3, 125, 96, 104, 105, 136, 137},  {8, 125, 96, 106, 107, 138, 139},
    {9, 126, 97, 108, 109, 140, 141},  {10, 126, 97, 110, 111, 142, 143},
    {11, 127, 97, 112, 113, 144, 145}, {12, 127, 97, 114, 115, 146, 147},
    {13, 128, 98, 116, 117, 148, 149}, {14, 128, 98, 118, 119, 150, 151},
};

TEST_F(Uart, EveryChannelReachesItsOwnRegistersAndFields) {
    // Every channel gets a different receive count and free space, and the unused bits of
    // the count and space registers read as ones: a wrong half, byte or mask shows.
    sim::Scenario s;
    // With every transmitter stuck, the staged bytes stay queued and each free space holds still
    // while it is checked.
    for (const Row& r : kRows) {
        s.faults.push_back({sim::Fault::Kind::kTxStuck, r.channel});
    }
    sim::World& w = boot_mapped(s);
    // Registers 96 and 97 are left out because four channels of one byte each fill them. Register
    // 98 serves just channels 13 and 14, so half of it is unused.
    for (uint32_t reg : {98u, 124u, 125u, 126u, 127u, 128u}) {
        w.fpga().set_undefined_bits(reg, 0xFFFFFFFF);
    }
    for (uint32_t k = 0; k < std::size(kRows); ++k) {
        w.fpga().put_rx(kRows[k].channel, counting(k + 1));
        // (k + 4) / 4 is k + 1 bytes rounded up to words: k = 3 gives 4 bytes in one word, k = 4
        // gives 5 bytes in two.
        for (uint32_t word = 0; word < (k + 4) / 4; ++word) {
            write_axi_fpga(static_cast<int>(kRows[k].tx_data), 0);
        }
        write_axi_fpga(static_cast<int>(kRows[k].tx_control),
                       static_cast<int>(0x80000000u | (k + 1)));
    }
    take_accesses();
    for (uint32_t k = 0; k < std::size(kRows); ++k) {
        const Row& r = kRows[k];
        SCOPED_TRACE(static_cast<int>(r.channel));
        EXPECT_EQ(check_how_many_uart_data_in_fpga(r.channel), static_cast<int32_t>(k + 1));
        auto a = take_accesses();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].reg, r.count_reg);

        int32_t space = -1;
        // On a stuck channel this call gives up and returns the free space it last saw, which is
        // how the test reads the field: 255 - (k + 1) = 254 - k. The capture swallows its waiting
        // messages, which are checked in ClearSendFifo.
        capture([&] { space = clear_uart_send_fifo(r.channel); });
        EXPECT_EQ(space, static_cast<int32_t>(254 - k));
        a = take_accesses();
        // Equal counts mean that every access was a read of this channel's space register.
        EXPECT_EQ(reads_of(a, r.space_reg), a.size());

        uint8_t buf[16] = {};
        EXPECT_EQ(uart_receive(r.channel, buf, static_cast<int32_t>(k + 1)),
                  static_cast<int32_t>(k + 1));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + k + 1), counting(k + 1));
        a = take_accesses();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ((Acc{'W', r.rx_control, 0x80000000u | (k + 1)}), plain(a)[0]);
        // After the request, everything else must be a read of the channel's own data register.
        EXPECT_EQ(reads_of(a, r.rx_data), a.size() - 1);
    }

    // Sending goes through the channel's own data and control registers onto its own wire.
    sim::World& fresh = boot_mapped();
    for (const Row& r : kRows) {
        SCOPED_TRACE(static_cast<int>(r.channel));
        // The payload starts at the channel number, so bytes that came out on another channel's
        // wire would not match.
        const std::vector<uint8_t> data = counting(5, r.channel);
        EXPECT_EQ(uart_send(r.channel, data.data(), 5), 5);
        // For channel 12 the two data words are 0x0C0D0E0F and 0x10000000. Register 98 reads
        // 0xFFFF0000 when empty because channels 13 and 14 sit in its upper two bytes.
        const std::vector<Acc> expected = {
            {'R', r.space_reg, r.space_reg == 98 ? 0xFFFF0000 : 0xFFFFFFFF},
            {'R', r.tx_control, 0},
            {'W', r.tx_data,
             (uint32_t{r.channel} << 24) | ((r.channel + 1u) << 16) | ((r.channel + 2u) << 8) |
                 (r.channel + 3u)},
            {'W', r.tx_data, (r.channel + 4u) << 24},
            {'W', r.tx_control, 0x80000005}};
        EXPECT_EQ(plain(take_accesses()), expected);
        plat_usleep(100);
        EXPECT_EQ(wire_bytes(fresh.fpga().channel(r.channel)->tx_log()), data);
    }
}

// ---- Unsupported channels --------------------------------------------------------------------

TEST_F(Uart, UnsupportedChannelsTakeNoLockTouchNoRegisterAndNameTheChannel) {
    sim::World& w = boot_mapped();
    // The values lie below, between and above the supported channels. 15 still falls within the 16
    // locks taken below, while 200 lies beyond them, so the refusal has to come before the channel
    // picks a lock.
    for (uint8_t channel : std::initializer_list<uint8_t>{0, 4, 7, 15, 200}) {
        SCOPED_TRACE(static_cast<int>(channel));
        // Every lock is held already: taking any of them would stop the simulated unit.
        for (int i = 0; i < 16; ++i) {
            plat_mutex_lock(&uart_send_mutex[i]);
            plat_mutex_lock(&uart_receive_mutex[i]);
        }
        const std::string ch = std::to_string(channel);
        const std::string refused = ": The uart" + ch + " is not supported!!!\n";
        uint8_t buf[8] = {};
        const uint8_t data[5] = {1, 2, 3, 4, 5};
        std::string drain;
        // An unsupported channel counts as holding 0 bytes, so clearing its receive FIFO makes ten
        // empty passes, each printing the refusal, and returns 10.
        for (int i = 0; i < 10; ++i) {
            drain += "check_how_many_uart_data_in_fpga" + refused;
        }
        struct Op {
            const char* name;
            std::function<int32_t()> call;
            // Most refusals return 0, but clearing the send FIFO returns 1. A receive of 6 adds a
            // second message because 0 bytes came back instead of 6; a receive of 0 has no such
            // mismatch.
            int32_t result;
            std::string out;
        } const ops[] = {
            {"count", [&] { return check_how_many_uart_data_in_fpga(channel); }, 0,
             "check_how_many_uart_data_in_fpga" + refused},
            {"read", [&] { return read_uart_data_in_fpga(channel, buf, 6); }, 0,
             "read_uart_data_in_fpga" + refused},
            {"send", [&] { return uart_send(channel, data, 5); }, 0, "uart_send" + refused},
            {"receive 6", [&] { return uart_receive(channel, buf, 6); }, 0,
             "read_uart_data_in_fpga" + refused +
                 "!!! uart_receive: There are 6 bytes in UART, but we just read out 0 bytes\n"},
            {"receive 0", [&] { return uart_receive(channel, buf, 0); }, 0,
             "read_uart_data_in_fpga" + refused},
            {"clear send", [&] { return clear_uart_send_fifo(channel); }, 1,
             "clear_uart_send_fifo" + refused},
            {"clear receive", [&] { return clear_uart_rx_fifo(channel); }, 10, drain},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(op.name);
            int32_t result = -1;
            Captured c = capture([&] { result = op.call(); });
            // gtest evaluates the streamed text just when the check fails, so stop is dereferenced
            // only when it is set.
            EXPECT_FALSE(c.stop) << c.stop->why;
            EXPECT_EQ(c.out, op.out);
            EXPECT_EQ(result, op.result);
        }
        EXPECT_TRUE(take_accesses().empty());
        // 16 send and 16 receive locks: the calls neither took nor released one.
        EXPECT_EQ(w.locks_held(), 32u);
        for (int i = 0; i < 16; ++i) {
            // Released within the loop because the next channel takes all of them again in the
            // same world.
            plat_mutex_unlock(&uart_send_mutex[i]);
            plat_mutex_unlock(&uart_receive_mutex[i]);
        }
    }
    // The locks were left as they were: a supported channel proceeds normally.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(uart_send(12, data, 5), 5);
}

// ---- Requests beyond the buffers -------------------------------------------------------------

struct OversizeCase {
    const char* label;
    // The request, with 300 bytes to send and 1100 bytes of room to read into.
    int32_t (*call)(const uint8_t* data, uint8_t* buf);
    const char* out;
};

// 161 and 1024 are the first sizes over the limits of 160 and 1023. 255 bytes would fit an empty
// FIFO, so that refusal comes from the size limit and not from the room check. A receive of -1
// reaches the read as 4294967295 and is refused there, while the receive's own message still
// prints -1. The lambdas capture nothing, so they convert to plain function pointers.
constexpr OversizeCase kOversizeCases[] = {
    {"send 161", [](const uint8_t* data, uint8_t*) { return uart_send(12, data, 161); },
     "uart_send: uart12 can't send 161 bytes, more than 160, break\n"},
    {"send 255", [](const uint8_t* data, uint8_t*) { return uart_send(12, data, 255); },
     "uart_send: uart12 can't send 255 bytes, more than 160, break\n"},
    {"read 1024",
     [](const uint8_t*, uint8_t* buf) { return read_uart_data_in_fpga(12, buf, 1024); },
     "read_uart_data_in_fpga: uart12 can't read 1024 bytes, more than 1023, break\n"},
    {"receive 1024", [](const uint8_t*, uint8_t* buf) { return uart_receive(12, buf, 1024); },
     "read_uart_data_in_fpga: uart12 can't read 1024 bytes, more than 1023, break\n"
     "!!! uart_receive: There are 1024 bytes in UART, but we just read out 0 bytes\n"},
    {"receive -1", [](const uint8_t*, uint8_t* buf) { return uart_receive(12, buf, -1); },
     "read_uart_data_in_fpga: uart12 can't read 4294967295 bytes, more than 1023, break\n"
     "!!! uart_receive: There are -1 bytes in UART, but we just read out 0 bytes\n"},
};

class UartOversize : public Uart, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(UartOversize, IsRefusedUntouched) {
    const OversizeCase& c = GetParam();
    sim::World& w = boot_mapped();
    const std::vector<uint8_t> big = counting(300);
    std::vector<uint8_t> buf(1100, 0xEE);
    int32_t result = -1;
    EXPECT_EQ(capture([&] { result = c.call(big.data(), buf.data()); }).out, c.out);
    EXPECT_EQ(result, 0);
    // The size is checked before the first register access, so a refused request does not disturb
    // the channel.
    EXPECT_TRUE(take_accesses().empty());
    EXPECT_EQ(w.locks_held(), 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(1100, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(, UartOversize, ::testing::ValuesIn(kOversizeCases), cases::ByLabel());

TEST_F(Uart, TheLargestSendAndReadGoThroughWhole) {
    sim::World& w = boot_mapped();
    const std::vector<uint8_t> big = counting(300);
    std::vector<uint8_t> buf(1100, 0xEE);
    EXPECT_EQ(uart_send(12, big.data(), 160), 160);
    plat_usleep(5000);
    EXPECT_EQ(wire_bytes(w.fpga().channel(12)->tx_log()), counting(160));
    // 1023 bytes take 256 words, and the last word carries three bytes for the caller. The check
    // of buf[1023] at the end shows that its fourth byte is not stored.
    const std::vector<uint8_t> full = counting(1023, 7);
    w.fpga().put_rx(12, full);
    EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 1023);
    EXPECT_EQ(uart_receive(12, buf.data(), 1023), 1023);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1023), full);
    EXPECT_EQ(buf[1023], 0xEE);
}

// ---- Clearing the transmit FIFO --------------------------------------------------------------

struct SendClearCase {
    const char* label;
    bool stuck;
    uint32_t queued;  // bytes sent at 120192 baud just before
    // What the clear returns: 0 once the FIFO is empty, or the free space when it gives up, here
    // 255 - 5 = 250.
    int32_t result;
    // The number of 3 ms sleeps, each of which prints one waiting line. 100 bytes leave in 8.32
    // ms, so the reads at 0, 3 and 6 ms find bytes left and the one at 9 ms finds none: 3 waits.
    size_t waits;
    bool gave_up;
};

constexpr SendClearCase kSendClearCases[] = {
    {"empty", false, 0, 0, 0, false},
    {"drains in 8.32 ms", false, 100, 0, 3, false},
    {"stuck", true, 5, 250, 21, true},
};

class ClearSendFifo : public Uart, public ::testing::WithParamInterface<SendClearCase> {};

TEST_P(ClearSendFifo, WaitsForTheFifoToRunEmpty) {
    const SendClearCase& c = GetParam();
    const std::string waiting =
        "clear_uart_send_fifo: waiting fpga uart12 clear send fifo space ...\n";
    sim::Scenario s;
    if (c.stuck) {
        s.faults.push_back({sim::Fault::Kind::kTxStuck, 12});
    }
    sim::World& w = boot_mapped(s);
    write_axi_fpga(15, 8);
    const std::vector<uint8_t> data = counting(c.queued);
    if (c.queued > 0) {
        ASSERT_EQ(uart_send(12, data.data(), c.queued), static_cast<int32_t>(c.queued));
    }
    // Forgets the accesses of the send, which also read register 97, so that the count below
    // belongs to the clear alone.
    take_accesses();
    const uint64_t start = now_us();
    int32_t result = -1;
    std::string expected;
    for (size_t i = 0; i < c.waits; ++i) {
        expected += waiting;
    }
    if (c.gave_up) {
        expected +=
            "clear_uart_send_fifo: uart12 always dose not has enough send fifo space, break\n";
    }
    EXPECT_EQ(capture([&] { result = clear_uart_send_fifo(12); }).out, expected);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(now_us() - start, 3000 * c.waits);
    // A clear that succeeds ends on a read that finds the FIFO empty, one more than its waits. One
    // that gives up does not read again after its last sleep, so it has 21 of each.
    EXPECT_EQ(reads_of(take_accesses(), 97), c.gave_up ? 21 : c.waits + 1);
    EXPECT_EQ(w.locks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, ClearSendFifo, ::testing::ValuesIn(kSendClearCases), cases::ByLabel());

// ---- Draining the receive FIFO ---------------------------------------------------------------

TEST_F(Uart, ClearRxFifoOnAnEmptyChannelReadsTheCountTenTimesAndAllocatesNothing) {
    sim::World& w = boot_mapped();
    int32_t result = -1;
    EXPECT_EQ(capture([&] { result = clear_uart_rx_fifo(12); }).out, "");
    // The result is the number of empty passes, not of bytes removed; the test with 300 waiting
    // bytes returns 10 as well.
    EXPECT_EQ(result, 10);
    auto a = take_accesses();
    EXPECT_EQ(a.size(), 10u);
    // Together with the total of 10 this shows that no read request was sent: an empty pass is one
    // count read and nothing more.
    EXPECT_EQ(reads_of(a, 127), 10u);
    EXPECT_EQ(w.allocations(), 0u);
    // The clock starts at 0 in a fresh world, so this is the whole time spent: empty passes do not
    // sleep.
    EXPECT_EQ(now_us(), 0u);
    EXPECT_EQ(w.locks_held(), 0u);
}

TEST_F(Uart, ClearRxFifoReadsOutWhatWaitsThenCountsTenEmptyPasses) {
    sim::World& w = boot_mapped();
    w.fpga().put_rx(12, counting(300));
    int32_t result = -1;
    EXPECT_EQ(capture([&] { result = clear_uart_rx_fifo(12); }).out, "");
    EXPECT_EQ(result, 10);
    auto a = take_accesses();
    // One count read finds the 300 bytes, and ten more find the channel empty.
    EXPECT_EQ(reads_of(a, 127), 11u);
    // The request comes straight after the first count read: 0x12C is 300, taken in one go as 75
    // words of four bytes.
    EXPECT_EQ((Acc{'W', 146, 0x8000012C}), plain(a)[1]);
    EXPECT_EQ(reads_of(a, 147), 75u);
    EXPECT_EQ(w.allocations(), 1u);
    EXPECT_EQ(w.live_bytes(), 0u);
    // The buffer is sized to the count that was read, and it is freed again before the call
    // returns.
    EXPECT_EQ(w.peak_bytes(), 300u);
    EXPECT_EQ(now_us(), 11000u);  // 10 ms under the lock, 1 ms between passes
    EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 0);
    EXPECT_EQ(w.locks_held(), 0u);
}

TEST_F(Uart, ClearRxFifoGivesUpWhenItsBufferCannotBeAllocated) {
    sim::Scenario s;
    // This fault makes the allocation of the drain buffer fail.
    s.faults.push_back({sim::Fault::Kind::kNoMemory, 0, 0, 0, 1});
    sim::World& w = boot_mapped(s);
    w.fpga().put_rx(12, counting(300));
    int32_t result = -1;
    EXPECT_EQ(capture([&] { result = clear_uart_rx_fifo(12); }).out,
              "clear_uart_rx_fifo: uart12 malloc buffer error\n");
    EXPECT_EQ(result, 1);
    // The failure path takes half a second of simulated time before it returns, and the lock is
    // free again afterwards.
    EXPECT_EQ(now_us(), 500000u);
    EXPECT_EQ(w.locks_held(), 0u);
    EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 300);  // the bytes stay
}

}  // namespace
