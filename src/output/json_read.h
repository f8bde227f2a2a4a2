// Reading a JSON document that crossed a boundary (a result document, the inventory): every
// value is checked for its kind, type and range before it is used; one that fails is taken
// as missing. Shared by the metrics file and the inventory.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace q7_json {

using nlohmann::ordered_json;

constexpr size_t kSha256HexDigits = 64;
constexpr int64_t kMaxInteger = std::numeric_limits<int64_t>::max();

// A null or non-object input gives null, so lookups chain without checks between them: a missing
// outer object makes the inner lookup null too. A key whose value is JSON null still gives a
// non-null pointer. The pointer leads into the caller's document and lasts only while that value
// stays in place.
inline const ordered_json* member(const ordered_json* object, const char* key) {
    if (object == nullptr || !object->is_object()) {
        return nullptr;
    }
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// Both bounds are inclusive. A number stored as floating point, such as 3.0, is refused, not
// rounded.
inline std::optional<int64_t> integer_of(const ordered_json* v, int64_t low, int64_t high) {
    if (v == nullptr) {
        return {};
    }
    int64_t n = 0;
    // Tested first because is_number_integer() is also true for unsigned values.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        // Must come before the cast: 2^64 - 1 would turn into -1 and could pass a range that
        // admits negatives.
        if (u > static_cast<uint64_t>(kMaxInteger)) {
            return {};
        }
        n = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
        n = v->get<int64_t>();
    } else {
        return {};
    }
    if (n < low || n > high) {
        return {};
    }
    return n;
}

inline std::optional<double> seconds_of(const ordered_json* v) {
    if (v == nullptr || !v->is_number()) {
        return {};
    }
    const double x = v->get<double>();
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(x) || x < 0) {
        return {};
    }
    return x;
}

inline std::optional<bool> bool_of(const ordered_json* v) {
    if (v == nullptr || !v->is_boolean()) {
        return {};
    }
    return v->get<bool>();
}

// The limit counts bytes, not characters. The view points into the document's own string, so it
// must not outlive or span a change to it.
inline std::optional<std::string_view> text_of(const ordered_json* v, size_t max_bytes) {
    if (v == nullptr || !v->is_string()) {
        return {};
    }
    const std::string& s = v->get_ref<const std::string&>();
    if (s.size() > max_bytes) {
        return {};
    }
    return std::string_view(s);
}

// A time as the result file writes it, "2026-01-01T00:00:00Z", in seconds since the epoch.
inline std::optional<int64_t> utc_seconds_of(const ordered_json* v) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    const auto t = text_of(v, kShape.size());
    // text_of has refused longer texts and this refuses shorter ones, so every fixed index below
    // is in range.
    if (!t || t->size() != kShape.size()) {
        return {};
    }
    for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = (*t)[i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) {
            return {};
        }
    }
    const auto field = [&](size_t at, size_t digits) {
        int n = 0;
        for (size_t i = at; i < at + digits; ++i) {
            n = n * 10 + ((*t)[i] - '0');
        }
        return n;
    };
    using namespace std::chrono;
    const year_month_day date{year{field(0, 4)}, month{static_cast<unsigned>(field(5, 2))},
                              day{static_cast<unsigned>(field(8, 2))}};
    const int hours = field(11, 2);
    const int minutes = field(14, 2);
    const int secs = field(17, 2);
    // The shape admits impossible dates such as 2026-02-30, which ok() refuses; a leap second,
    // :60, is refused too.
    if (!date.ok() || hours > 23 || minutes > 59 || secs > 59) {
        return {};
    }
    // For 1970-01-02T01:01:01Z the day starts at 86400, and 3600 + 60 + 1 more gives 90061.
    const int64_t day_start = duration_cast<seconds>(sys_days{date}.time_since_epoch()).count();
    return day_start + hours * 3600 + minutes * 60 + secs;
}

// Uppercase digits are refused, so a digest has one spelling.
inline bool is_sha256_hex(std::string_view s) {
    if (s.size() != kSha256HexDigits) {
        return false;
    }
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace q7_json
