/*
 * Turns option text into the values a simulated run is set up from, and supplies the defaults for
 * the firmware image and the board word. The parsers return nullopt for text they cannot use, and
 * parse_fault also fills in a message for the user. A table of fault forms drives parse_fault: it
 * fixes how many numbers must follow each name before any of them is read.
 */
#include "scenario.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>

namespace sim {

namespace {

struct FaultForm {
    std::string_view name;
    Fault::Kind kind;
    int fields;  // numbers after the name
};

constexpr FaultForm kFaultForms[] = {
    {"silent", Fault::Kind::kSilent, 2},    {"init-after", Fault::Kind::kInitAfter, 3},
    {"status", Fault::Kind::kStatus, 4},    {"reply-status", Fault::Kind::kReplyStatus, 4},
    {"bad-sum", Fault::Kind::kBadSum, 3},   {"no-header", Fault::Kind::kNoHeader, 3},
    {"noise", Fault::Kind::kNoise, 4},      {"fpga-init-stuck", Fault::Kind::kFpgaInitStuck, 0},
    {"tx-stuck", Fault::Kind::kTxStuck, 1}, {"no-memory", Fault::Kind::kNoMemory, 1},
    {"ignore", Fault::Kind::kIgnore, 3},    {"no-nonce", Fault::Kind::kNoNonce, 2},
};

// from_chars takes no "0x" prefix, so it is removed here and the base changed: "0x1F" gives 31. A
// bare "0x" stays decimal, stops at the x and is refused, as are signs, spaces and values above 32
// bits.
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

std::optional<Fault> parse_fault(std::string_view text, std::string* error) {
    std::vector<std::string_view> parts;
    // Splitting always yields at least one part, even for empty text, so parts[0] below exists.
    // "silent:1:2" gives three parts.
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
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
        // Numbers that a form does not have stay 0.
        uint32_t n[4] = {};
        for (int i = 0; i < form.fields; ++i) {
            if (!parse_number(parts[i + 1], &n[i])) {
                *error = "fault '" + std::string(text) + "': '" + std::string(parts[i + 1]) +
                         "' is not a number";
                return std::nullopt;
            }
        }
        Fault f{form.kind};
        switch (form.kind) {
            case Fault::Kind::kTxStuck:
                f.channel = n[0];
                break;
            case Fault::Kind::kNoMemory:
                f.value = n[0];
                if (f.value == 0) {
                    *error = "no-memory counts allocations from 1";
                    return std::nullopt;
                }
                break;
            case Fault::Kind::kFpgaInitStuck:
                break;
            // Stored by position, whatever the number means for the fault: init-after:1:2:5 puts 5
            // in block, and noise:1:2:5:9 puts 5 in block and 9 in value.
            default:
                f.channel = n[0];
                f.chip = n[1];
                f.block = n[2];
                f.value = n[3];
                break;
        }
        return f;
    }
    *error = "unknown fault '" + std::string(text) + "'";
    return std::nullopt;
}

bool Scenario::has_fault(Fault::Kind kind) const {
    for (const Fault& f : faults) {
        if (f.kind == kind) {
            return true;
        }
    }
    return false;
}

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
    const std::string seconds(text.substr(at + 1));
    char* end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    if (seconds.empty() || end != seconds.c_str() + seconds.size() || !(value >= 0) ||
        value > 1e9) {
        return std::nullopt;
    }
    return Scenario::StopSignal{number, static_cast<uint64_t>(std::llround(value * 1e9))};
}

std::vector<uint8_t> generated_image(uint32_t size) {
    std::vector<uint8_t> image(size);
    // The state must not start at 0, because the shifts and XORs would then keep it there. Since
    // the size plays no part, a shorter image is a prefix of a longer one.
    uint32_t x = 0x7251A5C3u;  // xorshift32: the same image on every run
    for (uint8_t& byte : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// The order of kConnectorInfo decides, not the order in which the user listed the boards. Without
// boards the word is 0.
uint32_t default_board_id(uint8_t boards) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (boards & c.connector) {
            return c.id_word;
        }
    }
    return 0;
}

}  // namespace sim
