#include "cli/program_table.h"

#include "run/board_test.h"
#include "run/main.h"

namespace sim {

namespace {
// The bench station's entry, q7_station_main, is not part of the system yet: its row has no
// entry, and q7-sim refuses to run it. TODO(station): include its header above and name
// q7_station_main in the row.
constexpr Program kPrograms[] = {
    {"upgrade", "q7-upgrade", q7_upgrade_main},
    {"board-test", "q7-board-test", q7_board_test_main},
    {"station", "q7-station", nullptr},
};
}  // namespace

const Program* find_program(const std::string& name) {
    for (const Program& p : kPrograms) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

std::string program_names() {
    std::string names;
    for (const Program& p : kPrograms) {
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    }
    return names;
}

}  // namespace sim
