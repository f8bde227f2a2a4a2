// The inventory is held as a JSON document on the C++ heap for the moment of its update at the
// end of a run (or of the station's board), like the result document it is updated from, and
// goes to the file through the platform's atomic write. The whole file is read and checked
// before any of it is used: a file that fails any check is set aside, never trusted in part.
#include "output/inventory.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "board/Q7_plug.h"
#include "output/json_read.h"
#include "output/metrics_file.h"
#include "output/result_file.h"
#include "platform/platform.h"

namespace {

using nlohmann::ordered_json;
using namespace q7_json;

constexpr const char* kModuleName = "inventory";  // the name its failure lines carry
constexpr const char* kKind = "q7-chip-inventory";
constexpr int kFormat = 1;
constexpr size_t kPlaces = 12;
constexpr size_t kMaxProgram = 32;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxWhy = 256;
constexpr size_t kMaxReasons = 16;
constexpr size_t kMaxVersion = 64;

// The file's read buffer: fixed, as the inventory has a bound.
char read_buffer[Q7_INVENTORY_MAX_BYTES];

// The places in the file's order: each connector's two channels, chips 0 and 1 of each.
struct Place {
    const char* connector;
    uint8_t channel;
    uint8_t chip;
};
constexpr std::array<Place, kPlaces> kPlaceTable = [] {
    std::array<Place, kPlaces> places{};
    size_t i = 0;
    for (const Q7_connector& c : Q7_connectors) {
        for (const uint8_t channel : {c.uart1, c.uart2}) {
            for (uint8_t chip = 0; chip < 2; ++chip) {
                places[i++] = {c.name, channel, chip};
            }
        }
    }
    return places;
}();

// The index of a place, or -1.
int place_index(int64_t channel, int64_t chip) {
    for (size_t i = 0; i < kPlaces; ++i) {
        if (kPlaceTable[i].channel == channel && kPlaceTable[i].chip == chip) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- Checking a document read from the file.

bool has_exactly(const ordered_json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) {
        return false;
    }
    for (const char* key : keys) {
        if (!object.contains(key)) {
            return false;
        }
    }
    return true;
}

bool is_text(const ordered_json* v, size_t max_bytes) {
    return text_of(v, max_bytes).has_value();
}

bool is_time(const ordered_json* v) {
    return utc_seconds_of(v).has_value();
}

bool is_program(const ordered_json* v) {
    const auto p = text_of(v, kMaxProgram);
    return p && !p->empty();
}

bool valid_upgrade(const ordered_json& u) {
    if (u.is_null()) {
        return true;
    }
    if (!has_exactly(u, {"upgraded", "result", "why", "image", "time", "program", "version"})) {
        return false;
    }
    const ordered_json* result = member(&u, "result");
    const ordered_json* image = member(&u, "image");
    const ordered_json* sha256 = member(image, "sha256");
    const bool digest_ok =
        sha256 != nullptr &&
        (sha256->is_null() || (is_text(sha256, kSha256HexDigits) &&
                               is_sha256_hex(sha256->get_ref<const std::string&>())));
    const bool upgraded = bool_of(member(&u, "upgraded")).value_or(false);
    return bool_of(member(&u, "upgraded")).has_value() &&
           (result->is_null() || integer_of(result, INT32_MIN, INT32_MAX).has_value()) &&
           is_text(member(&u, "why"), kMaxWhy) && has_exactly(*image, {"path", "sha256"}) &&
           is_text(member(image, "path"), kMaxPath) && digest_ok &&
           // a place said upgraded holds an image whose digest is known
           (!upgraded || !sha256->is_null()) && is_time(member(&u, "time")) &&
           is_program(member(&u, "program")) && is_text(member(&u, "version"), kMaxVersion);
}

bool is_verdict(std::string_view v) {
    return v == "passed" || v == "failed" || v == "not run";
}

bool valid_test(const ordered_json& t) {
    if (t.is_null()) {
        return true;
    }
    if (!has_exactly(t, {"verdict", "why", "time", "program", "version"})) {
        return false;
    }
    const auto verdict = text_of(member(&t, "verdict"), 16);
    const ordered_json* why = member(&t, "why");
    if (!verdict || !is_verdict(*verdict) || !why->is_array() || why->size() > kMaxReasons) {
        return false;
    }
    for (const ordered_json& reason : *why) {
        if (!is_text(&reason, kMaxWhy)) {
            return false;
        }
    }
    return is_time(member(&t, "time")) && is_program(member(&t, "program")) &&
           is_text(member(&t, "version"), kMaxVersion);
}

ordered_json empty_inventory() {
    ordered_json places = ordered_json::array();
    for (const Place& p : kPlaceTable) {
        places.push_back({{"connector", p.connector},
                          {"channel", p.channel},
                          {"chip", p.chip},
                          {"upgrade", nullptr},
                          {"test", nullptr}});
    }
    return {{"kind", kKind}, {"format", kFormat}, {"places", places}};
}

// ---- Updating from a result document.

// The program, version and end of the run whose document this is.
struct Run {
    std::string program;
    std::string version;
    std::string time;
};

ordered_json text_or_empty(const ordered_json* v, size_t max_bytes) {
    return std::string(text_of(v, max_bytes).value_or(""));
}

// An upgrade entry of a result document (the upgrade's chip, the station's chip's "upgrade"):
// the place's new upgrade record, or null when the run did not reach the chip (it still holds
// what it held).
ordered_json upgrade_record(const ordered_json* entry, const ordered_json* image, const Run& run) {
    const auto name = text_of(member(entry, "result_name"), kMaxWhy);
    if (!name || *name == "not reached") {
        return nullptr;
    }
    const auto sha256 = text_of(member(image, "sha256"), kSha256HexDigits);
    const bool digest = sha256 && is_sha256_hex(*sha256);
    // Upgraded only when the document says so of an image whose digest it gives.
    const bool upgraded = bool_of(member(entry, "upgraded")).value_or(false) && digest;
    const auto result = integer_of(member(entry, "result"), INT32_MIN, INT32_MAX);
    std::string why(text_of(member(entry, "why"), kMaxWhy).value_or(""));
    if (!upgraded && why.empty()) {
        why = "not upgraded";
    }
    return {{"upgraded", upgraded},
            {"result", result ? ordered_json(*result) : ordered_json()},
            {"why", why},
            {"image",
             {{"path", text_or_empty(member(image, "path"), kMaxPath)},
              {"sha256", digest ? ordered_json(std::string(*sha256)) : ordered_json()}}},
            {"time", run.time},
            {"program", run.program},
            {"version", run.version}};
}

// A test entry (the board test's chip, the station's chip's "test"): the place's new test
// record. Null (the station's chip whose test did not start): "not run".
ordered_json test_record(const ordered_json* entry, const Run& run) {
    std::string verdict = "not run";
    ordered_json why = ordered_json::array();
    if (entry != nullptr && entry->is_object()) {
        const auto v = text_of(member(entry, "verdict"), 16);
        verdict = v && is_verdict(*v) ? std::string(*v) : "not run";
        const ordered_json* reasons = member(entry, "why");
        for (size_t i = 0; reasons != nullptr && reasons->is_array() && i < reasons->size() &&
                           i < kMaxReasons;
             ++i) {
            if (const auto r = text_of(&(*reasons)[i], kMaxWhy)) {
                why.push_back(std::string(*r));
            }
        }
    }
    return {{"verdict", verdict},
            {"why", why},
            {"time", run.time},
            {"program", run.program},
            {"version", run.version}};
}

}  // namespace

bool Q7_inventory_valid(const ordered_json& d) {
    if (!has_exactly(d, {"kind", "format", "places"}) || !is_text(member(&d, "kind"), 32) ||
        d["kind"] != kKind || integer_of(member(&d, "format"), kFormat, kFormat) != kFormat) {
        return false;
    }
    const ordered_json& places = d["places"];
    if (!places.is_array() || places.size() != kPlaces) {
        return false;
    }
    // Every place once, in the table's order: a place twice is one missing.
    for (size_t i = 0; i < kPlaces; ++i) {
        const ordered_json& p = places[i];
        if (!has_exactly(p, {"connector", "channel", "chip", "upgrade", "test"})) {
            return false;
        }
        const auto connector = text_of(member(&p, "connector"), 4);
        if (!connector || *connector != kPlaceTable[i].connector ||
            integer_of(member(&p, "channel"), 0, 255) != kPlaceTable[i].channel ||
            integer_of(member(&p, "chip"), 0, 255) != kPlaceTable[i].chip ||
            !valid_upgrade(p["upgrade"]) || !valid_test(p["test"])) {
            return false;
        }
    }
    return true;
}

Q7_inventory_read Q7_read_inventory(const char* path, ordered_json& document) {
    document = empty_inventory();
    size_t length = 0;
    if (plat_read_host_file(path, read_buffer, sizeof read_buffer, &length) != 0) {
        if (errno == ENOENT) {
            return Q7_INVENTORY_NONE;
        }
        // Too large, or not a regular file: not an inventory (a folder or a device named
        // here cannot be set aside, and the write then says why).
        return errno == EFBIG ? Q7_INVENTORY_BAD : Q7_INVENTORY_FAILED;
    }
    ordered_json read = ordered_json::parse(std::string_view(read_buffer, length), nullptr, false);
    if (read.is_discarded() || !Q7_inventory_valid(read)) {
        return Q7_INVENTORY_BAD;
    }
    document = std::move(read);
    return Q7_INVENTORY_READ;
}

void Q7_inventory_apply(ordered_json& document, const ordered_json& result) {
    const ordered_json* doc = &result;
    const auto program = text_of(member(doc, "program"), kMaxProgram);
    const auto ended = utc_seconds_of(member(doc, "ended"));
    const ordered_json* chips = member(doc, "chips");
    if (!program || program->empty() || !ended || chips == nullptr || !chips->is_array()) {
        return;  // a document of no run's chips changes no place
    }
    const Run run{std::string(*program),
                  std::string(text_of(member(doc, "version"), kMaxVersion).value_or("")),
                  Q7_utc_text(*ended)};
    const ordered_json* image = member(doc, "image");
    std::array<bool, kPlaces> done{};  // a place listed twice is taken once, the first time
    for (size_t i = 0; i < chips->size() && i < 64; ++i) {
        const ordered_json* c = &(*chips)[i];
        const int at = place_index(integer_of(member(c, "channel"), 0, 255).value_or(-1),
                                   integer_of(member(c, "chip"), 0, 255).value_or(-1));
        if (at < 0 || done[static_cast<size_t>(at)]) {
            continue;
        }
        done[static_cast<size_t>(at)] = true;
        ordered_json& place = document["places"][static_cast<size_t>(at)];
        if (*program == "q7-upgrade") {
            if (ordered_json u = upgrade_record(c, image, run); !u.is_null()) {
                place["upgrade"] = std::move(u);
            }
        } else if (*program == "q7-board-test") {
            place["test"] = test_record(c, run);
        } else if (*program == "q7-station") {
            const ordered_json* upgrade = member(c, "upgrade");
            if (upgrade != nullptr && upgrade->is_object()) {
                if (ordered_json u = upgrade_record(upgrade, image, run); !u.is_null()) {
                    place["upgrade"] = std::move(u);
                }
            }
            place["test"] = test_record(member(c, "test"), run);
        }
    }
}

int Q7_update_inventory(const char* path, const char* metrics_path, const ordered_json& result) {
    ordered_json inventory;
    switch (Q7_read_inventory(path, inventory)) {
        case Q7_INVENTORY_READ:
        case Q7_INVENTORY_NONE:
            break;
        case Q7_INVENTORY_BAD:
            if (plat_set_aside_file(path, ".bad") != 0) {
                printf("\n!!! %s: %s is not an inventory and cannot be set aside: %s\n",
                       kModuleName, path, strerror(errno));
                return -1;
            }
            printf("\n!!! %s: %s is not an inventory: set aside as %s.bad, a new one started\n",
                   kModuleName, path, path);
            break;
        case Q7_INVENTORY_FAILED:
            printf("\n!!! %s: cannot read the inventory %s: %s\n", kModuleName, path,
                   strerror(errno));
            return -1;
    }
    Q7_inventory_apply(inventory, result);
    const std::string text = inventory.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    if (plat_write_file_atomic(path, text.data(), text.size()) != 0) {
        printf("\n!!! %s: cannot write the inventory %s: %s\n", kModuleName, path, strerror(errno));
        return -1;
    }
    if (metrics_path != nullptr && Q7_write_inventory_metrics(metrics_path, inventory) != 0) {
        return -1;
    }
    return 0;
}
