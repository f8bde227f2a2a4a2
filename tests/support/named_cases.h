// Tables of test cases run as parameterised tests, one test to a row, each named after its
// row's `label`, so that ctest runs and reports every row on its own:
//
//   class Misuse : public SimTest, public ::testing::WithParamInterface<MisuseCase> {};
//   TEST_P(Misuse, IsReported) { const MisuseCase& c = GetParam(); ... }
//   INSTANTIATE_TEST_SUITE_P(, Misuse, ::testing::ValuesIn(kMisuseCases), cases::ByLabel());
//
// runs the row labelled "a thread joins itself" as Misuse.IsReported/AThreadJoinsItself.
// Two rows whose labels give the same name stop the test program before any test runs.
// With `using cases::PrintTo;` beside the row's type, gtest shows a row by its label.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace cases {

// The label as a test name: its words capitalised and run together, letters and digits
// only ("the holder's lock #1" gives "TheHoldersLock1").
inline std::string test_name(std::string_view label) {
    std::string name;
    bool word_start = true;
    for (const char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0) {
            name += word_start ? static_cast<char>(std::toupper(u)) : c;
            word_start = false;
        } else if (c != '\'') {
            word_start = true;
        }
    }
    return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for rows with a `label`.
struct ByLabel {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return test_name(info.param.label);
    }
};

template <class Row>
    requires requires(const Row& row) { row.label; }
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.label;
}

}  // namespace cases
