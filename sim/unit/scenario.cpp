/*
 * Turns the text of fault, plug-event and stop-signal options into values for a Scenario, and
 * refuses the ones that cannot hold in it. Parsing looks at the text alone; checking is a second
 * step, since check_fault and check_plug_events need the scenario's boards and plug events, and
 * check_fault its firmware image too, to be set already. Failure comes back as nullopt or false,
 * and the fault functions and check_plug_events then also write a sentence to *error, which they
 * leave alone on success. No state is kept between calls, so the same input gives the same answer,
 * the generated image included.
 */
#include "unit/scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "hw/uart_model.h"

namespace sim {

namespace {

// The written form of one fault: its name, then exactly `fields` numbers, with a colon before
// each.
struct FaultForm {
    std::string_view name;
    Fault::Kind kind;
    int fields;  // numbers after the name
};

// With four fields, "status:1:0:3:16" splits into five parts and gives channel 1, chip 0, block 3
// and value 16.
constexpr FaultForm kFaultForms[] = {
    {"silent", Fault::Kind::kSilent, 2},    {"init-after", Fault::Kind::kInitAfter, 3},
    {"status", Fault::Kind::kStatus, 4},    {"reply-status", Fault::Kind::kReplyStatus, 4},
    {"bad-sum", Fault::Kind::kBadSum, 3},   {"no-header", Fault::Kind::kNoHeader, 3},
    {"noise", Fault::Kind::kNoise, 4},      {"fpga-init-stuck", Fault::Kind::kFpgaInitStuck, 0},
    {"tx-stuck", Fault::Kind::kTxStuck, 1}, {"no-memory", Fault::Kind::kNoMemory, 1},
    {"ignore", Fault::Kind::kIgnore, 3},    {"no-nonce", Fault::Kind::kNoNonce, 2},
    {"disk-full", Fault::Kind::kDiskFull, 0},
    {"disk-full-after", Fault::Kind::kDiskFullAfter, 1},
};
constexpr size_t kMostFields = 4;
// parse_fault fills an array of kMostFields numbers by a row's field count, so a row that asked
// for more would write past its end; this stops the build instead.
static_assert(std::ranges::all_of(kFaultForms, [](const FaultForm& form) {
    return form.fields >= 0 && static_cast<size_t>(form.fields) <= kMostFields;
}));

// The start of the xorshift32 sequence of the generated image: the same image on every run.
constexpr uint32_t kImageSeed = 0x7251A5C3u;

// Reads a whole decimal number, or a hexadecimal one after 0x: "0x10" gives 16. A sign, trailing
// characters, an empty text or a number over 32 bits is refused. A bare "0x" is too short for the
// prefix rule and fails as decimal, because the x is left over.
bool parse_number(std::string_view text, uint32_t* value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// Splits the text at its colons, finds the row with that name and sorts the numbers into the
// Fault. Whether the channel, chip or block exists is left to check_fault.
std::optional<Fault> parse_fault(std::string_view text, std::string* error) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        // After the last colon `colon` is npos and the length is huge, which substr cuts to the
        // rest of the text. At least one part is therefore pushed, even for an empty text, and
        // parts[0] below exists.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    for (const FaultForm& form : kFaultForms) {
        if (parts[0] != form.name) {
            continue;
        }
        if (static_cast<int>(parts.size()) != form.fields + 1) {
            *error = "fault '" + std::string(text) + "' needs " + std::to_string(form.fields) +
                     " numbers after its name";
            return std::nullopt;
        }
        // Zeroed because forms with fewer than four fields still go through the default case
        // below, which copies all four: "silent:1:0" ends with block 0 and value 0.
        uint32_t n[kMostFields] = {};
        for (int i = 0; i < form.fields; ++i) {
            if (!parse_number(parts[i + 1], &n[i])) {
                *error = "fault '" + std::string(text) + "': '" + std::string(parts[i + 1]) +
                         "' is not a number";
                return std::nullopt;
            }
        }
        Fault f{form.kind};
        // A single number belongs to a different member depending on the kind, so these forms are
        // placed by hand; the rest share the order channel, chip, block, value.
        switch (form.kind) {
            case Fault::Kind::kTxStuck:
                f.channel = n[0];
                break;
            case Fault::Kind::kDiskFullAfter:
                f.value = n[0];
                break;
            case Fault::Kind::kNoMemory:
                f.value = n[0];
                if (f.value == 0) {
                    *error = "no-memory counts allocations from 1";
                    return std::nullopt;
                }
                break;
            case Fault::Kind::kFpgaInitStuck:
            case Fault::Kind::kDiskFull:
                break;
            default:
                f.channel = n[0];
                f.chip = n[1];
                // The third number is not a firmware block for every kind: check_fault takes it as
                // a count of init frames for init-after and as a command code for reply-status.
                f.block = n[2];
                f.value = n[3];
                break;
        }
        return f;
    }
    *error = "unknown fault '" + std::string(text) + "'";
    return std::nullopt;
}

namespace {

// The connector whose board carries a channel's chips, or null for a channel without chips.
const ConnectorInfo* connector_of(uint32_t channel) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (c.channels[0] == channel || c.channels[1] == channel) {
            return &c;
        }
    }
    return nullptr;
}

bool offered(uint32_t channel) {
    return std::find(std::begin(kUartChannels), std::end(kUartChannels), channel) !=
           std::end(kUartChannels);
}

// The chips answer these commands with the status byte a reply-status fault sets; a status
// query has a nonce reply and the firmware blocks have faults of their own.
bool has_reply_status(uint32_t code) {
    return code < std::size(kCommandFrameLength) && code != 4 && code != 6 && code != 7;
}

std::string no_channel(uint32_t channel) {
    return "channel " + std::to_string(channel) +
           " does not exist (the FPGA offers 1, 2, 3 and 8 to 14)";
}

}  // namespace

// Goes from the general to the particular: channel, connector, board, chip, then the numbers of
// the kind. The order matters, as the connector found for the channel is used to test for its
// board.
bool check_fault(const Fault& f, const Scenario& scenario, std::string* error) {
    using Kind = Fault::Kind;
    switch (f.kind) {
        case Kind::kFpgaInitStuck:
        case Kind::kNoMemory:
        case Kind::kDiskFull:
        case Kind::kDiskFullAfter:
            return true;
        // This fault concerns the channel itself, so a channel that exists but carries no chips is
        // accepted.
        case Kind::kTxStuck:
            if (!offered(f.channel)) {
                *error = no_channel(f.channel);
                return false;
            }
            return true;
        default:
            break;
    }
    // A chip's fault: the chip must sit on a fitted board.
    if (!offered(f.channel)) {
        *error = no_channel(f.channel);
        return false;
    }
    const ConnectorInfo* connector = connector_of(f.channel);
    if (connector == nullptr) {
        *error = "channel " + std::to_string(f.channel) +
                 " carries no chips (J2 carries 1 and 8, J3 2 and 10, J4 3 and 12)";
        return false;
    }
    // Boards inserted later count too, so a fault may be aimed at a chip that is not there when
    // the run starts.
    if ((scenario.boards_ever() & connector->connector) == 0) {
        *error = "channel " + std::to_string(f.channel) + " is on " + connector->name +
                 ", which carries no board (neither --boards nor --insert puts one there)";
        return false;
    }
    if (f.chip > 1) {
        *error = "chip " + std::to_string(f.chip) + " does not exist (0 or 1)";
        return false;
    }
    const uint64_t image = scenario.firmware ? scenario.firmware->size() : 0;
    // Rounds up, so a last, partly filled block counts: one byte more than a full block makes two
    // blocks, 0 and 1. Without an image there are no blocks, and every block number is refused
    // below.
    const uint64_t blocks = (image + kFirmwareBlockBytes - 1) / kFirmwareBlockBytes;
    switch (f.kind) {
        case Kind::kInitAfter:
            if (f.block == 0) {
                *error = "init-after counts init frames from 1";
                return false;
            }
            return true;
        case Kind::kReplyStatus:
            if (!has_reply_status(f.block)) {
                *error = "command " + std::to_string(f.block) +
                         " has no status that reply-status sets (0, 1, 2, 3, 5, 8, 9 or 10 have)";
                return false;
            }
            break;
        case Kind::kStatus:
        case Kind::kBadSum:
        case Kind::kNoHeader:
        case Kind::kNoise:
            if (f.block >= blocks) {
                *error = "block " + std::to_string(f.block) + " does not exist: the image of " +
                         std::to_string(image) + " bytes has " + std::to_string(blocks) +
                         " blocks, numbered from 0";
                return false;
            }
            break;
        default:
            break;
    }
    if ((f.kind == Kind::kStatus || f.kind == Kind::kReplyStatus) && f.value > 255) {
        *error = "status " + std::to_string(f.value) + " does not fit a status byte (0 to 255)";
        return false;
    }
    if (f.kind == Kind::kNoise && (f.value == 0 || f.value > kMaxNoiseBytes)) {
        *error = "noise takes 1 to " + std::to_string(kMaxNoiseBytes) +
                 " bytes, as many as the receive FIFO holds before the answer";
        return false;
    }
    return true;
}

bool Scenario::has_fault(Fault::Kind kind) const {
    for (const Fault& f : faults) {
        if (f.kind == kind) {
            return true;
        }
    }
    return false;
}

// The boards fitted at the start joined with all that are inserted at some time. Removals take
// nothing away, so this does not tell which boards are in at a given moment.
uint8_t Scenario::boards_ever() const {
    uint8_t ever = boards;
    for (const PlugEvent& e : plug_events) {
        if (e.insert) {
            ever |= e.connector;
        }
    }
    return ever;
}

// Converts decimal seconds to nanoseconds, "1.5" to 1500000000; *ns is written only on success.
bool parse_virtual_seconds(std::string_view text, uint64_t* ns) {
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string seconds(text);
    char* end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    // An empty text has to be tested apart, since its end pointer also equals the end of the
    // string. The form !(value >= 0) refuses NaN as well as negative numbers, and the upper limit
    // shuts out infinity before the conversion to an integer.
    if (seconds.empty() || end != seconds.c_str() + seconds.size() || !(value >= 0) ||
        value > kMaxVirtualSeconds) {
        return false;
    }
    *ns = static_cast<uint64_t>(std::llround(value * static_cast<double>(kNsPerS)));
    return true;
}

// Reads "connector@seconds". An unknown connector and a bad time both give nullopt, so the caller
// cannot tell them apart.
std::optional<PlugEvent> parse_plug_event(std::string_view text, bool insert) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    for (const ConnectorInfo& c : kConnectorInfo) {
        uint64_t ns = 0;
        if (text.substr(0, at) == c.name && parse_virtual_seconds(text.substr(at + 1), &ns)) {
            return PlugEvent{c.connector, insert, ns};
        }
    }
    return std::nullopt;
}

namespace {

// For messages only: %g keeps six significant digits, so 250000000 ns reads "0.25 s" but a long,
// exact time is rounded.
std::string seconds_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ns) / kNsPerS);
    return text;
}

}  // namespace

// Works on its own copy, and the stable sort leaves events of the same moment in the order they
// were given.
std::vector<PlugEvent> in_time_order(std::vector<PlugEvent> events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const PlugEvent& a, const PlugEvent& b) { return a.at_ns < b.at_ns; });
    return events;
}

// Replays the events of each connector on its own, starting from whether it holds a board at the
// start, so that insertions and removals must alternate. A fitted connector may be removed and
// then inserted again, but not inserted first.
bool check_plug_events(const Scenario& scenario, std::string* error) {
    const std::vector<PlugEvent> events = in_time_order(scenario.plug_events);
    for (const ConnectorInfo& c : kConnectorInfo) {
        bool in = (scenario.boards & c.connector) != 0;
        std::optional<uint64_t> last;
        for (const PlugEvent& e : events) {
            if (e.connector != c.connector) {
                continue;
            }
            const std::string what = std::string(e.insert ? "--insert=" : "--remove=") + c.name +
                                     " at " + seconds_text(e.at_ns);
            // The difference cannot wrap below zero because the events are in time order. The
            // first event of a connector has nothing before it to collide with.
            if (last && e.at_ns - *last < kPlugBounceNs) {
                *error = what + " begins before the last insertion or removal of " + c.name +
                         " has ended (each takes " + seconds_text(kPlugBounceNs) + ")";
                return false;
            }
            if (e.insert == in) {
                *error =
                    what + ": " + c.name + (in ? " holds a board then" : " holds no board then");
                return false;
            }
            in = e.insert;
            last = e.at_ns;
        }
    }
    return true;
}

// Reads "INT@seconds" or "TERM@seconds". The number matters beyond the handler: without one, the
// platform layer ends the run with 128 plus it, 130 for SIGINT.
std::optional<Scenario::StopSignal> parse_stop_signal(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, at);
    int number = 0;
    if (name == "INT") {
        number = SIGINT;
    } else if (name == "TERM") {
        number = SIGTERM;
    } else {
        return std::nullopt;
    }
    uint64_t ns = 0;
    if (!parse_virtual_seconds(text.substr(at + 1), &ns)) {
        return std::nullopt;
    }
    return Scenario::StopSignal{number, ns};
}

// Takes the top byte of each xorshift32 step, the first being 0x9B. The seed must not be zero, as
// the sequence would then stay at zero. A shorter image is the beginning of a longer one.
std::vector<uint8_t> generated_image(uint32_t size) {
    std::vector<uint8_t> image(size);
    uint32_t x = kImageSeed;
    for (uint8_t& byte : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// Matches one connector exactly; a value that is no single row of the table gives an empty string,
// not null.
const char* connector_name(Connector connector) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (c.connector == connector) {
            return c.name;
        }
    }
    return "";
}

// With several boards fitted, the first in the order of kConnectorInfo decides; with none the
// result is 0.
uint32_t default_board_id(uint8_t boards) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (boards & c.connector) {
            return c.id_word;
        }
    }
    return 0;
}

}  // namespace sim
