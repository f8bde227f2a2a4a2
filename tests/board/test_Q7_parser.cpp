// The reply stream parser: cutting a block into replies and what each reply does to the
// records and the output.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "named_cases.h"
#include "sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cases::PrintTo;

// A reply frame: 55 AA chip code body..., then the low 8 bits of the sum.
Bytes reply(uint8_t chip, uint8_t code, Bytes body) {
    Bytes f = {0x55, 0xAA, chip, code};
    for (uint8_t b : body) {
        f.push_back(b);
    }
    uint32_t sum = 0;
    for (uint8_t b : f) {
        sum += b;
    }
    // The cast keeps the low 8 bits, with the header included in the sum: for kInit81, 55 + AA +
    // 01 + 00 + 00 + 03 is 0x103, so the last byte is 03.
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

// A nonce reply with tm bytes tm0, tm0 + 1, ...; the count byte says `count`.
Bytes nonces(uint8_t chip, uint8_t count, uint8_t id, uint8_t tm0, uint32_t n) {
    // `count` and `n` are separate because the count byte also carries the nonce flag in bit 7:
    // 0x82 goes with n = 2. Each nonce takes 9 bytes, so a frame is 7 + 9 * n bytes long, 25 for
    // two.
    Bytes body = {count, id};
    for (uint32_t k = 0; k < n; ++k) {
        body.push_back(static_cast<uint8_t>(tm0 + k));
        body.insert(body.end(), 8, 0x3C);
    }
    return reply(chip, 4, body);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Works on its own copy and leaves the checksum alone, so changing a byte of a finished frame
// makes that frame fail its check. `i` must be inside the frame.
Bytes with_byte(Bytes b, size_t i, uint8_t value) {
    b[i] = value;
    return b;
}

Bytes first(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

// Formats with fewer than four conversions are fine: printf-style functions evaluate surplus
// arguments and ignore them. Results longer than 255 characters would be cut.
std::string fmt(const char* format, int a, int b = 0, int c = 0, int d = 0) {
    char out[256];
    std::snprintf(out, sizeof out, format, a, b, c, d);
    return out;
}

// The parser's and the checks' lines.
std::string ok(int ch, int chip, const char* what) {
    return fmt("\n--- UART%d, ASIC%d ", ch, chip) + what + "\n";
}
std::string crc(int ch, int chip, int code) {
    return "\n!!! check_Q7_return_data: Receive data crc error !!!\n\n" +
           fmt("\n!!! check_Q7_return_data: UART%d ASIC%d command:%d ack crc error!!!\n\n", ch,
               chip, code);
}
std::string ack_error(int ch, int chip, int code, int r) {
    return fmt("\n!!! check_Q7_return_data: UART%d ASIC%d command:%d ack error, ret = %d !!!\n\n",
               ch, chip, code, r);
}
// `total` is the running sum after this nonce, 8 more for each, so two nonces in one reply end in
// 8 and 16.
std::string nonce(int ch, int chip, int id, int tm, int total) {
    return fmt("\n---TQ7251_check_nonce: UART%d ASIC%d message id = 0x%02x, ", ch, chip, id) +
           fmt("tm = 0x%02x %d\n", tm, total);
}
std::string unsupported(int code) {
    return fmt("\n!!!check_Q7_return_data: Not support this commnad: %d\n\n", code);
}
std::string other_chip(int ch, int chip) {
    return fmt("\n!!! check_Q7_return_data: UART%d receive data is from %d TQ3320 !!!\n\n", ch,
               chip);
}
const std::string kLeft =
    "\n!!! check_Q7_return_data: the left data is not enough of ack or nonce !!!\n\n";

const Bytes kInit81 = {0x55, 0xAA, 0x01, 0x00, 0x00, 0x03, 0x03};  // chip 1, version 3

struct AckEntry {
    uint8_t channel, chip, code;
    int32_t value;
    bool operator==(const AckEntry&) const = default;
};
struct TempEntry {
    // The index is flat: the rows fit 4 * channel + 2 * chip, plus 1 for the asic temperature.
    // Channel 3, chip 1, asic gives 12 + 2 + 1 = 15; channel 12, chip 1, board gives 50.
    int index;
    int32_t value;
    bool operator==(const TempEntry&) const = default;
};
// The ids are cast because a uint8_t streams as a character, which would make a failure message
// unreadable.
void PrintTo(const AckEntry& e, std::ostream* os) {
    *os << "[" << int(e.channel) << "][" << int(e.chip) << "][" << int(e.code) << "]=" << e.value;
}
void PrintTo(const TempEntry& e, std::ostream* os) {
    *os << "[" << e.index << "]=" << e.value;
}

// One row is a run of calls on one channel. What the calls print, return and leave in the records
// is compared whole, so a row also fails on an effect it does not list.
struct ParseCase {
    const char* label;
    uint8_t channel;
    std::vector<Bytes> blocks;      // one call each
    // Bytes from where the scan stopped to the block's end, 0 when the last reply ends the block.
    // A refused block gives its full length, such as 3073.
    std::vector<uint32_t> results;  // one for each block
    std::string out;
    std::vector<AckEntry> acks;    // entries that no longer read -1
    std::vector<TempEntry> temps;  // entries that no longer read 0
    int32_t tm = 0;
};

// Starts each test with the whole ack record at -1, a value no row's reply stores, so that a
// stored 0 shows up as a change too. Temperatures and total_tm have to be 0 at that point, since
// the rows expect absolute values.
class ReplyParser : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        fill_ack_record(-1);  // every entry as after the run-state reset
    }

    // Walks channel, chip, code in that order, so a row must list its entries sorted that way and
    // not by arrival: the six acks of alternating chips appear as chip 0's codes 1, 3, 6, then
    // chip 1's 2, 5, 7.
    static std::vector<AckEntry> changed_acks() {
        std::vector<AckEntry> changed;
        for (int ch = 0; ch < TQ7251_CHANNELS; ++ch) {
            for (int chip = 0; chip < TQ7251_CHIPS; ++chip) {
                for (int code = 0; code < TQ7251_COMMANDS; ++code) {
                    const int32_t v = TQ7251_ack_record[ch][chip][code];
                    if (v != -1) {
                        // The casts are needed because braces reject a narrowing conversion from
                        // int.
                        changed.push_back({uint8_t(ch), uint8_t(chip), uint8_t(code), v});
                    }
                }
            }
        }
        return changed;
    }

    // A reading of exactly 0 cannot be told from an untouched entry, so the rows use other values.
    static std::vector<TempEntry> changed_temps() {
        std::vector<TempEntry> changed;
        for (int i = 0; i < TQ7251_TEMPERATURES; ++i) {
            if (TQ7251_temperature[i] != 0) {
                changed.push_back({i, TQ7251_temperature[i]});
            }
        }
        return changed;
    }
};

// 3065 zeros and a 7-byte frame fill the limit of 3072 exactly. Parentheses make the first
// argument a count, where braces would list elements. It must follow kInit81, as objects here are
// initialised in order of definition.
const Bytes kBigTail = cat({Bytes(Q7_RETURN_DATA_MAX - kInit81.size(), 0x00), kInit81});

// Some numbers behind the rows: E8 FF FF FF, low byte first, is -24. In the row with a header
// inside a damaged frame, the 6-byte ack borrows the next frame's 55 as its checksum, where 00 was
// due; the following init reply is still found, so a failed check must not skip the whole assumed
// length. A damaged 10-byte temperature reply returns 8 because only its 2 header bytes were
// passed. A two-nonce reply cut from 25 to 24 bytes counts none of its nonces.
const ParseCase kParseCases[] = {
    // Every reply length, and what a good reply of each code does.
    {"empty block", 8, {{}}, {0}, "", {}, {}},
    {"init ack, the worked block",
     8,
     {kInit81},
     {0},
     ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"six-byte acks back to back",
     8,
     {cat({reply(0, 1, {0}), reply(1, 2, {0}), reply(0, 3, {0}), reply(1, 5, {0}), reply(0, 6, {0}),
           reply(1, 7, {0})})},
     {0},
     ok(8, 0, "set nonce diff ok") + ok(8, 1, "set seed ok") + ok(8, 0, "set message ok") +
         ok(8, 1, "set nonce interval ok") + ok(8, 0, "upgrade bin file without ending ok") +
         ok(8, 1, "upgrade bin file with ending ok"),
     {{8, 0, 1, 0}, {8, 0, 3, 0}, {8, 0, 6, 0}, {8, 1, 2, 0}, {8, 1, 5, 0}, {8, 1, 7, 0}},
     {}},
    {"test ack, 15 bytes, no line of its own",
     8,
     {reply(0, 8, cat({{0}, Bytes(9, 0x42)}))},
     {0},
     "",
     {{8, 0, 8, 0}},
     {}},
    {"negative board temperature",
     8,
     {reply(0, 9, {0, 0xE8, 0xFF, 0xFF, 0xFF})},
     {0},
     ok(8, 0, "board temperature is -24"),
     {{8, 0, 9, 0}},
     {{32, -24}}},
    {"chip temperature of chip 1 on channel 3",
     3,
     {reply(1, 10, {0, 0x2D, 0x00, 0x00, 0x00})},
     {0},
     ok(3, 1, "asic temperature is 45"),
     {{3, 1, 10, 0}},
     {{15, 45}}},
    {"temperature with only the sign bit",
     12,
     {reply(1, 9, {0, 0x00, 0x00, 0x00, 0x80})},
     {0},
     ok(12, 1, "board temperature is -2147483648"),
     {{12, 1, 9, 0}},
     {{50, INT_MIN}}},
    {"ack then a one-nonce reply starting at 6",
     8,
     {cat({reply(0, 2, {0}), nonces(0, 0x81, 0x77, 0x21, 1)})},
     {0},
     ok(8, 0, "set seed ok") + nonce(8, 0, 0x77, 0x21, 8),
     {{8, 0, 2, 0}},
     {},
     8},
    {"nonce reply of two nonces",
     8,
     {nonces(1, 0x82, 0x05, 0xA0, 2)},
     {0},
     nonce(8, 1, 0x05, 0xA0, 8) + nonce(8, 1, 0x05, 0xA1, 16),
     {},
     {},
     16},
    {"nonce reply of no nonce, 7 bytes",
     8,
     {nonces(1, 0x80, 0x05, 0, 0)},
     {0},
     "\n---TQ7251_check_nonce: No nonce come back\n",
     {},
     {}},
    {"status reply without the nonce bit",
     8,
     {nonces(1, 0x00, 0x05, 0, 0)},
     {0},
     "\n!!! TQ7251_check_nonce: TQ7251 we want get nonce, but we receive ack for "
     "command!!! \n\n"
     "\n!!! check_Q7_return_data: UART8 ASIC1 check nonce error !!!\n\n",
     {},
     {}},

    // Failure statuses stay in the record.
    {"ack with an error status",
     8,
     {reply(0, 2, {0x13})},
     {0},
     "\n!!! TQ7251_check_ack: TQ7251 command parameter error!!! \n\n" + ack_error(8, 0, 2, 19),
     {{8, 0, 2, 19}},
     {}},
    {"nonce status where an ack was expected",
     8,
     {reply(1, 5, {0x85})},
     {0},
     "\n!!! TQ7251_check_ack: TQ7251 we send out command, but we receive nonce!!! \n\n" +
         ack_error(8, 1, 5, -105),
     {{8, 1, 5, -105}},
     {}},

    // Noise, damage, other chips and unsupported codes are skipped.
    {"noise before, between and after frames",
     8,
     {cat({{0x00, 0x11, 0x55, 0x22, 0xAA, 0x55},
           kInit81,
           {0xAA, 0x55, 0x55, 0x00},
           reply(0, 1, {0}),
           {0x13}})},
     {1},
     ok(8, 1, "init ok version 3") + ok(8, 0, "set nonce diff ok"),
     {{8, 0, 1, 0}, {8, 1, 0, 0}},
     {}},
    {"status byte damaged in transit",
     8,
     {cat({with_byte(reply(1, 1, {0}), 4, 0x04), reply(0, 3, {0})})},
     {0},
     crc(8, 1, 1) + ok(8, 0, "set message ok"),
     {{8, 0, 3, 0}},
     {}},
    {"a header inside a damaged frame starts the next one",
     8,
     {cat({{0x55, 0xAA, 0x00, 0x01, 0x00}, kInit81})},
     {0},
     crc(8, 0, 1) + ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"damaged temperature stores nothing",
     8,
     {with_byte(reply(0, 9, {0, 0x20, 0, 0, 0}), 5, 0x21)},
     {8},
     crc(8, 0, 9),
     {},
     {}},
    {"reply from another kind of chip",
     8,
     {cat({reply(2, 1, {0}), reply(0x55, 9, {0, 1, 0, 0, 0}), kInit81})},
     {0},
     other_chip(8, 2) + other_chip(8, 0x55) + ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"unsupported code 11, then a frame",
     8,
     {cat({{0x55, 0xAA, 0x00, 0x0B}, kInit81})},
     {0},
     unsupported(11) + ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"a stray header right before a frame",
     8,
     {cat({{0x55, 0xAA}, kInit81})},
     {0},
     unsupported(0xAA) + ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"unsupported code 255 at the end",
     8,
     {{0x55, 0xAA, 0x00, 0xFF}},
     {1},
     unsupported(255),
     {},
     {}},

    // Incomplete tails end the scan; nothing is carried to the next block.
    {"header and chip byte at the end",
     8,
     {cat({kInit81, {0x55, 0xAA, 0x01}})},
     {3},
     ok(8, 1, "init ok version 3") + kLeft,
     {{8, 1, 0, 0}},
     {}},
    {"status reply without its count byte",
     8,
     {cat({kInit81, {0x55, 0xAA, 0x01, 0x04}})},
     {4},
     ok(8, 1, "init ok version 3") + kLeft,
     {{8, 1, 0, 0}},
     {}},
    {"ack one byte short", 8, {first(reply(0, 1, {0}), 5)}, {5}, kLeft, {}, {}},
    {"nonce reply shorter than its count",
     8,
     {first(nonces(0, 0x82, 1, 2, 2), 24)},
     {24},
     kLeft,
     {},
     {},
     0},
    {"noise then a cut temperature counts from the scan position",
     8,
     {{0x00, 0x00, 0x55, 0xAA, 0x00, 0x09, 0x00, 0xE8}},
     {8},
     kLeft,
     {},
     {}},
    {"a lone 55 at the end is no header",
     8,
     {cat({kInit81, {0x55}})},
     {1},
     ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"a frame split over two blocks is not joined",
     8,
     {first(kInit81, 4), cat({{0x00, 0x03, 0x03}, reply(0, 1, {0})})},
     {4, 0},
     kLeft + ok(8, 0, "set nonce diff ok"),
     {{8, 0, 1, 0}},
     {}},

    // The work buffer's bounds.
    {"exactly 3072 bytes, a frame in the last 7",
     8,
     {kBigTail},
     {0},
     ok(8, 1, "init ok version 3"),
     {{8, 1, 0, 0}},
     {}},
    {"more than 3072 bytes are refused",
     8,
     {cat({kInit81, Bytes(Q7_RETURN_DATA_MAX - kInit81.size() + 1, 0x00)})},
     {3073},
     "\n!!! check_Q7_return_data: UART8 receive data length 3073 is more than 3072, "
     "refused !!!\n\n",
     {},
     {}},
    {"a channel outside the records is refused",
     16,
     {kInit81},
     {7},
     "\n!!! check_Q7_return_data: UART16 has no records, refused !!!\n\n",
     {},
     {}},
};

class ReplyStream : public ReplyParser, public ::testing::WithParamInterface<ParseCase> {};

// Feeds the blocks in turn into one capture, then compares output, return values and both records.
// The records carry over between blocks of a row, so a split frame shows whether its pieces are
// joined.
TEST_P(ReplyStream, IsCutIntoRepliesThatActEach) {
    const ParseCase& c = GetParam();
    ASSERT_EQ(c.blocks.size(), c.results.size());
    std::vector<uint32_t> results;
    const Captured out = capture([&] {
        for (const Bytes& block : c.blocks) {
            // For the empty block, data() may be null while the size is 0, so the parser must not
            // read through the pointer at length 0.
            results.push_back(
                check_Q7_return_data(c.channel, block.data(), static_cast<uint32_t>(block.size())));
        }
    });
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(results, c.results);
    // A write to a wrong channel, chip or code adds an entry to the list and fails here even when
    // the printed line is right.
    EXPECT_EQ(changed_acks(), c.acks);
    EXPECT_EQ(changed_temps(), c.temps);
    EXPECT_EQ(total_tm, c.tm);
}

INSTANTIATE_TEST_SUITE_P(, ReplyStream, ::testing::ValuesIn(kParseCases), cases::ByLabel());

}  // namespace
