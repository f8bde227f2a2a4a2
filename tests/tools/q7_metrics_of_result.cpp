// q7-metrics-of-result RESULT METRICS: writes the metrics file of a result file, as a program
// does with --metrics at the end of its run. Built for the tests only, with the control unit's
// platform layer, so that the cross builds check the module's own text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "output/metrics_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: q7-metrics-of-result RESULT METRICS\n");
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!in.is_open() || document.is_discarded()) {
        std::fprintf(stderr, "q7-metrics-of-result: %s is not a JSON document\n", argv[1]);
        return 1;
    }
    return Q7_write_metrics(argv[2], document) == 0 ? 0 : 1;
}
