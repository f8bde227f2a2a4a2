// The simulator's UART channels and TQ7251 chips: byte timing, FIFOs, what the chips answer,
// when they answer, their sessions, the faults, and what the report shows of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "fpga/fpga.h"
#include "fpga/uart.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;

// Adds the first count bytes and keeps the low eight bits of the total. For AA 55 01 00 the total
// is 0x100, so the sum byte is 0x00. count must not exceed the size of b.
uint8_t sum_of(const Bytes& b, size_t count) {
    return static_cast<uint8_t>(std::accumulate(b.begin(), b.begin() + count, 0u));
}

// A command frame: AA 55 chip code payload sum.
Bytes command(uint8_t chip, uint8_t code, Bytes payload = {}) {
    Bytes f = {0xAA, 0x55, chip, code};
    f.insert(f.end(), payload.begin(), payload.end());
    // The sum covers the two header bytes as well, and it is taken before the sum byte itself
    // joins the frame.
    f.push_back(sum_of(f, f.size()));
    return f;
}

// A firmware block frame: the data, zeros up to 256 bytes.
Bytes block(uint8_t chip, uint8_t code, const Bytes& data) {
    Bytes payload = data;
    // resize() fills short data with zeros but would also cut data longer than 256 bytes. Either
    // way the frame comes to 4 + 256 + 1 = 261 bytes, the length the 130 and 131 byte
    // transmissions add up to.
    payload.resize(256, 0);
    return command(chip, code, payload);
}

// A reply: 55 AA chip code status extra sum.
Bytes reply(uint8_t chip, uint8_t code, uint8_t status, Bytes extra = {}) {
    Bytes r = {0x55, 0xAA, chip, code, status};
    r.insert(r.end(), extra.begin(), extra.end());
    // Formed like the sum of a command, header included: 55 AA 01 00 00 03 adds up to 0x103, so
    // the reply to an init ends in 0x03.
    r.push_back(sum_of(r, r.size()));
    return r;
}

Bytes wire_bytes(const std::vector<sim::WireByte>& log, size_t from = 0) {
    Bytes out;
    for (size_t i = from; i < log.size(); ++i) {
        out.push_back(log[i].byte);
    }
    return out;
}

// The values wrap after 255, so counting(256, 100) runs from 100 to 255 and then from 0 to 99.
// Beyond 256 bytes the pattern repeats.
Bytes counting(size_t n, uint8_t first = 1) {
    Bytes v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

class Channels : public SimTest {
  protected:
    // A control unit with every connector powered and every chain released.
    sim::World& powered(sim::Scenario s = {}) {
        sim::World& w = boot_mapped(std::move(s));
        // Register 38 holds a power bit for each connector. Register 13 holds a reset bit for each
        // channel, and a set bit keeps the chips of that channel in reset.
        write_axi_fpga(38, 7);
        write_axi_fpga(13, 0);
        return w;
    }

    uint64_t now() { return world().clock().now_ns(); }
    sim::UartChannel& channel(uint8_t ch) { return *world().fpga().channel(ch); }

    // Sends a frame as the system does (a block in two pieces 10 ms apart), waits 5 ms and
    // returns the bytes that came back meanwhile.
    Bytes exchange(uint8_t ch, const Bytes& frame) {
        // The log goes on growing from one exchange to the next, so its present length marks where
        // the answer to this frame will begin.
        const size_t before = channel(ch).rx_log().size();
        // Only block frames, at 261 bytes, pass this limit. The longest other command is the
        // message, with 4 + 137 + 1 = 142 bytes.
        if (frame.size() > 160) {
            // The cut after 130 bytes matters: a chip refuses a block that arrives in other
            // pieces, as kSplitCases shows. At 10.4 µs a byte this piece takes about 1.4 ms, so
            // the line is idle again well before the second one starts.
            EXPECT_EQ(uart_send(ch, frame.data(), 130), 130);
            plat_usleep(10000);
            EXPECT_EQ(uart_send(ch, frame.data() + 130, static_cast<uint32_t>(frame.size() - 130)),
                      static_cast<int32_t>(frame.size() - 130));
        } else {
            EXPECT_EQ(uart_send(ch, frame.data(), static_cast<uint32_t>(frame.size())),
                      static_cast<int32_t>(frame.size()));
        }
        plat_usleep(5000);
        return wire_bytes(channel(ch).rx_log(), before);
    }

    sim::ChipRecord& chip(uint8_t ch, uint8_t index) {
        for (sim::ChipRecord& c : world().chips()) {
            if (c.channel == ch && c.chip == index) {
                return c;
            }
        }
        // The failure is recorded and the first chip is returned, because the caller needs some
        // valid reference to go on with. Checks that follow in the same test then look at the
        // wrong chip.
        ADD_FAILURE() << "no chip " << int{index} << " on channel " << int{ch};
        return world().chips().front();
    }
};

// ---- Channels --------------------------------------------------------------------------------

TEST_F(Channels, BytesTakeTenBitTimesAtTheSelectedRate) {
    // Selector 8 makes a byte eight times as long as selector 1: ten bits of 1.04 µs against ten
    // of 8.32 µs.
    const std::pair<int, uint64_t> rates[] = {{1, 10400}, {8, 83200}};  // selector, ns a byte
    for (auto [select, byte_ns] : rates) {
        SCOPED_TRACE(select);
        boot_mapped();
        write_axi_fpga(15, select);
        const uint64_t t0 = now();
        const Bytes data = counting(5);
        ASSERT_EQ(uart_send(12, data.data(), 5), 5);
        // Three more bytes go straight to the registers while the first five are going out:
        // they follow them on the wire without a gap.
        write_axi_fpga(115, 0x06070800);
        // The top bit starts the transmission and the low bits give the count. The data word is
        // sent from its top byte down, so a count of 3 sends 06, 07 and 08 and leaves out the zero
        // in the lowest byte.
        write_axi_fpga(114, static_cast<int>(0x80000003u));

        // Rounded up to whole microseconds: two bytes at 10400 ns need 20.8 µs, so the sleep is 21
        // µs. Rounded down to 20 µs, the check would come while the second byte was still going
        // out.
        plat_usleep(static_cast<uint32_t>((2 * byte_ns + 999) / 1000));  // two bytes done
        // The low byte of register 97 is the free room in the transmit FIFO of channel 12. Two of
        // the eight bytes are out, and the byte now on the wire still takes up room, so six are
        // counted.
        EXPECT_EQ(read_axi_fpga(97) & 0xFF, 255 - 6);
        EXPECT_LT(read_axi_fpga(114), 0) << "busy while bytes go out";
        plat_usleep(static_cast<uint32_t>(8 * byte_ns / 1000));
        EXPECT_EQ(read_axi_fpga(97) & 0xFF, 255);
        EXPECT_GE(read_axi_fpga(114), 0);

        const auto& log = channel(12).tx_log();
        ASSERT_EQ(log.size(), 8u);
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].byte, i + 1);
            // A byte is stamped when its last bit is out, so byte 0 stands at t0 + 10400 ns and
            // byte 7 at t0 + 83200 ns. The bytes of the second transmission fit the same formula
            // only if no gap precedes them.
            EXPECT_EQ(log[i].t_ns, t0 + (i + 1) * byte_ns) << "byte " << i;
        }
    }
}

TEST_F(Channels, FullReceiveFifoDropsAndCountsTheBytesThatArrive) {
    sim::World& w = powered();
    // The receive FIFO holds 1023 bytes, so 1020 leave room for three of the seven reply bytes and
    // the other four count as overruns.
    w.fpga().put_rx(12, Bytes(1020, 0x11));
    const Bytes init = command(1, 0);
    EXPECT_EQ(exchange(12, init), reply(1, 0, 0, {3}));  // all seven crossed the wire
    EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 1023);
    EXPECT_EQ(w.fpga().rx_overruns(), 4u);
    Bytes buf(1023);
    ASSERT_EQ(uart_receive(12, buf.data(), 1023), 1023);
    // What is already in the FIFO stays and the late bytes are lost: the last filler byte is
    // followed by the first three bytes of the reply.
    EXPECT_EQ(Bytes(buf.end() - 4, buf.end()), (Bytes{0x11, 0x55, 0xAA, 0x01}));
    auto report = nlohmann::json::parse(w.report_json({0, std::nullopt}));
    EXPECT_EQ(report["rx_overruns"], 4);
}

TEST_F(Channels, StuckTransmitterKeepsItsBytesAndStaysBusy) {
    sim::Scenario s;
    s.faults.push_back({sim::Fault::Kind::kTxStuck, 12});
    powered(s);
    const Bytes init = command(1, 0);
    EXPECT_EQ(exchange(12, init), Bytes{});
    plat_usleep(1000000);
    // All five bytes of the init still take up room after more than a second: 255 - 5 = 250.
    EXPECT_EQ(read_axi_fpga(97) & 0xFF, 250);
    EXPECT_LT(read_axi_fpga(114), 0);
    EXPECT_TRUE(channel(12).tx_log().empty());
    // A chip counts a frame when it has come over the wire, so here not even the count of heard
    // frames moves.
    EXPECT_TRUE(chip(12, 1).frames.empty());
    // The other channels are not affected.
    EXPECT_EQ(exchange(3, init), reply(1, 0, 0, {3}));
}

// ---- Chips: when they answer -----------------------------------------------------------------

TEST_F(Channels, ChipAnswersInit200usAfterTheFramesLastByte) {
    const std::pair<int, uint64_t> rates[] = {{1, 10400}, {8, 83200}};
    for (auto [select, byte_ns] : rates) {
        SCOPED_TRACE(select);
        powered();
        write_axi_fpga(15, select);
        const uint64_t t0 = now();
        const Bytes init = command(1, 0);
        ASSERT_EQ(init, (Bytes{0xAA, 0x55, 0x01, 0x00, 0x00}));
        ASSERT_EQ(uart_send(12, init.data(), 5), 5);
        plat_usleep(10000);
        // The frame ends five byte times after t0, at 52 µs with selector 1. The first reply byte
        // is then complete at 52 + 200 + 10.4 = 262.4 µs, since the log gives the end of each
        // byte.
        const uint64_t last_byte = t0 + 5 * byte_ns;
        const auto& log = channel(12).rx_log();
        EXPECT_EQ(wire_bytes(log), (Bytes{0x55, 0xAA, 0x01, 0x00, 0x00, 0x03, 0x03}));
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].t_ns, last_byte + 200000 + (i + 1) * byte_ns) << "byte " << i;
        }
        EXPECT_EQ(check_how_many_uart_data_in_fpga(12), 7);
        // The map goes from command code to the number of frames heard: code 0, once. Chip 0 sits
        // on the same channel, but a frame addressed to chip 1 leaves its map empty.
        EXPECT_EQ(chip(12, 1).frames, (std::map<uint8_t, uint64_t>{{0, 1}}));
        EXPECT_TRUE(chip(12, 0).frames.empty());
    }
}

struct LinesCase {
    const char* label;
    uint32_t power, resets;
    bool answers;
};

// Power bit 2 belongs to J4, which carries channel 12; bits 0 and 1 belong to J2 and J3. That is
// why power 4 is enough for an answer and power 3 is not. In the last case the mask is 0xEFFF,
// with bit 12 alone cleared.
constexpr LinesCase kLinesCases[] = {
    {"all on", 7, 0, true},
    {"all off", 0, 0, false},
    {"J2 and J3 only", 3, 0, false},
    {"J4 only", 4, 0, true},
    {"channel 12 in reset", 7, 1u << 12, false},
    {"only channel 3 in reset", 7, 1u << 3, true},
    {"all in reset but channel 12", 4, 0xFFFF & ~(1u << 12), true},
};

class ChipLines : public Channels, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(ChipLines, ChipAnswersOnlyWhilePoweredAndOutOfReset) {
    const LinesCase& c = GetParam();
    boot_mapped();
    write_axi_fpga(38, static_cast<int>(c.power));
    write_axi_fpga(13, static_cast<int>(c.resets));
    EXPECT_EQ(exchange(12, command(1, 0)), c.answers ? reply(1, 0, 0, {3}) : Bytes{});
    // The operator adds a zero entry when the code is missing, so a frame that was not counted
    // shows up as 0 against 1.
    EXPECT_EQ(chip(12, 1).frames[0], 1u) << "heard or not, the frame is counted";
}

INSTANTIATE_TEST_SUITE_P(, ChipLines, ::testing::ValuesIn(kLinesCases), cases::ByLabel());

TEST_F(Channels, OnlyTheAddressedChipOfAFittedBoardAnswers) {
    sim::Scenario s;
    // With J4 alone fitted there are four chips, against twelve with the default scenario. Those
    // on channel 12 have the numbers 0 and 1.
    s.boards = sim::kJ4;
    sim::World& w = powered(s);
    EXPECT_EQ(exchange(12, command(0, 0)), reply(0, 0, 0, {3}));
    EXPECT_EQ(exchange(12, command(2, 0)), Bytes{});  // no chip 2 on a channel
    EXPECT_EQ(exchange(1, command(0, 0)), Bytes{});   // J2 carries no board
    EXPECT_EQ(w.chips().size(), 4u);
}

TEST_F(Channels, LosingPowerOrResetCancelsAnAnswerNotYetSent) {
    // First the power of all connectors goes, then, in a fresh world, the reset bit of channel 12
    // is set.
    const std::pair<int, int> cuts[] = {{38, 0}, {13, 1 << 12}};
    for (auto [reg, value] : cuts) {
        SCOPED_TRACE(reg);
        powered();
        const Bytes init = command(1, 0);
        ASSERT_EQ(uart_send(12, init.data(), 5), 5);
        // Five bytes at 10.4 µs take 52 µs and the answer starts 200 µs after that, at 252 µs. The
        // cut at 152 µs therefore falls after the chip has the whole frame and before its first
        // reply byte.
        plat_usleep(52 + 100);  // the frame is in, the answer due 100 µs later
        write_axi_fpga(reg, value);
        plat_usleep(10000);
        EXPECT_TRUE(channel(12).rx_log().empty());
    }
}

// ---- Chips: what they answer -----------------------------------------------------------------

struct CommandCase {
    const char* label;
    Bytes frame;
    Bytes answer;
};

std::vector<CommandCase> command_cases() {
    const Bytes test_data = counting(9);
    // The chip echoes the nine test bytes between the status and the sum. The result is the same
    // as reply(1, 8, 0, test_data).
    Bytes test_reply = {0x55, 0xAA, 0x01, 0x08, 0x00};
    test_reply.insert(test_reply.end(), test_data.begin(), test_data.end());
    test_reply.push_back(sum_of(test_reply, 14));  // the parser sums every earlier byte
    Bytes bad_block = block(1, 6, counting(256));
    // One more on the last byte makes the sum wrong whatever it was, even when 0xFF wraps to 0.
    // The rest of the frame stays valid, so the refusal with status 16 comes from the sum alone.
    ++bad_block.back();
    return {
        {"nonce difficulty", command(1, 1, {8, 0, 0, 0}), reply(1, 1, 0)},
        {"seed", command(1, 2, Bytes(32, 0x5A)), reply(1, 2, 0)},
        {"message", command(1, 3, Bytes(137, 0xA5)), reply(1, 3, 0)},
        {"nonce interval", command(1, 5, Bytes(16, 0x01)), reply(1, 5, 0)},
        {"test", command(1, 8, test_data), test_reply},
        {"board temperature", command(1, 9), reply(1, 9, 0, {45, 0, 0, 0})},
        {"chip temperature", command(1, 10), reply(1, 10, 0, {60, 0, 0, 0})},
        {"block", block(1, 6, counting(256)), reply(1, 6, 0)},
        {"last block", block(1, 7, counting(10)), reply(1, 7, 0)},
        {"block with a wrong sum", bad_block, reply(1, 6, 16)},
    };
}

class ChipCommand : public Channels, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ChipCommand, GetsItsAnswer) {
    powered();
    // exchange() sends the block cases in the two pieces a chip accepts; sent whole, they could
    // not count on status 0.
    EXPECT_EQ(exchange(12, GetParam().frame), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(, ChipCommand, ::testing::ValuesIn(command_cases()), cases::ByLabel());

TEST_F(Channels, StatusRepliesCarryOneNonceWhoseMessageIdAndTmCountUp) {
    powered();
    for (uint8_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const Bytes r = exchange(12, command(1, 4));
        ASSERT_EQ(r.size(), 16u);  // 7 + 9 x 1
        // Bytes 5 and 6 both start at 0 after the boot and go up by one with each status command.
        // The nine bytes of the nonce entry are covered only by the sum check below.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0x55, 0xAA, 0x01, 0x04, 0x81, n, n}));
        EXPECT_EQ(r.back(), sum_of(r, 15));
    }
}

TEST_F(Channels, ChipsCutFramesByCommandCodeAndSkipWhatIsNoFrame) {
    powered();
    // Every command back to back in one stream, behind noise, a broken header and a frame
    // of a code no chip knows: each is heard once and answered in order.
    Bytes stream = {0x00, 0xAA, 0xAA, 0x00, 0x55, 0xAA, 0x55, 0x01, 0x0B};
    std::vector<uint8_t> codes;
    for (uint8_t code = 0; code <= 10; ++code) {
        // Payload sizes by command code. A frame has no length field, so the chip can find the end
        // of one only from its code; a wrong size here would shift every frame behind it.
        const uint32_t payload_size[] = {0, 4, 32, 137, 0, 16, 256, 256, 9, 0, 0};
        Bytes f = command(1, code, Bytes(payload_size[code], 0));
        stream.insert(stream.end(), f.begin(), f.end());
        codes.push_back(code);
    }
    // These pieces do not cut the two block frames after 130 bytes, so the test compares the codes
    // of the answers and leaves their statuses alone.
    for (size_t at = 0; at < stream.size(); at += 100) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(100, stream.size() - at));
        ASSERT_EQ(uart_send(12, stream.data() + at, n), static_cast<int32_t>(n));
    }
    // The stream has 9 + 765 = 774 bytes, about 8 ms at 10.4 µs each, which leaves ample time for
    // the last answers.
    plat_usleep(20000);
    std::map<uint8_t, uint64_t> once;
    for (uint8_t code : codes) {
        once[code] = 1;
    }
    // The whole map is compared, so an entry for the unknown code 0x0B, or for a frame made out of
    // the noise, would fail here too.
    EXPECT_EQ(chip(12, 1).frames, once);
    const Bytes answers = wire_bytes(channel(12).rx_log());
    std::vector<uint8_t> answered;
    // Each 55 AA is taken as the start of a reply, with the command code three bytes from it. The
    // bound keeps that index inside the answers. A 55 AA among the extra bytes of a reply would be
    // taken for a start as well.
    for (size_t i = 0; i + 3 < answers.size(); ++i) {
        if (answers[i] == 0x55 && answers[i + 1] == 0xAA) {
            answered.push_back(answers[i + 3]);
        }
    }
    EXPECT_EQ(answered, codes);
}

// The control unit sends a block frame as 130 bytes, then 131: transmit control words
// 0x80000082 and 0x80000083.
struct SplitCase {
    const char* label;
    uint8_t code;
    Bytes before;                 // sent in the first transmission, ahead of the frame
    std::vector<uint32_t> split;  // lengths of the transmissions, in order
    // False means that the chip answers with status 16 and keeps none of the data.
    bool taken;
};

// The lengths of a split add up to the 261 bytes of the frame plus the bytes sent before it. In
// the last case the stray byte makes that 262: the frame itself is still cut after its 130th byte,
// but the first transmission is 131 bytes long, and the block is refused.
const SplitCase kSplitCases[] = {
    {"130 then 131", 6, {}, {130, 131}, true},
    {"a last block, 130 then 131", 7, {}, {130, 131}, true},
    {"131 then 130", 6, {}, {131, 130}, false},
    {"a last block, 131 then 130", 7, {}, {131, 130}, false},
    {"in three pieces", 6, {}, {65, 65, 131}, false},
    {"the second piece in two", 6, {}, {130, 100, 31}, false},
    {"behind a stray byte in its first piece", 6, {0x00}, {131, 131}, false},
};

class ChipBlockFrame : public Channels, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ChipBlockFrame, IsTakenOnlyAsTheControlUnitSendsIt) {
    const SplitCase& c = GetParam();
    powered();
    const Bytes data = counting(256);
    Bytes stream = c.before;
    const Bytes frame = block(1, c.code, data);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // Taken ahead of all pieces, so an answer to a single piece would show up as extra bytes in
    // the comparison below.
    const size_t before = channel(12).rx_log().size();
    size_t at = 0;
    for (uint32_t n : c.split) {
        ASSERT_EQ(uart_send(12, stream.data() + at, n), static_cast<int32_t>(n));
        // Even 131 bytes take only about 1.4 ms, so each piece is out before the next begins, and
        // the answer is in before the checks.
        plat_usleep(10000);
        at += n;
    }
    // Guards the table: a split that does not cover the whole stream would leave the chip waiting
    // for the rest of the frame.
    ASSERT_EQ(at, stream.size());
    EXPECT_EQ(wire_bytes(channel(12).rx_log(), before), reply(1, c.code, c.taken ? 0 : 16));
    EXPECT_EQ(chip(12, 1).accepted, c.taken ? data : Bytes{});
    EXPECT_EQ(chip(12, 1).blocks_failed, c.taken ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(, ChipBlockFrame, ::testing::ValuesIn(kSplitCases), cases::ByLabel());

// ---- Chips: sessions and firmware ------------------------------------------------------------

TEST_F(Channels, BlocksCountFromEachInitAndFromEachRestart) {
    // Block 0 of every upgrade is refused with status 17, so the status shows which block the
    // chip takes a frame for.
    sim::Scenario s;
    // For this kind of fault the fourth value is the number of the block and the fifth the status
    // to answer with.
    s.faults.push_back({sim::Fault::Kind::kStatus, 12, 1, 0, 17});
    powered(s);
    // Each of the three holds all 256 byte values, only starting at a different one, so their data
    // sums are equal and only the contents tell them apart.
    const Bytes a = counting(256, 0), b = counting(256, 100), c = counting(256, 200);
    Bytes c_then_a = c;
    c_then_a.insert(c_then_a.end(), a.begin(), a.end());
    struct Step {
        const char* name;
        std::function<void()> before;
        Bytes data;
        uint8_t status;
        Bytes holds;  // the firmware the chip holds afterwards
    } const steps[] = {
        {"first block", [] {}, a, 17, {}},
        {"second block", [] {}, b, 0, b},
        {"after a reset: block 0 again, the firmware kept",
         [] {
             // The pulse sets the block count back, so the next block is block 0 again and gets
             // status 17. The chip still holds b, because the old image gives way only when a
             // block of the new one is accepted.
             write_axi_fpga(13, 1 << 12);
             write_axi_fpga(13, 0);
         },
         a, 17, b},
        {"block 1 starts a new image", [] {}, c, 0, c},
        {"block 2", [] {}, a, 0, c_then_a},
        {"after a power cycle and an init",
         [this] {
             write_axi_fpga(38, 0);
             write_axi_fpga(38, 7);
             // This exchange() collects the reply to the init, so the one in the loop below sees
             // only the answer to the block.
             exchange(12, command(1, 0));
         },
         a, 17, c_then_a},
        {"after another init", [this] { exchange(12, command(1, 0)); }, b, 17, c_then_a},
        {"block 1 after it", [] {}, b, 0, b},
    };
    // Each step starts from the state the one before it left, so the steps cannot be reordered or
    // run alone.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        EXPECT_EQ(exchange(12, block(1, 6, step.data)), reply(1, 6, step.status));
        EXPECT_EQ(chip(12, 1).accepted, step.holds);
    }
    // The totals run on through resets, power cycles and inits, unlike the block count: b, c, a
    // and b were accepted, and the block 0 of each of the four upgrades was refused.
    EXPECT_EQ(chip(12, 1).blocks_ok, 4u);
    EXPECT_EQ(chip(12, 1).blocks_failed, 4u);
}

struct FaultCase {
    const char* label;
    sim::Fault fault;
    std::vector<Bytes> answers;  // to three inits, then blocks 0 and 1
};

// The fourth value of a fault depends on its kind: a block number for kStatus, kBadSum, kNoHeader
// and kNoise, a command code for kReplyStatus, and the number of the first init that is answered
// for kInitAfter.
std::vector<FaultCase> fault_cases() {
    const Bytes init = reply(1, 0, 0, {3});
    const Bytes ok = reply(1, 6, 0);
    using F = sim::Fault::Kind;
    // The correct answer to a block is 55 AA 01 06 00 06. The bad sum turns the last byte into 07,
    // the missing header swaps the first two bytes and leaves the sum alone, and the noise puts
    // five bytes from 0x30 up in front. A kReplyStatus fault for code 6 changes nothing.
    return {
        {"another chip silent", {F::kSilent, 12, 0}, {init, init, init, ok, ok}},
        {"silent", {F::kSilent, 12, 1}, {{}, {}, {}, {}, {}}},
        {"init after 3", {F::kInitAfter, 12, 1, 3}, {{}, {}, init, ok, ok}},
        {"status of block 1", {F::kStatus, 12, 1, 1, 18}, {init, init, init, ok, reply(1, 6, 18)}},
        {"reply status of init",
         {F::kReplyStatus, 12, 1, 0, 19},
         {reply(1, 0, 19, {3}), reply(1, 0, 19, {3}), reply(1, 0, 19, {3}), ok, ok}},
        {"reply status never for blocks",
         {F::kReplyStatus, 12, 1, 6, 19},
         {init, init, init, ok, ok}},
        {"bad sum of block 0",
         {F::kBadSum, 12, 1, 0},
         {init, init, init, {0x55, 0xAA, 1, 6, 0, 7}, ok}},
        {"no header for block 1",
         {F::kNoHeader, 12, 1, 1},
         {init, init, init, ok, {0xAA, 0x55, 1, 6, 0, 6}}},
        {"noise before block 0",
         {F::kNoise, 12, 1, 0, 5},
         {init, init, init, {0x30, 0x31, 0x32, 0x33, 0x34, 0x55, 0xAA, 1, 6, 0, 6}, ok}},
    };
}

class ChipFault : public Channels, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ChipFault, ChangesTheAnswersOfItsChipOnly) {
    // The script for chip 1 of channel 12: three inits, then blocks 0 and 1.
    sim::Scenario s;
    s.faults.push_back(GetParam().fault);
    powered(s);
    std::vector<Bytes> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(exchange(12, command(1, 0)));
    }
    // Blocks count from the latest init, so the third init above makes these two blocks 0 and 1.
    for (int i = 0; i < 2; ++i) {
        answers.push_back(exchange(12, block(1, 6, counting(256))));
    }
    EXPECT_EQ(answers, GetParam().answers);
    // The same counts hold for every fault, the silent chip included: a fault changes what is
    // answered, not what is heard.
    EXPECT_EQ(chip(12, 1).frames, (std::map<uint8_t, uint64_t>{{0, 3}, {6, 2}}));
}

INSTANTIATE_TEST_SUITE_P(, ChipFault, ::testing::ValuesIn(fault_cases()), cases::ByLabel());

// The image of the report cases: 300 bytes, or its first 256.
const Bytes kReportImage = counting(300, 9);

struct ReportCase {
    const char* label;
    size_t image_size;
    std::vector<Bytes> frames;  // after an init
    // The bytes count whole blocks, zero fill included, so an image of 300 bytes comes to 512.
    uint64_t ok, failed, bytes;
    bool matches;
    nlohmann::json heard;
};

std::vector<ReportCase> report_cases() {
    const Bytes& image = kReportImage;
    const Bytes head(image.begin(), image.begin() + 256);
    const Bytes tail(image.begin() + 256, image.end());
    Bytes dirty_tail = block(1, 7, tail);
    // Four frame bytes and the 44 image bytes left after the first block come before this one, so
    // it is the first byte of the zero fill.
    dirty_tail[4 + 44] = 0xFF;  // a byte after the image that should have been zero
    // With the sum made right again over the first 260 bytes, the chip accepts the block, and only
    // the comparison with the image can tell the difference.
    dirty_tail.back() = sum_of(dirty_tail, 260);
    // A match needs every block of the image in its place and nothing more. After a refused first
    // block the tail is accepted as the first 256 bytes, and an additional block of zeros makes
    // 768 bytes; neither matches.
    return {
        {"300 bytes",
         300,
         {block(1, 6, head), block(1, 7, tail)},
         2,
         0,
         512,
         true,
         {{"0", 1}, {"6", 1}, {"7", 1}}},
        {"256 bytes", 256, {block(1, 6, head)}, 1, 0, 256, true, {{"0", 1}, {"6", 1}}},
        {"a refused block",
         300,
         {[&] {
              Bytes f = block(1, 6, head);
              ++f.back();
              return f;
          }(),
          block(1, 7, tail)},
         1,
         1,
         256,
         false,
         {{"0", 1}, {"6", 1}, {"7", 1}}},
        {"a last block not zero-filled",
         300,
         {block(1, 6, head), dirty_tail},
         2,
         0,
         512,
         false,
         {{"0", 1}, {"6", 1}, {"7", 1}}},
        {"the image without its last block",
         300,
         {block(1, 6, head)},
         1,
         0,
         256,
         false,
         {{"0", 1}, {"6", 1}}},
        {"a block more than the image",
         300,
         {block(1, 6, head), block(1, 7, tail), block(1, 6, Bytes(256, 0))},
         3,
         0,
         768,
         false,
         {{"0", 1}, {"6", 2}, {"7", 1}}},
    };
}

class ChipReport : public Channels, public ::testing::WithParamInterface<ReportCase> {};

// Without the byte records the chip keeps no firmware byte and no wire log: it counts what it
// accepts and compares it in place with the image, to the same report.
TEST_P(ChipReport, ShowsWhatEachChipHeardAndHolds) {
    const ReportCase& c = GetParam();
    for (const bool records : {true, false}) {
        SCOPED_TRACE(records ? "with byte records" : "without byte records");
        sim::Scenario s;
        // The simulator is given the image cut to the size of the case, and the report compares
        // what the chip accepted with it.
        s.firmware = Bytes(kReportImage.begin(),
                           kReportImage.begin() + static_cast<ptrdiff_t>(c.image_size));
        s.byte_records = records;
        sim::World& w = powered(s);
        // This init is the "0" entry that each case expects among the frames heard.
        exchange(12, command(1, 0));
        for (const Bytes& f : c.frames) {
            exchange(12, f);
        }
        // Without records the bytes are not kept, so this size is 0 while the report below must
        // still give the full count.
        EXPECT_EQ(chip(12, 1).accepted.size(), records ? c.bytes : 0u);
        EXPECT_EQ(channel(12).tx_log().empty(), !records);
        EXPECT_EQ(channel(12).rx_log().empty(), !records);
        auto report = nlohmann::json::parse(w.report_json({0, std::nullopt}));
        ASSERT_EQ(report["chips"].size(), 12u);
        for (const auto& chip_json : report["chips"]) {
            if (chip_json["channel"] == 12 && chip_json["chip"] == 1) {
                EXPECT_EQ(chip_json["frames"], c.heard);
                EXPECT_EQ(chip_json["blocks_ok"], c.ok);
                EXPECT_EQ(chip_json["blocks_failed"], c.failed);
                EXPECT_EQ(chip_json["firmware_bytes"], c.bytes);
                EXPECT_EQ(chip_json["firmware_matches"], c.matches);
            } else {
                // The other eleven chips, chip 0 of the same channel among them, must report an
                // empty object and not a missing value. A chip that holds nothing does not count
                // as matching.
                EXPECT_EQ(chip_json["frames"], nlohmann::json::object());
                EXPECT_EQ(chip_json["firmware_bytes"], 0);
                EXPECT_EQ(chip_json["firmware_matches"], false);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ChipReport, ::testing::ValuesIn(report_cases()), cases::ByLabel());

}  // namespace
